/*
 * Drives Search with scripted engines to check selection, suspension, time limits, concurrency and
 * merging. A test builds its own Search, sets each engine's hits, failure or delay through fields,
 * runs queries to their end, and then reads the results together with the engines' call counters.
 * The counters show what results cannot: whether an engine was asked, and whether its work was
 * abandoned. Tests keep a shared pointer to engines they have added, so they can change an
 * engine's behaviour between two searches and read its counters afterwards.
 */
#include "search/search.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "scripted_engine.hpp"

namespace uruz::search {
namespace {

using std::chrono::milliseconds;
using testing::scripted;
using testing::ScriptedEngine;

// Blocks until the search is over. An exception thrown by the search comes out here, which is what
// failure_of relies on.
SearchResults run(const Search& search, SearchQuery query) {
  return runtime::block_on(search.search(std::move(query)));
}

// The failure of a search that must fail.
SearchError failure_of(const Search& search, SearchQuery query) {
  try {
    // Only a SearchError is caught: an exception of another type leaves this helper and fails the
    // test by itself.
    run(search, std::move(query));
  } catch (const SearchError& e) {
    return e;
  }
  // ADD_FAILURE records the failure and goes on, so a value must still be returned; the ASSERT
  // macros cannot be used in a function that returns one.
  ADD_FAILURE() << "the search did not fail";
  return SearchError::other("no failure");
}

std::vector<std::string> names(const std::vector<std::shared_ptr<Engine>>& engines) {
  std::vector<std::string> out;
  for (const auto& engine : engines) out.push_back(engine->name());
  return out;
}

// Keeps order and duplicates, so comparing the whole list also catches an error too many or one in
// the wrong place.
std::vector<std::pair<std::string, std::string>> errors_of(const SearchResults& results) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : results.errors) out.emplace_back(e.engine, e.message);
  return out;
}

TEST(Search, RefusesBlankQueriesAndEmptyEngineListsBeforeAskingAnyEngine) {
  Search search;
  auto engine = scripted("A", "a", {"https://a.example"});
  search.add_engine(engine);
  // The last text is the ideographic space, which is outside ASCII: a blank check that knew only
  // ASCII spaces would let it through.
  for (std::string blank : {"", "   ", "\t\n ", "\u3000"}) {
    SearchError e = failure_of(search, SearchQuery(blank));
    EXPECT_EQ(e.kind(), SearchError::Kind::InvalidQuery) << '"' << blank << '"';
    EXPECT_STREQ(e.what(), "Invalid query: Query cannot be empty");
  }
  // Still zero after four searches: each was refused before the engine was started.
  EXPECT_EQ(engine->calls->started, 0);

  // With no engines, the blank text also gives NoEngines, so the check for engines comes before
  // the check of the text.
  Search empty;
  for (std::string text : {"", "rust"}) {
    SearchError e = failure_of(empty, SearchQuery(text));
    EXPECT_EQ(e.kind(), SearchError::Kind::NoEngines);
    EXPECT_STREQ(e.what(), "No search engines configured");
  }
}

TEST(Search, SelectsByExactShortcutOrElseByCategory) {
  Search search;
  search.add_engine(scripted("Wikipedia", "wiki"));
  search.add_engine(scripted("DuckDuckGo", "ddg"));
  auto uncategorised = scripted("News", "news");
  // With no category at all, this engine can be reached by its shortcut alone.
  uncategorised->config_.categories.clear();
  search.add_engine(uncategorised);

  struct Case {
    std::vector<std::string> shortcuts;
    std::vector<Category> categories;
    std::vector<std::string> want;
  };
  // Neither shortcuts nor categories select nothing. A shortcut that matches no engine also
  // selects nothing, even with General given: "Wiki" and "wiki " do not fall back to the category.
  for (const auto& c : std::vector<Case>{
           {{}, {Category::General}, {"Wikipedia", "DuckDuckGo"}},
           {{}, {}, {}},
           {{"wiki"}, {Category::General}, {"Wikipedia"}},
           {{"Wiki"}, {Category::General}, {}},
           {{"wiki "}, {Category::General}, {}},
           // Shortcuts select whatever the categories say.
           {{"news"}, {Category::General}, {"News"}},
           {{"news"}, {}, {"News"}},
           // In the order the engines were added.
           {{"ddg", "wiki"}, {}, {"Wikipedia", "DuckDuckGo"}},
       }) {
    SearchQuery query("q");
    query.engines = c.shortcuts;
    query.categories = c.categories;
    EXPECT_EQ(names(search.select_engines(query)), c.want) << ::testing::PrintToString(c.shortcuts);
  }

  // The search asks exactly the selected engines.
  Search asked;
  auto wiki = scripted("Wikipedia", "wiki", {"https://w.example"});
  auto ddg = scripted("DuckDuckGo", "ddg", {"https://d.example"});
  asked.add_engine(wiki);
  asked.add_engine(ddg);
  SearchQuery query("q");
  query.engines = {"wiki"};
  SearchResults out = run(asked, query);
  EXPECT_EQ(wiki->calls->started, 1);
  EXPECT_EQ(ddg->calls->started, 0);
  ASSERT_EQ(out.result_count, 1u);
  EXPECT_EQ(out.results[0].url, "https://w.example");
}

TEST(Search, LeavesOutDisabledEnginesAndSuspendsOnesThatKeepFailing) {
  // The monitor reads the time through this shared pointer, so moving *now forward lets a
  // suspension run out without any sleeping. Until then the clock stands still, and the failures
  // all fall on the same instant.
  auto now = std::make_shared<HealthMonitor::TimePoint>(std::chrono::seconds(1000));
  Search search(HealthMonitor([now] { return *now; }));
  auto disabled = scripted("Off", "off", {"https://off.example"});
  disabled->config_.enabled = false;
  auto failing = scripted("Flaky", "flaky");
  failing->failure = "connection refused";
  auto good = scripted("Good", "good", {"https://good.example"});
  search.add_engine(disabled);
  search.add_engine(failing);
  search.add_engine(good);

  // Three failures in a row are what it takes to suspend the engine; each of these searches still
  // asks it and reports its error.
  for (int i = 0; i < 3; ++i) {
    SearchResults out = run(search, SearchQuery("q"));
    EXPECT_EQ(errors_of(out),
              (std::vector<std::pair<std::string, std::string>>{{"Flaky", "HTTP request failed: connection refused"}}));
    EXPECT_EQ(out.result_count, 1u);
  }
  EXPECT_EQ(failing->calls->started, 3);

  // Capturing starts only now, so the messages checked below come from the fourth search. A
  // suspended engine is skipped without an entry in errors, and of the three engines one is left
  // to ask.
  log::LogCapture logs;
  SearchResults out = run(search, SearchQuery("q"));
  EXPECT_EQ(failing->calls->started, 3);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(good->calls->started, 4);
  EXPECT_EQ(disabled->calls->started, 0);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Engine Flaky is suspended, skipping"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Searching 1 engines"));

  // Once the suspension has run out the engine is asked again, and its next
  // failure suspends it at once: the count of failures stood.
  *now += std::chrono::seconds(60);
  // This failure raises the starts from 3 to 4; the next search finds the engine suspended again
  // and leaves them at 4.
  EXPECT_EQ(run(search, SearchQuery("q")).errors.size(), 1u);
  EXPECT_EQ(failing->calls->started, 4);
  EXPECT_TRUE(run(search, SearchQuery("q")).errors.empty());
  EXPECT_EQ(failing->calls->started, 4);

  // A success clears the record: three more failures are needed again.
  *now += std::chrono::seconds(60);
  failing->failure.reset();
  EXPECT_TRUE(run(search, SearchQuery("q")).errors.empty());
  failing->failure = "connection refused";
  // The success made 5 starts, and these two failures make 7. The search after them reaches 8,
  // which shows that two failures did not suspend the engine; had the old count stood, the first
  // would have.
  for (int i = 0; i < 2; ++i) run(search, SearchQuery("q"));
  EXPECT_EQ(failing->calls->started, 7);
  run(search, SearchQuery("q"));
  EXPECT_EQ(failing->calls->started, 8);
}

TEST(Search, ListsFailuresInEngineOrderAndKeepsTheOtherHits) {
  Search search;
  auto slow_failure = scripted("First", "first");
  slow_failure->failure = "boom";
  // By time, Fourth fails first, then First after 100 ms, then Third after a second. The expected
  // list is in the order of adding instead.
  slow_failure->delay = milliseconds(100);
  auto good = scripted("Second", "second", {"https://a.example", "https://b.example"});
  auto stuck = scripted("Third", "third");
  // The engine's limit is in seconds and the delay in milliseconds, so the limit ends the call
  // long before its 60 seconds are up.
  stuck->config_.timeout = 1;
  stuck->delay = milliseconds(60'000);
  auto quick_failure = scripted("Fourth", "fourth");
  quick_failure->failure = "bad gateway";
  for (const auto& e : {slow_failure, good, stuck, quick_failure}) search.add_engine(e);

  log::LogCapture logs;
  SearchResults out = run(search, SearchQuery("q"));
  EXPECT_EQ(errors_of(out), (std::vector<std::pair<std::string, std::string>>{
                                {"First", "HTTP request failed: boom"},
                                {"Third", "timed out"},
                                {"Fourth", "HTTP request failed: bad gateway"},
                            }));
  ASSERT_EQ(out.result_count, 2u);
  EXPECT_EQ(out.results[0].url, "https://a.example");
  EXPECT_EQ(out.results[0].engines, (std::set<std::string>{"Second"}));
  EXPECT_EQ(stuck->calls->abandoned, 1);
  // The search waits for its slowest engine, so the one-second limit of Third is the least it can
  // take.
  EXPECT_GE(out.elapsed_ms, 1000u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Engine First failed: HTTP request failed: boom"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Engine Third timed out"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Engine Second returned 2 results"));
}

TEST(Search, EveryEngineTimingOutGivesNoResults) {
  Search search;
  std::vector<std::shared_ptr<ScriptedEngine>> engines;
  for (std::string name : {"A", "B"}) {
    auto engine = scripted(name, name, {"https://never.example"});
    engine->config_.timeout = 1;
    engine->delay = milliseconds(60'000);
    search.add_engine(engine);
    engines.push_back(engine);
  }
  // Returns normally: engines that all time out are listed as errors, not thrown as a failure of
  // the search.
  SearchResults out = run(search, SearchQuery("q"));
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(out.result_count, 0u);
  EXPECT_EQ(errors_of(out), (std::vector<std::pair<std::string, std::string>>{{"A", "timed out"}, {"B", "timed out"}}));
  for (const auto& engine : engines) EXPECT_EQ(engine->calls->abandoned, 1);
}

TEST(Search, TheSearchWideDeadlineEndsASlowEngine) {
  Search search;
  search.timeout = milliseconds(200);
  auto slow = scripted("Slow", "slow", {"https://slow.example"});
  slow->delay = milliseconds(60'000);  // within its own 5 seconds: only the deadline stops it
  auto fast = scripted("Fast", "fast", {"https://fast.example"});
  search.add_engine(slow);
  search.add_engine(fast);
  SearchResults out = run(search, SearchQuery("q"));
  EXPECT_EQ(errors_of(out), (std::vector<std::pair<std::string, std::string>>{{"Slow", "timed out"}}));
  ASSERT_EQ(out.result_count, 1u);
  EXPECT_EQ(out.results[0].url, "https://fast.example");
  EXPECT_EQ(slow->calls->abandoned, 1);
  // Fast answers at once, but the search still waits for Slow until the deadline of 200 ms.
  EXPECT_GE(out.elapsed_ms, 200u);
}

TEST(Search, AsksEveryEngineAtOnce) {
  // The first engine answers only once the second has started: asked one after the
  // other, it would time out.
  Search search;
  // The token serves as a signal: the second engine sets it off when it starts, and the first
  // waits on the same token.
  runtime::CancellationToken second_started;
  auto first = scripted("First", "first", {"https://first.example"});
  // A generous limit, so that a loaded machine does not fail the test, while engines asked in turn
  // would still run into it.
  first->config_.timeout = 30;
  first->wait_for = second_started;
  auto second = scripted("Second", "second", {"https://second.example"});
  second->on_start = second_started;
  search.add_engine(first);
  search.add_engine(second);
  SearchResults out = run(search, SearchQuery("q"));
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.result_count, 2u);
}

TEST(Search, AnEngineAddedTwiceRunsTwiceAndTheLastWeightCounts) {
  Search search;
  auto light = scripted("Same", "same", {"https://p.example"});
  light->config_.weight = 0.5;
  auto heavy = scripted("Same", "same", {"https://p.example"});
  heavy->config_.weight = 3.0;
  search.add_engine(light);
  search.add_engine(heavy);
  EXPECT_EQ(search.engines.size(), 2u);
  // Weights are kept by engine name, so the second engine's 3.0 replaced the 0.5, and both answers
  // are scored with it.
  EXPECT_EQ(search.aggregator.weights.at("Same"), 3.0);
  SearchResults out = run(search, SearchQuery("q"));
  EXPECT_EQ(light->calls->started, 1);
  EXPECT_EQ(heavy->calls->started, 1);
  ASSERT_EQ(out.result_count, 1u);
  // The same address from both engines becomes one result, which keeps a first place for each run.
  EXPECT_EQ(out.results[0].positions, (std::vector<uint32_t>{1, 1}));
  // One name: 3.0 * 1 / 1, twice.
  EXPECT_DOUBLE_EQ(out.results[0].score, 6.0);
}

TEST(Search, CancellingTheSearchAbandonsItsEngines) {
  Search search;
  auto slow = scripted("Slow", "slow", {"https://slow.example"});
  slow->delay = milliseconds(60'000);
  search.add_engine(slow);
  auto op = search.search(SearchQuery("q"));
  // The timeout takes over the search and, after 100 ms, gives an empty outcome instead of
  // throwing. The counter shows that the cancellation reached the engine inside.
  auto outcome = runtime::block_on(runtime::timeout(milliseconds(100), std::move(op)));
  EXPECT_FALSE(outcome);
  EXPECT_EQ(slow->calls->abandoned, 1);
}

}  // namespace
}  // namespace uruz::search
