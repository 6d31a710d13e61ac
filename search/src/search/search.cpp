/*
 * Runs one query against many engines and merges what comes back. A search picks its engines under
 * the health lock, asks them concurrently with one common deadline, and turns each answer into an
 * outcome holding either hits or a failure message. Outcomes then update the health records, which
 * decide what later searches select, and the hits go to the aggregator. The lock is held only for
 * selection and recording, never while engines are being awaited.
 */
#include "search/search.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "text/unicode_space.hpp"

namespace uruz::search {

namespace asio = boost::asio;
using runtime::Clock;

namespace {

// What one engine query came to: its hits, or the message of its failure.
struct Outcome {
  std::string name;
  // Empty when the engine failed or timed out; an engine that answered with no hits holds an empty
  // vector and counts as a success.
  std::optional<std::vector<SearchResult>> hits;
  std::string failure;
};

// The engine's own limit of `seconds`, cut to what is left of the search at `deadline`.
Clock::duration limit_for(uint64_t seconds, Clock::time_point deadline) {
  // A deadline already passed leaves zero, not a negative limit.
  const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const auto left_seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
  // Compared as whole seconds first, since a huge configured value could overflow when converted
  // to the clock's unit. With 4.5 seconds left, a limit of 10 exceeds 4 and gives 4.5 seconds; a
  // limit of 4 goes on to the minimum and stays 4.
  if (seconds > left_seconds) return left;
  return std::min<Clock::duration>(std::chrono::seconds(seconds), left);
}

asio::awaitable<Outcome> ask(std::shared_ptr<Engine> engine, std::shared_ptr<const SearchQuery> query,
                             Clock::time_point deadline) {
  Outcome out;
  out.name = engine->name();
  const Clock::duration limit = limit_for(engine->config().timeout, deadline);
  // Only a SearchError becomes an outcome. Any other exception leaves the coroutine and is
  // rethrown by ask_all, which fails the whole search.
  try {
    auto op = engine->search(std::move(query));
    std::optional<std::vector<SearchResult>> hits = co_await runtime::timeout(limit, std::move(op));
    if (!hits) {
      log::warn("Engine {} timed out", out.name);
      out.failure = "timed out";
      co_return out;
    }
    log::debug("Engine {} returned {} results", out.name, hits->size());
    out.hits = std::move(hits);
  } catch (const SearchError& e) {
    log::warn("Engine {} failed: {}", out.name, e.message());
    out.failure = e.message();
  }
  co_return out;
}

}  // namespace

Search::Search(HealthMonitor health) : health_(std::move(health)) {}

void Search::add_engine(std::shared_ptr<Engine> engine) {
  const EngineConfig& config = engine->config();
  // Weights are keyed by engine name, while queries pick engines by shortcut.
  aggregator.weights[config.name] = config.weight;
  engines.push_back(std::move(engine));
}

std::vector<std::shared_ptr<Engine>> Search::select_engines(const SearchQuery& query) const {
  std::vector<std::shared_ptr<Engine>> out;
  // Held over the whole loop, so all engines are judged against the same state of the health
  // records.
  std::lock_guard lock(health_mutex_);
  for (const auto& engine : engines) {
    if (!engine->is_enabled()) continue;
    const std::string name = engine->name();
    if (health_.is_suspended(name)) {
      log::debug("Engine {} is suspended, skipping", name);
      continue;
    }
    bool wanted = false;
    // Shortcuts take precedence: once the query names one, its categories are not looked at.
    if (!query.engines.empty()) {
      const std::string shortcut = engine->shortcut();
      wanted = std::find(query.engines.begin(), query.engines.end(), shortcut) != query.engines.end();
    } else {
      const auto& served = engine->config().categories;
      wanted = std::any_of(query.categories.begin(), query.categories.end(),
                           [&](Category c) { return std::find(served.begin(), served.end(), c) != served.end(); });
    }
    if (wanted) out.push_back(engine);
  }
  return out;
}

namespace {

// Every engine asked at once, interleaved on one strand; the outcomes in the
// engines' order.
asio::awaitable<std::vector<Outcome>> ask_all(std::vector<std::shared_ptr<Engine>> selected,
                                              std::shared_ptr<const SearchQuery> shared, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, ask(selected[0], shared, deadline), asio::deferred));
  // The operations are deferred: none starts until the group is awaited.
  std::vector<Op> ops;
  ops.reserve(selected.size());
  for (const auto& engine : selected)
    ops.push_back(asio::co_spawn(executor, ask(engine, shared, deadline), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // One engine finishing or throwing does not cancel the others.
  auto all = asio::experimental::wait_for_all();
  auto waiting = group.async_wait(all, asio::use_awaitable);
  // `order` tells who finished first and is not needed; `values` follows the order of `ops`, and
  // so that of the engines.
  auto [order, errors, values] = co_await std::move(waiting);
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  // A structured binding is not moved implicitly on return, so without the move every outcome
  // would be copied.
  co_return std::move(values);
}

}  // namespace

asio::awaitable<SearchResults> Search::search(SearchQuery query) const {
  if (engines.empty()) throw SearchError::no_engines();
  // Both checks come before any engine is selected, so a rejected query leaves the health records
  // alone.
  if (text::trim_space(query.query).empty()) throw SearchError::invalid_query("Query cannot be empty");

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = runtime::deadline_after(timeout);
  // Shared among the engine coroutines, so each keeps the query alive for as long as it needs it.
  auto shared = std::make_shared<const SearchQuery>(std::move(query));
  const std::vector<std::shared_ptr<Engine>> selected = select_engines(*shared);
  log::debug("Searching {} engines", selected.size());

  std::vector<Outcome> outcomes;
  // With every engine disabled, suspended or unwanted, the search still succeeds, with nothing to
  // merge and no errors.
  if (!selected.empty()) {
    auto asking = ask_all(selected, shared, deadline);
    outcomes = co_await runtime::on_worker_strand(std::move(asking));
  }

  std::vector<std::pair<std::string, std::vector<SearchResult>>> successes;
  std::vector<EngineFailure> failures;
  for (Outcome& outcome : outcomes) {
    if (outcome.hits) successes.emplace_back(outcome.name, std::move(*outcome.hits));
    else failures.push_back(EngineFailure{outcome.name, std::move(outcome.failure)});
  }
  {
    // Taken only after the wait, since a mutex must not be held across a suspension. Successes go
    // first: if an engine added twice under one name both answers and fails, its count is cleared
    // and then raised to 1.
    std::lock_guard lock(health_mutex_);
    for (const auto& success : successes) health_.record_success(success.first);
    for (const auto& failure : failures) health_.record_failure(failure.engine);
  }

  SearchResults out = aggregator.aggregate(std::move(successes));
  out.errors = std::move(failures);
  // Read after aggregation, so the time covers selection, waiting and merging.
  out.elapsed_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  co_return out;
}

}  // namespace uruz::search
