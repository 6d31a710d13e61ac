/*
 * Checks how the aggregator folds the lists of several engines into one ranked list: which
 * addresses count as the same page, what a merged entry keeps, how its score arises and how ties
 * are ordered. A test passes named lists to aggregate, where a hit's place in its list, counted
 * from 1, is its position. The expected scores follow one formula: the product of the weights of
 * the engines that found the page, times the number of those engines, divided by each position and
 * summed.
 */
#include "search/aggregator.hpp"

#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace uruz::search {
namespace {

using Lists = std::vector<std::pair<std::string, std::vector<SearchResult>>>;

SearchResult hit(std::string url, std::string title = "t", std::string content = "c") {
  return SearchResult::hit(std::move(url), std::move(title), std::move(content));
}

TEST(MergeKey, DropsSchemesAndTrailingSlashesAndLowerCases) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : std::array<Case, 6>{{
           {"https://Example.com/Page/", "example.com/page"},
           {"http://example.com/page", "example.com/page"},
           {"https://https://example.com//", "example.com"},
           // http:// prefixes go after https:// ones, never the other way round.
           {"http://https://example.com", "https://example.com"},
           {"HTTPS://example.com", "https://example.com"},
           {"https://ÉCOLE.fr/Ä", "école.fr/ä"},
       }}) {
    EXPECT_EQ(merge_key(std::string(in)), want) << in;
  }
}

TEST(Aggregator, MergesOnePageAcrossEnginesKeepingTheFirstAddress) {
  Aggregator aggregator;
  Lists lists;
  lists.emplace_back("A", std::vector{hit("https://example.com/page"), hit("https://other.org")});
  // The third hit differs from A's first in scheme, host case, path case and trailing slash, yet
  // both give the key example.com/page.
  lists.emplace_back("B", std::vector{hit("https://x.net"), hit("https://y.net"), hit("http://EXAMPLE.com/Page/")});
  SearchResults out = aggregator.aggregate(std::move(lists));
  // Five hits go in and two share a key, which leaves four pages.
  ASSERT_EQ(out.result_count, 4u);
  ASSERT_EQ(out.results.size(), 4u);
  const SearchResult& merged = out.results[0];
  EXPECT_EQ(merged.url, "https://example.com/page");
  EXPECT_EQ(merged.engines, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(merged.positions, (std::vector<uint32_t>{1, 3}));
  // Two engines of weight 1 give 2/1 for position 1 and 2/3 for position 3, about 2.67. The
  // nearest rival, x.net, was found by one engine at position 1 and scores 1, so the merged page
  // leads.
  EXPECT_NEAR(merged.score, 2.0 / 1 + 2.0 / 3, 1e-12);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.elapsed_ms, 0u);
}

TEST(Aggregator, OneEngineGivingAnAddressTwiceCountsOnce) {
  Aggregator aggregator;
  Lists lists;
  lists.emplace_back("A", std::vector{hit("https://a.com"), hit("https://a.com/")});
  SearchResults out = aggregator.aggregate(std::move(lists));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].engines, (std::set<std::string>{"A"}));
  // Engines are kept as a set but positions as a list: the second copy adds position 2 without
  // raising the engine count.
  EXPECT_EQ(out.results[0].positions, (std::vector<uint32_t>{1, 2}));
  // n is 1: 1/1 + 1/2.
  EXPECT_DOUBLE_EQ(out.results[0].score, 1.5);
}

TEST(Aggregator, ScoresByWeightsEnginesAndPositions) {
  struct Case {
    std::string name;
    std::map<std::string, double> weights;
    Lists lists;
    double want;
  };
  std::vector<Case> cases;
  cases.push_back({"two engines at 1 and 3",
                   {{"A", 1.0}, {"B", 1.0}},
                   Lists{{"A", {hit("https://p")}}, {"B", {hit("https://q"), hit("https://r"), hit("https://p")}}},
                   2.0 / 1 + 2.0 / 3});
  cases.push_back({"one engine weighing 1.2", {{"W", 1.2}}, Lists{{"W", {hit("https://p")}}}, 1.2});
  cases.push_back({"two engines at 1 and 1",
                   {{"A", 1.0}, {"B", 1.0}},
                   Lists{{"A", {hit("https://p")}}, {"B", {hit("https://p")}}},
                   4.0});
  // B has a weight but no list here, so it does not raise the engine count: 1 * 1 / 1 = 1.
  cases.push_back({"one engine at 1", {{"A", 1.0}, {"B", 1.0}}, Lists{{"A", {hit("https://p")}}}, 1.0});
  // Weights multiply: 1.2 * 0.5 * 2 engines / 1, at each of the two positions.
  cases.push_back(
      {"weights multiply", {{"A", 1.2}, {"B", 0.5}}, Lists{{"A", {hit("https://p")}}, {"B", {hit("https://p")}}}, 2.4});
  cases.push_back({"a name without a weight weighs 1", {}, Lists{{"Z", {hit("https://q"), hit("https://p")}}}, 1.0});
  for (auto& c : cases) {
    Aggregator aggregator;
    aggregator.weights = c.weights;
    SearchResults out = aggregator.aggregate(std::move(c.lists));
    ASSERT_FALSE(out.results.empty()) << c.name;
    // Only the top entry is compared. In the case without weights that is q at position 1 with
    // 1.0, not p, which gets 1/2 at position 2.
    EXPECT_NEAR(out.results[0].score, c.want, 1e-12) << c.name;
  }
}

TEST(Aggregator, TheLongerTitleAndContentWin) {
  Aggregator aggregator;
  Lists lists;
  lists.emplace_back("A", std::vector{hit("https://p", "short", "a longer snippet")});
  lists.emplace_back("B", std::vector{hit("https://p", "a longer title", "short")});
  // This title has 14 characters like B's and this snippet 16 like A's, so a replacement needs a
  // strictly longer text.
  lists.emplace_back("C", std::vector{hit("https://p", "same length...", "sixteen chars!!!")});
  SearchResults out = aggregator.aggregate(std::move(lists));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].title, "a longer title");  // C's title of equal length does not replace it
  EXPECT_EQ(out.results[0].content, "a longer snippet");
}

TEST(Aggregator, EqualScoresKeepTheOrderPagesWereFirstSeen) {
  // Enough pages that a hash map's order would differ from the order of arrival.
  Lists lists(2);
  lists[0].first = "A";
  lists[1].first = "B";
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string url = "https://site" + std::to_string(i) + ".example/";
    // A's hit at position p and B's at the same position p score alike.
    (i % 2 == 0 ? lists[0] : lists[1]).second.push_back(hit(url));
    // Sites 0 and 1 are both first in their lists and score 1, sites 2 and 3 are both second and
    // score 1/2, and so on. Ordering by score, with A's page ahead of B's on a tie, therefore
    // gives back the order of creation.
    want.push_back(url);
  }
  Aggregator aggregator;
  SearchResults out = aggregator.aggregate(std::move(lists));
  ASSERT_EQ(out.results.size(), 40u);
  std::vector<std::string> got;
  for (const auto& r : out.results) got.push_back(r.url);
  // A's page at position p and B's at p score alike; A's came first.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace uruz::search
