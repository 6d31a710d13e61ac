/*
 * Checks how a search call is read before any file is touched: a query becomes keywords, a mode
 * name becomes a SearchMode, and the JSON arguments become a complete set of settings. Each test
 * runs a table of inputs against expected values. The last one combines the layers, with a valid
 * argument going before the configuration and the configuration before the built-in defaults. Only
 * a query that is missing or not text makes reading fail.
 */
#include "tools/builtin/agentic_search_query.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/agentic_search_config.hpp"

namespace uruz {
namespace {

using Keywords = std::vector<std::string>;

// Pairs come from the raw words, before stop words and short words are dropped, so "how does"
// survives as a pair though neither word stands alone. In the last case the five distinct pairs
// take five of the eight places, which leaves room for alpha, beta and gamma but not for delta and
// epsilon.
TEST(ExtractKeywords, PairsThenStrippedWordsWithoutStopWords) {
  struct Case {
    std::string query;
    Keywords want;
  };
  const std::vector<Case> cases = {
      {"how does authentication work", {"how does", "does authentication", "authentication work", "authentication"}},
      {"how", {}},
      {"how does", {"how does"}},
      {"", {}},
      {"   ", {}},
      // Brackets stripped, lower-cased; the pair keeps what was written.
      {"Foo.bar()", {"foo.bar"}},
      {"call Foo.bar()", {"call Foo.bar()", "call", "foo.bar"}},
      // Any white space splits; pairs are joined by one blank.
      {"token\tvalidation\n", {"token validation", "token", "validation"}},
      // Unicode punctuation is stripped and Unicode letters lower-cased.
      {"«NAÏVE»", {"naïve"}},
      {"__init__", {"__init__"}},
      // Under three bytes is dropped, three is kept.
      {"ab abc", {"ab abc", "abc"}},
      // First occurrence kept, at most eight.
      {"alpha beta alpha beta gamma delta epsilon",
       {"alpha beta", "beta alpha", "beta gamma", "gamma delta", "delta epsilon", "alpha", "beta", "gamma"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_keywords(c.query), c.want) << c.query;
}

// Unknown names give Fast instead of an error. "files" shows that a word merely resembling
// "filename" is not accepted as that mode.
TEST(SearchModeFromStr, LowerCasesAndFallsBackToFast) {
  struct Case {
    std::string text;
    SearchMode want;
  };
  for (const auto& [text, want] : std::vector<Case>{{"fast", SearchMode::Fast},
                                                    {"deep", SearchMode::Deep},
                                                    {"DEEP", SearchMode::Deep},
                                                    {"Filename", SearchMode::FilenameOnly},
                                                    {"filename_only", SearchMode::FilenameOnly},
                                                    {"files", SearchMode::Fast},
                                                    {"", SearchMode::Fast}})
    EXPECT_EQ(search_mode_from_str(text), want) << text;
}

// An unknown mode name and a mode of the wrong type part ways: "unknown" is still text and becomes
// Fast even when the configuration says deep, while the number 1 counts as absent and leaves deep
// in force. Negative, fractional and quoted numbers are also treated as absent, but a context of 0
// is a valid choice.
TEST(ReadAgenticSearchArgs, TakesValidValuesElseTheConfigurationElseTheDefaults) {
  AgenticSearchConfig config;
  config.default_mode = "deep";
  config.max_results = 7;
  config.context_lines = 4;
  struct Case {
    Json args;
    const AgenticSearchConfig* config;
    SearchMode mode;
    size_t max_results;
    size_t context_lines;
  };
  // A null configuration selects the defaults: fast, 10 results and 2 context lines. The rows hold
  // the address of `config`, so it has to outlive the table.
  const std::vector<Case> cases = {
      {{{"query", "q"}}, nullptr, SearchMode::Fast, 10, 2},
      {{{"query", "q"}}, &config, SearchMode::Deep, 7, 4},
      {{{"query", "q"}, {"mode", "Filename"}, {"max_results", 3}, {"context_lines", 0}},
       &config,
       SearchMode::FilenameOnly,
       3,
       0},
      {{{"query", "q"}, {"mode", "unknown"}}, &config, SearchMode::Fast, 7, 4},
      // A mode that is not a text takes the configured one.
      {{{"query", "q"}, {"mode", 1}}, &config, SearchMode::Deep, 7, 4},
      {{{"query", "q"}, {"max_results", -1}, {"context_lines", -1}}, &config, SearchMode::Deep, 7, 4},
      {{{"query", "q"}, {"max_results", 2.5}, {"context_lines", 1.5}}, nullptr, SearchMode::Fast, 10, 2},
      {{{"query", "q"}, {"max_results", "5"}}, nullptr, SearchMode::Fast, 10, 2},
  };
  for (const auto& c : cases) {
    auto read = read_agentic_search_args(c.args, c.config);
    ASSERT_TRUE(read) << c.args.dump();
    EXPECT_EQ(read->mode, c.mode) << c.args.dump();
    EXPECT_EQ(read->max_results, c.max_results) << c.args.dump();
    EXPECT_EQ(read->context_lines, c.context_lines) << c.args.dump();
  }
  // The include pattern is optional. One of the wrong type is dropped and the call still reads,
  // unlike a bad query.
  auto include = read_agentic_search_args({{"query", "q"}, {"include", "*.rs"}}, nullptr);
  ASSERT_TRUE(include);
  EXPECT_EQ(include->include, std::optional<std::string>("*.rs"));
  EXPECT_EQ(read_agentic_search_args({{"query", "q"}, {"include", 3}}, nullptr)->include, std::nullopt);
  // The configuration is passed here to show that it cannot make up for a missing query. An array
  // has no named members, so it fails in the same way as an empty object.
  for (const Json& args : {Json::object(), Json{{"query", 5}}, Json{{"query", nullptr}}, Json::array()})
    EXPECT_FALSE(read_agentic_search_args(args, &config)) << args.dump();
}

}  // namespace
}  // namespace uruz
