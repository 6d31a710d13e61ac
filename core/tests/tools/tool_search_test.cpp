/*
 * Pins how a query is split into terms, how an entry is scored against them, and how a search
 * ranks, filters and cuts the scored entries. The first two tests call the splitting and scoring
 * functions directly. The later ones run whole searches on an index, mostly the one from
 * sample_index, and compare the names in order.
 */
#include "tools/tool_search.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

// Only bash is marked always-included, and max_tools of 10 exceeds the four entries, so a test
// sees a cut only when it lowers a limit itself.
ToolIndex sample_index() {
  ToolIndex index;
  index.max_tools = 10;
  index.threshold = 0.3f;
  for (ToolEntry e : {
           ToolEntry{"read", "Read a file", {"read", "file", "configuration"}, false},
           ToolEntry{"bash", "Run a command", {"shell", "command", "run"}, true},
           ToolEntry{"mcp__db__query", "Query", {"sql", "database"}, false},
           ToolEntry{"bare", "No keywords", {}, false},
       })
    index.entries[e.name] = e;
  return index;
}

std::vector<std::string> names(const std::vector<ToolMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.name);
  return out;
}

TEST(ToolIndex, ScoresExactAndPartialTermsAsInTheWorkedExample) {
  ToolEntry entry{"read", "", {"read", "file", "configuration"}, false};
  // The value fits 1 for the exact "read" plus 0.25 for "config" inside "configuration", divided
  // by two terms: 1.25 / 2 = 0.625.
  EXPECT_FLOAT_EQ(compute_relevance({"read", "config"}, entry), 0.625f);
  EXPECT_FLOAT_EQ(compute_relevance({"read"}, entry), 1.0f);
  // The name is the last resort: "query" is only in the name.
  EXPECT_FLOAT_EQ(compute_relevance({"query"}, ToolEntry{"mcp__db__query", "", {"sql"}, false}), 0.25f);
  EXPECT_FLOAT_EQ(compute_relevance({"x"}, ToolEntry{"bare", "", {}, false}), 0.0f);
  EXPECT_FLOAT_EQ(compute_relevance({}, entry), 0.0f);
}

// Repeated words stay repeated, one-letter words vanish, and lower-casing reaches accented
// letters, not just ASCII.
TEST(ToolIndex, QueryTermsDropPunctuationShortWordsAndCase) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  for (const auto& c : std::array<Case, 5>{{
           {"Read the \"config\", please!", {"read", "the", "config", "please"}},
           {"a b . ! ?", {}},
           {"run run", {"run", "run"}},
           {"\xC3\x89T\xC3\x89 (caf\xC3\xA9)", {"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"}},
           {"  tabs\tand\nlines ", {"tabs", "and", "lines"}},
       }}) {
    EXPECT_EQ(query_terms(c.query), c.want) << c.query;
  }
}

TEST(ToolIndex, SearchRanksKeepsAlwaysIncludedAndCuts) {
  ToolIndex index = sample_index();
  auto matches = index.search("read the configuration file", 100);
  // bash matches no term and scores 0, under the 0.3 threshold, so its flag alone keeps it; the
  // other two entries fall out.
  ASSERT_EQ(names(matches), (std::vector<std::string>{"read", "bash"}));
  EXPECT_GT(matches[0].relevance, matches[1].relevance);
  EXPECT_TRUE(matches[1].always_include);
  EXPECT_FLOAT_EQ(matches[1].relevance, 0.0f);

  // The cut to the limit can drop an always-included match of low relevance.
  EXPECT_EQ(names(index.search("read the configuration file", 1)), (std::vector<std::string>{"read"}));

  index.honor_always_include = false;
  EXPECT_EQ(names(index.search("read the configuration file", 100)), (std::vector<std::string>{"read"}));
}

TEST(ToolIndex, AQueryWithoutTermsGivesTheAlwaysIncludedEntries) {
  ToolIndex index = sample_index();
  // Turning the flag off does not matter here: with no usable term, the always-included entries
  // come back anyway, at relevance 1.
  index.honor_always_include = false;
  auto matches = index.search("a ! ?", 100);
  ASSERT_EQ(names(matches), (std::vector<std::string>{"bash"}));
  EXPECT_FLOAT_EQ(matches[0].relevance, 1.0f);
}

TEST(ToolIndex, DisabledGivesEveryEntryUnscored) {
  ToolIndex index = sample_index();
  index.enabled = false;
  // Both limits are 1, yet four names are expected: a disabled index applies neither, and lists
  // entries in name order rather than insertion order.
  index.max_tools = 1;
  auto matches = index.search("sql", 1);
  ASSERT_EQ(names(matches), (std::vector<std::string>{"bare", "bash", "mcp__db__query", "read"}));
  for (const auto& m : matches) EXPECT_FLOAT_EQ(m.relevance, 1.0f);
}

TEST(ToolIndex, EqualRelevanceKeepsEntryOrderUnderTheCut) {
  ToolIndex index;
  index.max_tools = 2;
  for (std::string name : {"c_tool", "a_tool", "b_tool"}) index.entries[name] = ToolEntry{name, "", {"same"}, false};
  // All three tie, so name order decides, and max_tools of 2 cuts c_tool although the caller
  // allowed 10.
  EXPECT_EQ(names(index.search("same", 10)), (std::vector<std::string>{"a_tool", "b_tool"}));
}

}  // namespace
}  // namespace uruz
