/*
 * Pins down how a memory item is written, read back, built and scored, and how partial settings
 * are filled in. One fixed sample item is written out byte for byte and then read back through the
 * same text, while a table of small JSON objects covers what the reader takes and refuses. The
 * builder and score tests fix the default importance, its clamping and the decay with age. Nearly
 * all times are fixed texts; only the checks on newly created items depend on the real clock.
 */
#include "memory_store/memory_item.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "memory_store/memory_settings.hpp"

namespace uruz {
namespace {

UtcTime at(const char* text) { return parse_rfc3339(text); }

// Quotes, a line break and a two-byte letter in the content exercise the escaping. The metadata is
// listed with "tools" first although the expected text has "prompt" first, so the output must be
// in key order.
MemoryItem sample_item() {
  MemoryItem item;
  item.id = "item-1";
  item.content = "Fixed \"it\"\nÄrger";
  item.timestamp = at("2025-01-30T08:15:00.250Z");
  item.importance = 0.8f;
  item.tags = {"success", "pattern"};
  item.memory_type = MemoryType::Procedural;
  item.metadata = {{"tools", "read,bash"}, {"prompt", "p"}};
  return item;
}

TEST(MemoryItem, FileAndIndexBytes) {
  // The comparison is on exact bytes: key order, two-space indent, the unescaped "Ä" and the three
  // fraction digits all count. Importance must appear as 0.8, not as the widened float
  // 0.800000011920929.
  EXPECT_EQ(memory_item_to_text(sample_item()),
            "{\n"
            "  \"id\": \"item-1\",\n"
            "  \"content\": \"Fixed \\\"it\\\"\\nÄrger\",\n"
            "  \"timestamp\": \"2025-01-30T08:15:00.250Z\",\n"
            "  \"importance\": 0.8,\n"
            "  \"tags\": [\n"
            "    \"success\",\n"
            "    \"pattern\"\n"
            "  ],\n"
            "  \"memory_type\": \"procedural\",\n"
            "  \"metadata\": {\n"
            "    \"prompt\": \"p\",\n"
            "    \"tools\": \"read,bash\"\n"
            "  },\n"
            "  \"access_count\": 0,\n"
            "  \"last_accessed\": null\n"
            "}");
  MemoryItem bare;
  bare.id = "b";
  bare.timestamp = at("2025-01-30T08:15:00Z");
  bare.last_accessed = at("2025-01-31T00:00:00.000001Z");
  bare.access_count = 3;
  std::string text = memory_item_to_text(bare);
  // Unset fields still appear: importance takes its default 0.5, and empty lists and maps stay on
  // one line.
  EXPECT_NE(text.find("\"importance\": 0.5,\n  \"tags\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"metadata\": {},\n  \"access_count\": 3,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_accessed\": \"2025-01-31T00:00:00.000001Z\"\n}"), std::string::npos) << text;

  // The index entry lower-cases the content afresh, whatever the item holds.
  MemoryItem item = sample_item();
  item.content_lower = "stale";
  EXPECT_EQ(index_entry_to_text(IndexEntry::from_item(item)),
            "{\"id\":\"item-1\",\"content_lower\":\"fixed \\\"it\\\"\\närger\",\"tags\":[\"success\",\"pattern\"],"
            "\"importance\":0.8,\"timestamp\":\"2025-01-30T08:15:00.250Z\",\"memory_type\":\"procedural\"}");
}

TEST(MemoryItem, ReadsItsFileBack) {
  MemoryItem item = sample_item();
  item.last_accessed = at("2025-02-01T10:00:00.5Z");
  MemoryItem back = memory_item_from_text(memory_item_to_text(item));
  EXPECT_EQ(back.id, item.id);
  EXPECT_EQ(back.content, item.content);
  EXPECT_EQ(back.timestamp, item.timestamp);
  // Exact equality holds only if the written 0.8 reads back to the very same float.
  EXPECT_EQ(back.importance, 0.8f);
  EXPECT_EQ(back.tags, item.tags);
  EXPECT_EQ(back.memory_type, MemoryType::Procedural);
  EXPECT_EQ(back.metadata, item.metadata);
  EXPECT_EQ(back.last_accessed, item.last_accessed);
  // The lower-cased content is not among the keys of the file, so it does not survive the round
  // trip.
  EXPECT_EQ(back.content_lower, "");
}

TEST(MemoryItem, ReaderTable) {
  // The head and tags pieces end in a comma and the rest does not, so leaving out the tags still
  // gives well-formed JSON and the failure comes from the missing field, not from syntax.
  const std::string head = R"("id":"x","content":"c","timestamp":"2025-01-30T10:15:00+02:00","importance":0.5,)";
  const std::string tags = R"("tags":["t"],)";
  const std::string rest = R"("memory_type":"working","metadata":{"k":"v"},"access_count":2)";
  struct Case {
    std::string name, text, error;
  };
  // An empty error means the text must be read; otherwise the error is a part of the message
  // expected.
  for (const auto& c : std::array<Case, 8>{{
           {"no last_accessed", "{" + head + tags + rest + "}", ""},
           {"null last_accessed and content_lower",
            "{" + head + tags + rest + R"(,"last_accessed":null,"content_lower":"zzz"})", ""},
           {"no tags", "{" + head + rest + "}", "missing field `tags`"},
           {"no metadata", "{" + head + tags + R"("memory_type":"working","access_count":2})",
            "missing field `metadata`"},
           {"capitalised type", "{" + head + tags + R"("memory_type":"Episodic","metadata":{},"access_count":2})",
            "unknown variant `Episodic`"},
           {"id twice", "{" + head + tags + rest + R"(,"id":"y"})", "duplicate field `id`"},
           {"bad time",
            R"({"id":"x","content":"c","timestamp":"2025-01-30 10:15","importance":0.5,)" + tags + rest + "}",
            "invalid date-time: 2025-01-30 10:15"},
           {"negative count", "{" + head + tags + R"("memory_type":"working","metadata":{},"access_count":-1})",
            "invalid"},
       }}) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      MemoryItem item = memory_item_from_text(c.text);
      EXPECT_EQ(item.memory_type, MemoryType::Working);
      // The offset time is held in UTC.
      EXPECT_EQ(format_rfc3339(item.timestamp), "2025-01-30T08:15:00Z");
      EXPECT_FALSE(item.last_accessed);
      EXPECT_EQ(item.content_lower, "");
      EXPECT_EQ(item.access_count, 2u);
    } else {
      try {
        memory_item_from_text(c.text);
        // This records a failure without ending the test, so the remaining cases still run.
        ADD_FAILURE() << "read";
      } catch (const JsonReadError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  // An index entry needs all six keys.
  EXPECT_THROW(index_from_text(R"([{"id":"x","content_lower":"c","tags":[],"importance":1,"memory_type":"working"}])"),
               JsonReadError);
  EXPECT_EQ(index_from_text("[]").size(), 0u);
}

TEST(MemoryItem, BuildersAndNew) {
  MemoryItem a = MemoryItem::create("Hello WORLD Ü");
  MemoryItem b = MemoryItem::create("x");
  EXPECT_NE(a.id, b.id);
  // 32 hex digits and 4 hyphens make 36 characters; index 14 follows groups of 8 and 4 digits with
  // their hyphens, so it opens the third group.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');  // version 4
  EXPECT_EQ(a.content_lower, "hello world ü");
  EXPECT_EQ(a.importance, 0.5f);
  EXPECT_EQ(a.memory_type, MemoryType::Episodic);
  EXPECT_TRUE(a.tags.empty() && a.metadata.empty() && a.access_count == 0 && !a.last_accessed);
  // One second of slack allows the clock to tick over between creation and this check.
  EXPECT_LE(whole_seconds_between(a.timestamp, UtcTime::now()), 1);

  struct Case {
    float in, want;
  };
  // NaN compares false with both bounds, so bounds checks alone would let it through; it must
  // become the default 0.5.
  for (auto [in, want] : std::array<Case, 4>{
           {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.3f, 0.3f}, {std::numeric_limits<float>::quiet_NaN(), 0.5f}}}) {
    EXPECT_EQ(MemoryItem::create("x").with_importance(in).importance, want) << in;
  }
  // Repeated tags are all kept, while a repeated metadata key takes the last value.
  MemoryItem tagged =
      MemoryItem::create("x").with_tag("t").with_tag("t").with_metadata("k", "1").with_metadata("k", "2");
  EXPECT_EQ(tagged.tags, (std::vector<std::string>{"t", "t"}));
  EXPECT_EQ(tagged.metadata, (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(Relevance, ImportanceAndAge) {
  const UtcTime now = at("2025-06-01T12:00:00Z");
  auto ago = [&](int64_t seconds, uint32_t nanos = 0) {
    UtcTime t = *now.plus_seconds(-seconds);
    // Borrows a second for the fraction: 59 s and 900000000 ns give now - 60 s + 0.1 s, which is
    // 59.9 s ago. This relies on now being a whole second.
    if (nanos) t = {t.seconds - 1, 1000000000 - nanos};
    return t;
  };
  // The expected values follow 0.7 * importance + 0.3 * e^(-age / 30 days): 0.35 + 0.3 = 0.65 when
  // fresh, 0.7 + 0.3 / e = 0.8104 after 30 days, and 0.3 / e^2 = 0.0406 after 60.
  EXPECT_NEAR(relevance(0.5f, now, now), 0.65f, 1e-6);
  EXPECT_NEAR(relevance(1.0f, ago(int64_t{30} * 86400), now), 0.8104f, 1e-4);
  EXPECT_NEAR(relevance(0.0f, ago(int64_t{60} * 86400), now), 0.0406f, 1e-4);
  // 59.9 seconds ago counts as 59.
  EXPECT_EQ(relevance(0.5f, ago(59, 900000000), now), relevance(0.5f, ago(59), now));
  // One second changes the score by about 0.3 / 2592000, or 1.2e-7, roughly two float steps near
  // 0.65, so the results still differ.
  EXPECT_NE(relevance(0.5f, ago(60), now), relevance(0.5f, ago(59), now));
  // A timestamp after now scores above the fresh value.
  EXPECT_GT(relevance(0.5f, *now.plus_seconds(86400), now), 0.65f);
  EXPECT_NEAR(MemoryItem::create("x").relevance_score(), 0.65f, 1e-5);
}

TEST(MemorySettings, EachKeyDefaultsOnItsOwn) {
  PrunePolicy policy = prune_policy_from_json(parse_json(R"({"maxAgeDays":7})"));
  EXPECT_EQ(policy.max_age_days, 7u);
  EXPECT_EQ(policy.min_importance_to_keep, 0.5f);
  EXPECT_EQ(policy.max_items, 0u);
  // The unknown key "other" is ignored rather than refused.
  RelevanceConfig relevance = relevance_config_from_json(parse_json(R"({"decayDays":10,"other":1})"));
  EXPECT_EQ(relevance.decay_days, 10.0f);
  EXPECT_EQ(relevance.importance_weight, 0.7f);
  EXPECT_EQ(relevance.recency_weight, 0.3f);
  // Fractions and negative numbers are refused, not rounded or wrapped.
  EXPECT_THROW(prune_policy_from_json(parse_json(R"({"maxAgeDays":1.5})")), JsonReadError);
  EXPECT_THROW(prune_policy_from_json(parse_json(R"({"maxItems":-1})")), JsonReadError);
}

}  // namespace
}  // namespace uruz
