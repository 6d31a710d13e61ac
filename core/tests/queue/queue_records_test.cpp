/*
 * Pins down the time left to an external task and the JSON text of the queue's records. Records
 * are converted to an ordered JSON value and compared as text, which fixes both key names and key
 * order.
 */
#include "queue/queue_records.hpp"

#include <array>

#include <gtest/gtest.h>

#include "queue/session_queue.hpp"

namespace uruz {
namespace {

using namespace std::chrono;

TEST(ExternalTask, RemainingTimeCountsWholeElapsedMilliseconds) {
  // One instant serves both as the base for each creation time and as the query time, so the ages
  // are exact. Elapsed time is cut to whole milliseconds and the result stops at zero: 1500 ms
  // against a 1000 ms timeout gives 0, not a wrapped unsigned value.
  const auto now = runtime::Clock::now();
  struct Case {
    std::optional<runtime::Clock::duration> age;
    uint64_t want;
  };
  for (auto [age, want] : std::array<Case, 5>{{
           {microseconds(999900), 1},  // 999.9 ms count as 999
           {milliseconds(1500), 0},
           {milliseconds(1000), 0},
           {milliseconds(0), 1000},
           {std::nullopt, 1000},  // no creation instant
       }}) {
    ExternalTask task;
    task.timeout_ms = 1000;
    if (age) task.created_at = now - *age;
    EXPECT_EQ(task.remaining_ms(now), want);
  }
}

TEST(ExternalTask, WritesSixKeysAndNotItsCreationInstant) {
  ExternalTask task{"t-1", "q-1", SessionLane::Query, "read", Json{{"path", "a.txt"}}, 5000, runtime::Clock::now()};
  OrderedJson out = task;
  EXPECT_EQ(out.dump(), R"({"task_id":"t-1","session_id":"q-1","lane":"Query","command_type":"read",)"
                        R"("payload":{"path":"a.txt"},"timeout_ms":5000})");
}

TEST(SessionQueueStats, WritesCompactRecordsKeyedByLaneName) {
  SessionQueueStats stats{3, 1, 2, {{"Query", {SessionLane::Query, 3, 1, 4, TaskHandlerMode::Hybrid}}}};
  OrderedJson out = stats;
  EXPECT_EQ(out.dump(), R"({"total_pending":3,"total_active":1,"external_pending":2,"lanes":{"Query":)"
                        R"({"lane":"Query","pending":3,"active":1,"max_concurrency":4,"handler_mode":"Hybrid"}}})");
  EXPECT_EQ(OrderedJson(SessionQueueStats{}).dump(),
            R"({"total_pending":0,"total_active":0,"external_pending":0,"lanes":{}})");
}

TEST(SessionCommand, ThePayloadOfACommandWithNothingToShowIsAnEmptyObject) {
  // Leaves payload() to the base class, which must give an empty object, whereas a default Json()
  // is null.
  struct Quiet final : SessionCommand {
    boost::asio::awaitable<Json> execute() override { co_return Json(); }
    std::string command_type() const override { return "python"; }
  };
  EXPECT_EQ(Quiet().payload(), Json::object());
}

}  // namespace
}  // namespace uruz
