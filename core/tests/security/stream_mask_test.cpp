#include "security/stream_mask.hpp"

#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "security/default_provider.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

std::shared_ptr<DefaultSecurityProvider> detectors() { return DefaultSecurityProvider::with_config({}); }

std::shared_ptr<DefaultSecurityProvider> with_custom(std::string_view pattern, std::string label) {
  DefaultSecurityConfig config;
  config.custom_patterns.emplace_back("custom", pattern, std::move(label));
  return DefaultSecurityProvider::with_config(std::move(config));
}

// What a reader of the pieces sees: after each push, the text pushed so far and
// what has gone out so far; then all that went out, the end included.
struct Streamed {
  std::vector<std::string> pushed;
  std::vector<std::string> out;
  std::string all;
};

Streamed stream(const SecurityProviderPtr& provider, std::string_view text, const std::vector<size_t>& cuts) {
  StreamMask mask(provider);
  Streamed seen;
  std::string pushed, out;
  size_t from = 0;
  auto push = [&](size_t to) {
    pushed += text.substr(from, to - from);
    out += mask.push(text.substr(from, to - from));
    from = to;
    seen.pushed.push_back(pushed);
    seen.out.push_back(out);
  };
  for (size_t cut : cuts) push(cut);
  push(text.size());
  seen.all = out + mask.finish();
  return seen;
}

std::vector<size_t> every(size_t step, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

// Checks that what went out reads as the masking of the whole text, and that at no
// push did more go out than that masking begins with: no piece of a masked match.
void expect_masked_as_whole(const SecurityProviderPtr& provider, std::string_view text, const std::vector<size_t>& cuts,
                            const std::string& label) {
  const std::string want = provider->sanitize_output(text);
  const Streamed seen = stream(provider, text, cuts);
  EXPECT_EQ(seen.all, want) << label;
  for (size_t i = 0; i < seen.out.size(); ++i)
    ASSERT_TRUE(want.starts_with(seen.out[i])) << label << " after push " << i << ": " << seen.out[i];
}

void expect_masked_as_whole_at_every_cut(const SecurityProviderPtr& provider, std::string_view text,
                                         const std::string& label) {
  for (size_t cut = 0; cut <= text.size(); ++cut)
    expect_masked_as_whole(provider, text, {cut}, label + " cut at " + std::to_string(cut));
  for (size_t step : {1, 2, 3, 7})
    expect_masked_as_whole(provider, text, every(step, text.size()), label + " in pieces of " + std::to_string(step));
}

// The characters the detectors' matches are made of, in a text without digits.
bool may_begin_secret(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("._%+@()-").find(c) != std::string_view::npos;
}

// The end of `text` that may be held back: an unfinished character, after the
// run of characters a match can be made of.
size_t longest_held(std::string_view text) {
  size_t from = utf8::complete_prefix(text);
  while (from > 0 && may_begin_secret(text[from - 1])) --from;
  return text.size() - from;
}

TEST(StreamMask, EveryDetectorsSecretCutAnywhereIsMaskedAsInTheWholeText) {
  const std::vector<std::string> secrets = {
      "123-45-6789",
      "alice.doe@example.com",
      "+1 (555) 123-4567",
      "555-123-4567",
      "sk_abcdefghijklmnopqrstuvwxyz0123",
      "pk-ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "1234 5678 9012 3456",
      "1234-5678-9012-3456",
      "AKIAABCDEFGHIJKLMNOP",
      "ghp_abcdefghijklmnopqrstuvwxyz0123456789AB",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
  };
  auto provider = detectors();
  for (const auto& secret : secrets) {
    for (const std::string& text : {"see " + secret + " here.", "the end: " + secret, secret}) {
      // The whole text's masking keeps nothing of the secret.
      ASSERT_EQ(provider->sanitize_output(text).find(secret.substr(0, 3)), std::string::npos) << text;
      expect_masked_as_whole_at_every_cut(provider, text, text);
    }
  }
}

TEST(StreamMask, TextThatCannotBeginASecretGoesOutWithThePieceThatBringsIt) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Chinese prose", "流式回答应当一边生成一边送出，而不是等到最后才一次送达。这段话没有空格，也没有任何秘密。"},
      {"Japanese prose", "ストリーミングの回答は、生成されるたびに届くべきです。最後にまとめて届くのではありません。"},
      {"English prose", "The answer streams while it is made, word by word, and nothing in it is a secret."},
      {"long URL",
       "See https://example.com/docs/guide/streaming-answers/index.html?lang=en&section=masking#top for more."},
      {"minified code",
       "function f(a,b){return a.map(function(c){return c+b}).filter(Boolean).join(',')};var x=f(y,z);"},
      {"looks like a key", "keys such as sk-short, AKIAlower, ghp_tooshort and eyJhbGci without dots are no secrets"},
      {"looks like an address", "write to alice@ or @example or alice@example. and nothing more"},
  };
  auto provider = detectors();
  for (const auto& c : cases) {
    for (size_t step : {1, 3, 4, 9}) {
      const Streamed seen = stream(provider, c.text, every(step, c.text.size()));
      EXPECT_EQ(seen.all, c.text) << c.name;
      for (size_t i = 0; i < seen.out.size(); ++i) {
        const std::string& pushed = seen.pushed[i];
        ASSERT_TRUE(pushed.starts_with(seen.out[i])) << c.name;
        EXPECT_LE(pushed.size() - seen.out[i].size(), longest_held(pushed))
            << c.name << " in pieces of " << step << " held back after: " << pushed;
      }
    }
  }
}

TEST(StreamMask, TheEndThatMayStillBecomeASecretIsHeldUntilItCannot) {
  struct Case {
    std::string_view text;
    std::string_view out;  // what goes out at once; the rest is held back
  };
  for (const auto& c : std::vector<Case>{
           {"mail alice", "mail "},
           {"mail alice@exa", "mail "},
           {"mail alice@example.com", "mail "},
           {"mail alice@example.com ", "mail [REDACTED:EMAIL] "},
           {"call 555 123", "call "},
           {"call 555-123-4567", "call "},
           {"call 555-123-4567!", "call [REDACTED:PHONE]!"},
           {"key sk_abc", "key "},
           {"key AKIAABCDEFGHIJKLMNOP", "key "},
           {"key AKIAABCDEFGHIJKLMNOP,", "key [REDACTED:AWS_KEY],"},
           {"同じ alice", "同じ "},
           {"句子。", "句子。"},
           {"sum a + b;", "sum a + b;"},
           {"f(", "f"},
       }) {
    StreamMask mask(detectors());
    const std::string out = mask.push(c.text);
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(out + mask.finish(), detectors()->sanitize_output(c.text)) << c.text;
  }
}

TEST(StreamMask, CustomDetectorsAreMaskedAsInTheWholeText) {
  struct Case {
    std::string_view pattern;
    std::string label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"((?i)secret-\d{4})", "REDACTED:CODE", "codes SECRET-1234 and secret-12 and Secret-99999 end"},
      {R"((?P<user>[a-z]+)@corp\b)", "user ${user}", "ask bob@corp or ann@corporate or x@corp"},
      {R"(\b(?:foo|foobar)\b)", "F", "foo foobar foob foobarz"},
      {R"(\p{Greek}+)", "GREEK", "λόγος and ἀρετή, then latin"},
      {R"((?s)BEGIN.*?END)", "BLOCK", "a BEGIN one\ntwo END b BEGIN three"},
      {R"(x*)", "L", "axxb"},
      {R"(^head|tail$)", "E", "head of the line with a tail"},
      {R"((?m)^\s*token:\s*\w+$)", "TOKEN", "config:\n  token: abc123\nother: 1\ntoken: zz"},
      // Syntax the growth of a match is not worked out for: a bounded end is held.
      {R"(\Qsk.live\E[0-9]+)", "LIVE", "key sk.live123 and sk.live"},
  };
  for (const auto& c : cases) {
    auto provider = with_custom(c.pattern, c.label);
    ASSERT_EQ(provider->patterns().size(), 9u) << c.pattern;
    expect_masked_as_whole_at_every_cut(provider, c.text, std::string(c.pattern) + " on " + c.text);
  }
}

TEST(StreamMask, TextsMadeOfPiecesOfSecretsAreMaskedAsWholeInAnyPieces) {
  // Fragments that begin, end, join and break the detectors' matches.
  const std::vector<std::string_view> fragments = {
      "a",   "x",  "7",    "0",   "555",  "-",    ".",     " ",    "@",       "(",  ")", "+",
      "_",   "sk", "pk",   "eyJ", "AKIA", "ghp_", "com",   "\n",   "语",      "é",  "Z", "BEGIN",
      "END", "q9", "1234", "45",  "6789", "@ex",  "ample", ".org", "SECRET-", "aa", "b"};
  struct Detectors {
    std::string_view name;
    SecurityProviderPtr provider;
  };
  const std::vector<Detectors> providers = {
      {"built-in", detectors()},
      {"case-folded code", with_custom(R"((?i)secret-\d{4})", "C")},
      {"lazy block", with_custom(R"((?s)BEGIN.*?END)", "B")},
      {"empty matches", with_custom(R"(x*)", "L")},
      {"counted repeat", with_custom(R"(a{2,3}b?)", "R")},
  };
  std::mt19937 random(20240611);
  for (const auto& d : providers) {
    for (int round = 0; round < 1500; ++round) {
      std::string text;
      for (size_t n = 1 + random() % 30; n > 0; --n) text += fragments[random() % fragments.size()];
      std::vector<size_t> cuts;
      for (size_t at = 1 + random() % 5; at < text.size(); at += 1 + random() % 5) cuts.push_back(at);
      expect_masked_as_whole(d.provider, text, cuts, std::string(d.name) + ": " + text);
      if (HasFailure()) return;
    }
  }
}

TEST(StreamMask, AMatchWithoutEndIsHeldBackOnlySoFar) {
  constexpr size_t kLongest = DefaultSecurityProvider::kLongestStreamedSecret;
  struct Case {
    std::string_view name;
    SecurityProviderPtr provider;
  };
  for (const auto& c : std::vector<Case>{{"built-in detectors", detectors()},
                                         {"an open block", with_custom(R"((?s)BEGIN.*?END)", "BLOCK")},
                                         {"unread syntax", with_custom(R"(\Qsk.live\E[0-9]+)", "LIVE")}}) {
    // An address's local part as long as one likes, then a block that closes early.
    const std::string text = std::string(size_t{512} * 1024, 'z') + " BEGIN x END " + std::string(40000, 'q');
    StreamMask mask(c.provider);
    std::string out;
    for (size_t from = 0; from < text.size(); from += 1000) {
      out += mask.push(std::string_view(text).substr(from, 1000));
      EXPECT_LE(std::min(from + 1000, text.size()) - out.size(), 3 * kLongest) << c.name << " at " << from;
    }
    out += mask.finish();
    EXPECT_TRUE(out == c.provider->sanitize_output(text)) << c.name;
  }
}

TEST(StreamMask, ForeignProvidersAndAnOffSanitizer) {
  // A provider whose masking cannot be seen into gets the whole text at its end.
  class Shouting final : public SecurityProvider {
   public:
    void taint_input(std::string_view) override {}
    std::string sanitize_output(std::string_view text) override {
      std::string out(text);
      for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return out;
    }
    void wipe() override {}
    void register_hooks(HookEngine&) override {}
  };
  const Streamed shouted = stream(std::make_shared<Shouting>(), "quiet words", {3, 6});
  EXPECT_EQ(shouted.out.back(), "");
  EXPECT_EQ(shouted.all, "QUIET WORDS");

  DefaultSecurityConfig off;
  off.output_sanitizer = false;
  const Streamed plain = stream(DefaultSecurityProvider::with_config(std::move(off)), "mail bob@example.com", {7});
  EXPECT_EQ(plain.out.front(), "mail bo");
  EXPECT_EQ(plain.all, "mail bob@example.com");
}

TEST(StreamMask, AMaskIsEmptyAgainAfterItsEnd) {
  StreamMask mask(detectors());
  EXPECT_EQ(mask.push("to bob@exa"), "to ");
  EXPECT_EQ(mask.finish(), "bob@exa");
  EXPECT_EQ(mask.finish(), "");
  EXPECT_EQ(mask.push("mple.com now!"), "mple.com now!");
  EXPECT_EQ(mask.push("alice@example.org"), "");
  EXPECT_EQ(mask.finish(), "[REDACTED:EMAIL]");
}

}  // namespace
}  // namespace uruz
