/*
 * Builds memory items, scores them by importance and age, and converts both the full item and its
 * slim index entry to and from JSON text. The writers put keys in a set order, and the readers
 * match keys by a record shape whose position selects the field to fill, so shape and switch must
 * change together. Both directions share one table of type names and one time format, which lets
 * written text be read back. The lower-case text is the one field the two forms treat differently:
 * an index entry stores it, while an item file leaves it out.
 */
#include "memory_store/memory_item.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "json/json_text_reader.hpp"
#include "text_case.hpp"
#include "uuid.hpp"

namespace uruz {

using json::Presence;
using json::RecordShape;

namespace {

// Indexed by the value of MemoryType, for writing and for reading, so the order must be that of
// the enum: "semantic" stands at 1 because Semantic is 1. A new enumerator needs its name at the
// same position.
constexpr std::array<std::string_view, 4> kTypeNames = {"episodic", "semantic", "procedural", "working"};

// Turns the parser's std::invalid_argument into JsonReadError, so a malformed time reaches callers
// as the same error type as other bad JSON.
UtcTime read_time(const JsonNode& node) {
  return json::at_end_of(node, [&] {
    std::string text = json::read_string(node);
    try {
      return parse_rfc3339(text);
    } catch (const std::invalid_argument& e) {
      throw JsonReadError(e.what());
    }
  });
}

// The position of the name in kTypeNames is cast straight to the enum, the reverse of
// memory_type_name.
MemoryType read_type(const JsonNode& node) {
  return static_cast<MemoryType>(json::read_variant_name(node, kTypeNames));
}

OrderedJson time_json(const std::optional<UtcTime>& time) {
  return time ? OrderedJson(format_rfc3339(*time)) : OrderedJson(nullptr);
}

}  // namespace

std::string_view memory_type_name(MemoryType type) { return kTypeNames[static_cast<size_t>(type)]; }

MemoryItem MemoryItem::create(std::string content) {
  MemoryItem item;
  // Must come before the next line, which moves `content` away.
  item.content_lower = lower_case(content);
  item.content = std::move(content);
  item.id = new_uuid();
  item.timestamp = UtcTime::now();
  return item;
}

MemoryItem MemoryItem::with_importance(float value) && {
  // NaN needs its own test: it compares false with both bounds, so std::clamp would hand it back
  // and it would upset later comparisons and sorting. Otherwise 1.7 becomes 1 and -0.2 becomes 0.
  importance = std::isnan(value) ? 0.5f : std::clamp(value, 0.0f, 1.0f);
  // Callable on temporaries only, so a chain such as create(...).with_importance(...) moves the
  // strings along instead of copying them.
  return std::move(*this);
}

MemoryItem MemoryItem::with_tag(std::string tag) && {
  tags.push_back(std::move(tag));
  return std::move(*this);
}

MemoryItem MemoryItem::with_metadata(std::string key, std::string value) && {
  metadata[std::move(key)] = std::move(value);
  return std::move(*this);
}

float MemoryItem::relevance_score() const { return relevance(importance, timestamp, UtcTime::now()); }

IndexEntry IndexEntry::from_item(const MemoryItem& item) {
  // Lower-cases `content` again because `content_lower` is empty in an item read from JSON. The
  // values are matched to the fields of IndexEntry by position; two strings swapped here would
  // still compile.
  return {item.id, lower_case(item.content), item.tags, item.importance, item.timestamp, item.memory_type};
}

float relevance(float importance, UtcTime timestamp, UtcTime now, const RelevanceConfig& weights) {
  const int64_t age = whole_seconds_between(timestamp, now);
  // With the default weights, an item 30 days old has the exponent 2592000 / -86400 / 30 = -1 and
  // a recency of about 0.37, so importance 0.5 scores 0.35 + 0.11 = 0.46; a new one scores 0.65. A
  // timestamp later than `now` gives a recency above 1.
  const float recency = std::exp(static_cast<float>(age) / -86400.0f / weights.decay_days);
  return importance * weights.importance_weight + weights.recency_weight * recency;
}

void to_json(OrderedJson& out, const MemoryItem& item) {
  out = OrderedJson::object();
  out["id"] = item.id;
  out["content"] = item.content;
  out["timestamp"] = format_rfc3339(item.timestamp);
  out["importance"] = to_ordered(f32_json(item.importance));
  out["tags"] = item.tags;
  out["memory_type"] = memory_type_name(item.memory_type);
  OrderedJson metadata = OrderedJson::object();
  for (const auto& [key, value] : item.metadata) metadata[key] = value;
  out["metadata"] = std::move(metadata);
  out["access_count"] = item.access_count;
  out["last_accessed"] = time_json(item.last_accessed);
}

std::string memory_item_to_text(const MemoryItem& item) { return to_pretty_text(OrderedJson(item)); }

MemoryItem memory_item_from_json(const JsonNode& node) {
  // Allocated once and not freed, so it stays usable while other statics are being destroyed.
  static const RecordShape& shape = *new RecordShape{"struct MemoryItem",
                                                     {{"id"},
                                                      {"content"},
                                                      {"timestamp"},
                                                      {"importance"},
                                                      {"tags"},
                                                      {"memory_type"},
                                                      {"metadata"},
                                                      {"access_count"},
                                                      {"last_accessed", Presence::Optional}}};
  MemoryItem item;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // `i` is the position of the key in the shape above, not in the text, so keys may come in any
    // order.
    switch (i) {
      case 0: item.id = json::read_string(v); break;
      case 1: item.content = json::read_string(v); break;
      case 2: item.timestamp = read_time(v); break;
      case 3: item.importance = json::read_f32(v); break;
      case 4: item.tags = json::read_string_list(v); break;
      case 5: item.memory_type = read_type(v); break;
      case 6:
        json::read_map(v, [&](const std::string& key, const auto&, const JsonNode& value) {
          item.metadata[key] = json::read_string(value);
        });
        break;
      case 7: item.access_count = json::read_u32(v); break;
      case 8: item.last_accessed = json::read_optional<UtcTime>(&v, read_time); break;
    }
  });
  return item;
}

MemoryItem memory_item_from_text(std::string_view text) { return json::read_text(text, memory_item_from_json); }

// Appending one entry and rewriting the whole index must give the same bytes, so key order and
// number format matter here.
std::string index_entry_to_text(const IndexEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["id"] = entry.id;
  out["content_lower"] = entry.content_lower;
  out["tags"] = entry.tags;
  out["importance"] = to_ordered(f32_json(entry.importance));
  out["timestamp"] = format_rfc3339(entry.timestamp);
  out["memory_type"] = memory_type_name(entry.memory_type);
  return to_text(out);
}

IndexEntry index_entry_from_json(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{
      "struct IndexEntry", {{"id"}, {"content_lower"}, {"tags"}, {"importance"}, {"timestamp"}, {"memory_type"}}};
  IndexEntry entry;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: entry.id = json::read_string(v); break;
      case 1: entry.content_lower = json::read_string(v); break;
      case 2: entry.tags = json::read_string_list(v); break;
      case 3: entry.importance = json::read_f32(v); break;
      case 4: entry.timestamp = read_time(v); break;
      case 5: entry.memory_type = read_type(v); break;
    }
  });
  return entry;
}

std::vector<IndexEntry> index_from_text(std::string_view text) {
  // Straight from the text, entry by entry: an index holds every item's content,
  // so no tree of the whole file is built.
  JsonTextReader reader(text);
  reader.skip_ws();
  json::TextValue top{&reader, 0};
  std::vector<IndexEntry> entries;
  json::read_items(
      top, [&](const json::TextValue& item) { entries.push_back(index_entry_from_json(json::read_text_node(item))); });
  // Rejects text left over after the closing bracket. Entries keep the order of the file.
  reader.expect_end();
  return entries;
}

}  // namespace uruz
