#include "session_lane_queue/session_lane_queue.hpp"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "lane/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {
namespace {

using namespace std::chrono;
using runtime::block_on;

// A session command whose runs call `body` with the run's number (0 first).
class FnSessionCommand final : public SessionCommand {
 public:
  using Body = std::function<asio::awaitable<Json>(int run)>;
  FnSessionCommand(Body body, std::shared_ptr<std::atomic<int>> runs, std::string type = "job",
                   Json payload = Json::object())
      : body_(std::move(body)), runs_(std::move(runs)), type_(std::move(type)), payload_(std::move(payload)) {}
  asio::awaitable<Json> execute() override { co_return co_await body_(runs_->fetch_add(1)); }
  std::string command_type() const override { return type_; }
  Json payload() const override { return payload_; }

 private:
  Body body_;
  std::shared_ptr<std::atomic<int>> runs_;
  std::string type_;
  Json payload_;
};

std::unique_ptr<SessionCommand> returning(Json value, std::shared_ptr<std::atomic<int>> runs = nullptr) {
  if (!runs) runs = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<FnSessionCommand>([value](int) -> asio::awaitable<Json> { co_return value; }, runs);
}

std::unique_ptr<SessionCommand> failing(std::string text, std::shared_ptr<std::atomic<int>> runs) {
  return std::make_unique<FnSessionCommand>(
      [text](int) -> asio::awaitable<Json> {
        throw Error(text);
        co_return Json();
      },
      runs);
}

struct Fixture {
  explicit Fixture(SessionQueueConfig config = {}, bool started = true) {
    auto [tx, rx] = runtime::broadcast<AgentEvent>(256);
    events = std::move(rx);
    queue = block_on(EngineSessionLaneQueue::create("s1", std::move(config), tx));
    if (started) queue->start();
  }
  std::shared_ptr<EngineSessionLaneQueue> queue;
  runtime::BroadcastReceiver<AgentEvent> events;

  QueueOutcome outcome(QueueReceiver& receiver, milliseconds limit = seconds(10)) {
    auto value = block_on(runtime::timeout(limit, receiver.recv()));
    if (!value || !*value) {
      ADD_FAILURE() << "no outcome";
      return {};
    }
    return std::move(**value);
  }
  // The next event, waited for up to `limit`.
  std::optional<AgentEvent> next_event(milliseconds limit = seconds(10)) {
    auto item = block_on(runtime::timeout(limit, events.recv()));
    if (!item || !item->is_value()) return std::nullopt;
    return std::move(*item->value);
  }
};

template <class E>
E expect_event(Fixture& f) {
  auto event = f.next_event();
  if (!event || !std::holds_alternative<E>(event->payload)) {
    ADD_FAILURE() << "expected " << E::kType << ", got "
                  << (event ? std::string(event->type()) : std::string("nothing"));
    return {};
  }
  return std::get<E>(event->payload);
}

TEST(SessionLaneDefinitions, FourLanesByPriorityWithTheRateLimitAndBoostOnPromptOnly) {
  SessionQueueConfig configured = session_queue_config_from_json(parse_json(R"({"enableDlq": false})"));
  struct Case {
    const char* name;
    SessionQueueConfig config;
    std::array<size_t, 4> max;
  };
  for (const Case& c : {Case{"member defaults", SessionQueueConfig{}, {2, 4, 2, 1}},
                        Case{"configured section", configured, {4, 12, 4, 2}}}) {
    SCOPED_TRACE(c.name);
    auto lanes = session_lane_definitions(c.config);
    ASSERT_EQ(lanes.size(), 4u);
    const std::array<const char*, 4> ids = {"control", "query", "skill", "prompt"};
    const std::array<uint8_t, 4> priorities = {1, 2, 4, 5};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(lanes[i].id, ids[i]);
      EXPECT_EQ(lanes[i].priority, priorities[i]);
      EXPECT_EQ(lanes[i].config.min_concurrency, 1u);
      EXPECT_EQ(lanes[i].config.max_concurrency, c.max[i]);
      EXPECT_EQ(lanes[i].config.rate_limit.has_value(), i == 3);
      EXPECT_EQ(lanes[i].config.priority_boost.has_value(), i == 3);
      EXPECT_FALSE(lanes[i].config.timeout);
      EXPECT_FALSE(lanes[i].config.pressure_threshold);
      EXPECT_EQ(session_lane_from_engine_id(ids[i]), lanes[i].lane);
    }
    EXPECT_EQ(lanes[3].config.rate_limit->max_operations, 60u);
    EXPECT_EQ(lanes[3].config.rate_limit->period, seconds(60));
    EXPECT_EQ(lanes[3].config.priority_boost->deadline, seconds(300));
  }
  EXPECT_FALSE(session_lane_from_engine_id("Execute"));
}

TEST(SessionLaneDefinitions, RetriesStayThreeAndOnlyTheDefaultTimeOutLimitsAttempts) {
  SessionQueueConfig config;
  config.retry_policy = RetryPolicyConfig{"exponential", 10, 5, std::nullopt};
  config.default_timeout_ms = 1500;
  config.lane_timeouts[SessionLane::Query] = 10;
  for (const auto& lane : session_lane_definitions(config)) {
    EXPECT_EQ(lane.config.retry_policy.max_retries, 3u);
    EXPECT_EQ(lane.config.retry_policy.initial_delay, milliseconds(100));
    EXPECT_EQ(lane.config.retry_policy.max_delay, seconds(30));
    EXPECT_EQ(lane.config.retry_policy.multiplier, 2.0);
    EXPECT_EQ(lane.config.timeout, milliseconds(1500));
  }
}

TEST(SessionLaneQueue, DeadLetterQueueOnlyWhenEnabled) {
  struct Case {
    bool enable;
    std::optional<size_t> size;
    std::optional<size_t> bound;
  };
  for (const Case& c : {Case{true, std::nullopt, 1000}, Case{true, 5, 5}, Case{false, 5, std::nullopt}}) {
    SessionQueueConfig config;
    config.enable_dlq = c.enable;
    config.dlq_max_size = c.size;
    Fixture f(config);
    const auto& dlq = f.queue->manager()->queue()->dead_letters();
    ASSERT_EQ(dlq != nullptr, c.bound.has_value());
    if (dlq) EXPECT_EQ(dlq->max_size(), *c.bound);
    EXPECT_TRUE(block_on(f.queue->dead_letters()).empty());
  }
}

TEST(SessionLaneQueue, HandlersStatsAndMetricsOfAnIdleQueue) {
  SessionQueueConfig config;
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 5000};
  Fixture f(config);
  EXPECT_EQ(f.queue->get_lane_handler(SessionLane::Query), (LaneHandlerConfig{TaskHandlerMode::External, 5000}));
  for (auto lane : {SessionLane::Control, SessionLane::Execute, SessionLane::Generate})
    EXPECT_EQ(f.queue->get_lane_handler(lane), (LaneHandlerConfig{TaskHandlerMode::Internal, 60000}));

  OrderedJson stats;
  to_json(stats, block_on(f.queue->stats()));
  EXPECT_EQ(stats.dump(),
            R"({"total_pending":0,"total_active":0,"external_pending":0,"lanes":{)"
            R"("Control":{"lane":"Control","pending":0,"active":0,"max_concurrency":2,"handler_mode":"Internal"},)"
            R"("Execute":{"lane":"Execute","pending":0,"active":0,"max_concurrency":2,"handler_mode":"Internal"},)"
            R"("Generate":{"lane":"Generate","pending":0,"active":0,"max_concurrency":1,"handler_mode":"Internal"},)"
            R"("Query":{"lane":"Query","pending":0,"active":0,"max_concurrency":4,"handler_mode":"External"}}})");

  EXPECT_FALSE(block_on(f.queue->metrics_snapshot()));
  config.enable_metrics = true;
  Fixture with_metrics(config);
  auto snapshot = block_on(with_metrics.queue->metrics_snapshot());
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->counters.empty());
  EXPECT_TRUE(snapshot->histograms.empty());
}

TEST(SessionLaneQueue, CommandIdsCountEverySubmissionButAnEmptyBatch) {
  Fixture f;
  block_on(f.queue->set_lane_handler(SessionLane::Control, {TaskHandlerMode::Hybrid, 1000}));
  std::vector<QueueReceiver> receivers;
  receivers.push_back(block_on(f.queue->submit(SessionLane::Control, returning(1))));
  receivers.push_back(block_on(f.queue->submit(SessionLane::Control, returning(2))));
  std::vector<std::unique_ptr<SessionCommand>> batch;
  for (int i = 3; i <= 5; ++i) batch.push_back(returning(i));
  for (auto& r : block_on(f.queue->submit_batch(SessionLane::Control, std::move(batch))))
    receivers.push_back(std::move(r));
  EXPECT_TRUE(block_on(f.queue->submit_batch(SessionLane::Control, {})).empty());
  receivers.push_back(block_on(f.queue->submit(SessionLane::Control, returning(6))));
  std::set<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto event = f.next_event();
    ASSERT_TRUE(event);
    if (auto* pending = std::get_if<ExternalTaskPendingEvent>(&event->payload)) ids.insert(pending->task_id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"s1-1", "s1-2", "s1-3", "s1-4", "s1-5", "s1-6"}));
  for (size_t i = 0; i < receivers.size(); ++i) EXPECT_EQ(f.outcome(receivers[i]).value, Json(i + 1));
}

TEST(SessionLaneQueue, AnExternalTaskIsAnsweredByTheHostFromAnotherThread) {
  SessionQueueConfig config;
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 30000};
  Fixture f(config);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto receiver = block_on(f.queue->submit(
      SessionLane::Query,
      std::make_unique<FnSessionCommand>([](int) -> asio::awaitable<Json> { co_return Json("ran inside"); }, runs,
                                         "lookup", Json{{"q", "x"}})));
  auto pending = expect_event<ExternalTaskPendingEvent>(f);
  EXPECT_EQ(pending.task_id, "s1-1");
  EXPECT_EQ(pending.session_id, "s1");
  EXPECT_EQ(pending.lane, SessionLane::Query);
  EXPECT_EQ(pending.command_type, "lookup");
  EXPECT_EQ(pending.payload, (Json{{"q", "x"}}));
  EXPECT_EQ(pending.timeout_ms, 30000u);
  auto listed = block_on(f.queue->pending_external_tasks());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].task_id, "s1-1");
  EXPECT_EQ(block_on(f.queue->stats()).external_pending, 1u);

  std::vector<bool> answers;
  std::thread host([&] {
    for (int i = 0; i < 2; ++i)
      answers.push_back(block_on(f.queue->complete_external_task("s1-1", {true, Json{{"answer", 42}}, {}})));
  });
  host.join();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  auto completed = expect_event<ExternalTaskCompletedEvent>(f);
  EXPECT_EQ(completed.task_id, "s1-1");
  EXPECT_EQ(completed.session_id, "s1");
  EXPECT_TRUE(completed.success);
  auto outcome = f.outcome(receiver);
  EXPECT_EQ(outcome.value, (Json{{"answer", 42}}));
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(runs->load(), 0);
  EXPECT_TRUE(block_on(f.queue->pending_external_tasks()).empty());
}

TEST(SessionLaneQueue, FailedExternalAttemptsAreAnnouncedAgainUnderTheSameId) {
  SessionQueueConfig config;
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 0};
  config.lane_handlers[SessionLane::Control] = {TaskHandlerMode::External, 30000};
  config.enable_dlq = true;
  Fixture f(config);

  // A time-out of 0: every attempt times out at once and is retried three times.
  auto timed_out = block_on(f.queue->submit(SessionLane::Query, returning(1)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expect_event<ExternalTaskPendingEvent>(f).task_id, "s1-1");
  EXPECT_EQ(f.outcome(timed_out).error, "Command timed out after 0ns");
  EXPECT_TRUE(block_on(f.queue->pending_external_tasks()).empty());
  auto letters = block_on(f.queue->dead_letters());
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].attempts, 4u);

  // A host failure without text, then a success on the retry.
  auto answered = block_on(f.queue->submit(SessionLane::Control, returning(1)));
  EXPECT_EQ(expect_event<ExternalTaskPendingEvent>(f).task_id, "s1-2");
  EXPECT_TRUE(block_on(f.queue->complete_external_task("s1-2", {false, Json(), std::nullopt})));
  EXPECT_FALSE(expect_event<ExternalTaskCompletedEvent>(f).success);
  EXPECT_EQ(expect_event<ExternalTaskPendingEvent>(f).task_id, "s1-2");
  EXPECT_TRUE(block_on(f.queue->complete_external_task("s1-2", {true, Json("second"), std::nullopt})));
  EXPECT_EQ(f.outcome(answered).value, Json("second"));
}

TEST(SessionLaneQueue, AllFailedExternalAttemptsReportTheHostsDefaultText) {
  SessionQueueConfig config;
  config.lane_handlers[SessionLane::Control] = {TaskHandlerMode::External, 30000};
  Fixture f(config);
  auto receiver = block_on(f.queue->submit(SessionLane::Control, returning(1)));
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(expect_event<ExternalTaskPendingEvent>(f).task_id, "s1-1");
    ASSERT_TRUE(block_on(f.queue->complete_external_task("s1-1", {false, Json(), std::nullopt})));
    expect_event<ExternalTaskCompletedEvent>(f);
  }
  EXPECT_EQ(f.outcome(receiver).error, "Command execution error: External task failed");
}

TEST(SessionLaneQueue, ATaskAbandonedByTheLanesTimeOutLeavesTheTable) {
  SessionQueueConfig config;
  config.default_timeout_ms = 50;
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 60000};
  Fixture f(config);
  auto receiver = block_on(f.queue->submit(SessionLane::Query, returning(1)));
  EXPECT_EQ(f.outcome(receiver).error, "Command timed out after 50ms");
  // Nobody waits for the answer any more: the task is not listed, not counted and
  // a completion is refused without an event.
  EXPECT_TRUE(block_on(f.queue->pending_external_tasks()).empty());
  EXPECT_EQ(block_on(f.queue->stats()).external_pending, 0u);
  while (auto item = f.events.try_recv()) ASSERT_TRUE(item->is_value());
  EXPECT_FALSE(block_on(f.queue->complete_external_task("s1-1", {true, Json(1), std::nullopt})));
  EXPECT_FALSE(f.events.try_recv());
}

TEST(SessionLaneQueue, ACancelledToolCallHandedToTheHostLeavesItsListAndIsNotParkedAgain) {
  // "read" goes to the Query lane, whose failures are retried.
  for (uint64_t timeout_ms : {uint64_t{30000}, uint64_t{1} << 62}) {
    SCOPED_TRACE(timeout_ms);
    SessionQueueConfig config;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, timeout_ms};
    Fixture f(config);
    auto runs = std::make_shared<std::atomic<int>>(0);
    runtime::CancellationToken cancel;
    auto receiver = block_on(f.queue->submit_by_tool("read", returning(1, runs), cancel));
    const std::string task_id = expect_event<ExternalTaskPendingEvent>(f).task_id;
    ASSERT_EQ(block_on(f.queue->pending_external_tasks()).size(), 1u);
    cancel.cancel();
    auto outcome = f.outcome(receiver);
    EXPECT_EQ(outcome.error, "Command cancelled");
    EXPECT_FALSE(outcome.value);
    EXPECT_TRUE(block_on(f.queue->pending_external_tasks()).empty());
    EXPECT_EQ(block_on(f.queue->stats()).external_pending, 0u);
    EXPECT_FALSE(block_on(f.queue->complete_external_task(task_id, {true, Json(1), std::nullopt})));
    EXPECT_EQ(runs->load(), 0);
  }
}

TEST(SessionLaneQueue, AHybridCommandRunsAndAnnouncesItsStartAndEnd) {
  SessionQueueConfig config;
  config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::Hybrid, 700};
  Fixture f(config);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto receiver = block_on(f.queue->submit(SessionLane::Execute, failing("boom", runs)));
  for (int i = 0; i < 4; ++i) {
    auto pending = expect_event<ExternalTaskPendingEvent>(f);
    EXPECT_EQ(pending.task_id, "s1-1");
    EXPECT_EQ(pending.timeout_ms, 700u);
    EXPECT_FALSE(expect_event<ExternalTaskCompletedEvent>(f).success);
  }
  EXPECT_EQ(f.outcome(receiver).error, "Command execution error: boom");
  EXPECT_EQ(runs->load(), 4);
  EXPECT_TRUE(block_on(f.queue->pending_external_tasks()).empty());
}

TEST(SessionLaneQueue, AHandlerChangeAffectsOnlyLaterSubmissions) {
  Fixture f({}, false);
  auto before = block_on(f.queue->submit(SessionLane::Query, returning("inside")));
  block_on(f.queue->set_lane_handler(SessionLane::Query, {TaskHandlerMode::External, 30000}));
  auto after = block_on(f.queue->submit(SessionLane::Query, returning("inside")));
  f.queue->start();
  EXPECT_EQ(f.outcome(before).value, Json("inside"));
  EXPECT_EQ(expect_event<ExternalTaskPendingEvent>(f).task_id, "s1-2");
  EXPECT_TRUE(block_on(f.queue->complete_external_task("s1-2", {true, Json("host"), std::nullopt})));
  EXPECT_EQ(f.outcome(after).value, Json("host"));
}

TEST(SessionLaneQueue, ToolCallsOnTheExecuteLaneRunOnce) {
  struct Case {
    const char* road;
    std::function<QueueReceiver(EngineSessionLaneQueue&, std::unique_ptr<SessionCommand>)> submit;
    int runs;
  };
  const std::vector<Case> cases = {
      {"bash tool", [](auto& q, auto c) { return block_on(q.submit_by_tool("bash", std::move(c), {})); }, 1},
      {"read tool", [](auto& q, auto c) { return block_on(q.submit_by_tool("read", std::move(c), {})); }, 4},
      {"host work on Execute", [](auto& q, auto c) { return block_on(q.submit(SessionLane::Execute, std::move(c))); },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    Fixture f;
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto receiver = c.submit(*f.queue, failing("no", runs));
    auto outcome = f.outcome(receiver);
    EXPECT_EQ(outcome.error, "Command execution error: no");
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(runs->load(), c.runs);
  }
}

}  // namespace
}  // namespace uruz
