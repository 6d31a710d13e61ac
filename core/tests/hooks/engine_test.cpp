/*
 * Drives a hook engine with small scripted handlers and checks which hooks run, in what order, and
 * how their answers combine into one result. A hook and its handler are registered separately and
 * meet through a shared id, so either can be present without the other. Firing an event selects
 * the matching hooks, walks them by priority and blocks the test until the result is known. Tests
 * with handlers that wait use a promise, which must be fulfilled before the test ends so that the
 * handler can finish.
 */
#include "hooks/engine.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace uruz {
namespace {

// Lets each test write its handler as a lambda. The engine may call it on another thread, so
// whatever the lambda captures must allow for that.
class FnHandler final : public HookHandler {
 public:
  explicit FnHandler(std::function<HookResponse(const HookEvent&)> fn) : fn_(std::move(fn)) {}
  HookResponse handle(const HookEvent& event) override { return fn_(event); }

 private:
  std::function<HookResponse(const HookEvent&)> fn_;
};

// Without an argument the answer is a plain continue, which leaves an earlier hook's value in
// place; with one it replaces that value.
HookResponse cont(std::optional<Json> modified = std::nullopt) {
  return {HookAction::Continue, std::nullopt, std::nullopt, std::move(modified)};
}

HookEvent pre_tool(std::string tool = "bash") {
  return HookEvent{PreToolUseEvent{"s1", std::move(tool), Json{{"command", "ls"}}, "/w", {}}};
}

HookResult fire(HookEngine& engine, HookEvent event) { return runtime::block_on(engine.fire(std::move(event))); }

// Records the order in which hooks ran and answers with a scripted response.
struct Recorder {
  // Guards `seen`, which handlers fill from threads other than the one that reads it in order().
  std::mutex mutex;
  std::vector<std::string> seen;

  // Registers the hook and its handler under one id. The handler keeps a pointer to this recorder
  // but its own copies of the id and response, so the recorder must outlive every fire that can
  // reach it.
  void add(HookEngine& engine, const std::string& id, int32_t priority, HookResponse response,
           HookEventType type = HookEventType::PreToolUse) {
    HookConfig config;
    config.priority = priority;
    engine.register_hook(Hook(id, type).with_config(config));
    engine.register_handler(id, std::make_shared<FnHandler>([this, id, response](const HookEvent&) {
                              std::lock_guard lock(mutex);
                              seen.push_back(id);
                              return response;
                            }));
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(HookEngineFire, CombinesResultsInPriorityOrder) {
  struct Case {
    const char* name;
    // Listed in registration order, which in the "later value" case is the reverse of the order
    // they should run in.
    std::vector<std::tuple<std::string, int32_t, HookResponse>> hooks;
    std::vector<std::string> want_order;
    HookResult want;
  };
  const Json a{{"v", "a"}}, b{{"v", "b"}};
  // Lower numbers run first, negative ones included. With values a at 10 and b at 100 the result
  // is b, but a plain continue at 100 leaves a. Block, retry and skip end the walk, so the "never"
  // hooks must not be recorded. A block without a reason reads "Blocked", and a skip discards the
  // value gathered before it.
  const std::vector<Case> cases = {
      {"no hooks", {}, {}, HookResult::continue_with()},
      {"later value replaces earlier",
       {{"late", 100, cont(b)}, {"early", 10, cont(a)}},
       {"early", "late"},
       HookResult::continue_with(b)},
      {"plain continue keeps the value",
       {{"early", 10, cont(a)}, {"late", 100, cont()}},
       {"early", "late"},
       HookResult::continue_with(a)},
      {"block stops the walk and drops the value",
       {{"mod", 1, cont(a)},
        {"stop", 5, {HookAction::Block, std::nullopt, std::nullopt, std::nullopt}},
        {"never", 200, cont(b)}},
       {"mod", "stop"},
       HookResult::block("Blocked")},
      {"retry stops the walk",
       {{"again", 1, {HookAction::Retry, std::nullopt, 30, std::nullopt}}, {"never", 2, cont(b)}},
       {"again"},
       HookResult::retry(30)},
      {"skip ends with a plain continue",
       {{"mod", -5, cont(a)},
        {"skip", 0, {HookAction::Skip, std::nullopt, std::nullopt, std::nullopt}},
        {"never", 7, cont(b)}},
       {"mod", "skip"},
       HookResult::continue_with()},
  };
  for (const auto& c : cases) {
    // A new engine and recorder for each case, so no hook or recorded id carries over.
    HookEngine engine;
    Recorder recorder;
    for (const auto& [id, priority, response] : c.hooks) recorder.add(engine, id, priority, response);
    EXPECT_EQ(fire(engine, pre_tool()), c.want) << c.name;
    EXPECT_EQ(recorder.order(), c.want_order) << c.name;
  }
}

TEST(HookEngineFire, EqualPrioritiesRunInRegistrationOrder) {
  HookEngine engine;
  Recorder recorder;
  // Deliberately unsorted, so that an engine ordering ties by id would fail.
  const std::vector<std::string> ids = {"k", "c", "x", "a", "q", "m", "b", "z"};
  for (const auto& id : ids) recorder.add(engine, id, 50, cont());
  // Registered last but with 49 against 50, so priority has to win over registration order.
  recorder.add(engine, "first", 49, cont());
  fire(engine, pre_tool());
  std::vector<std::string> want = {"first"};
  want.insert(want.end(), ids.begin(), ids.end());
  EXPECT_EQ(recorder.order(), want);
}

TEST(HookEngineFire, SelectsOnlyHooksOfTheEventsPointWhoseMatcherAccepts) {
  HookEngine engine;
  Recorder recorder;
  recorder.add(engine, "prompt", 1, cont(Json("prompt")), HookEventType::PrePrompt);
  recorder.add(engine, "bash-only", 2, cont(Json("bash")));
  HookMatcher only_bash;
  only_bash.tool = "bash";
  // Registering the same id again replaces the hook, now with a matcher, while the handler added
  // above stays attached.
  engine.register_hook(Hook("bash-only", HookEventType::PreToolUse).with_matcher(only_bash));
  recorder.add(engine, "no-handler-left", 3, cont(Json("gone")));
  // Leaves the hook without a handler. It is still selected but has nothing to run, so its "gone"
  // value must not appear.
  engine.unregister_handler("no-handler-left");
  engine.register_hook(Hook("handler-never-registered", HookEventType::PreToolUse));

  EXPECT_EQ(fire(engine, pre_tool("read")), HookResult::continue_with());
  EXPECT_EQ(fire(engine, pre_tool("bash")), HookResult::continue_with(Json("bash")));
  // Two events were fired, but only the second passed the matcher, hence a single entry.
  EXPECT_EQ(recorder.order(), std::vector<std::string>{"bash-only"});
  // Selection ignores whether a handler exists: for "bash" it finds the matched hook and the two
  // without handlers, for "read" only those two.
  EXPECT_EQ(engine.matching_hooks(pre_tool("bash")).size(), 3u);
  EXPECT_EQ(engine.matching_hooks(pre_tool("read")).size(), 2u);
}

TEST(HookEngineFire, LateOrFailingHandlerCountsAsPlainContinue) {
  HookEngine engine;
  // Holds the slow handler until the end of the test, so it is certain to exceed its 50 ms however
  // fast the machine is.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HookConfig quick;
  quick.timeout_ms = 50;
  quick.priority = 1;
  engine.register_hook(Hook("slow", HookEventType::PreToolUse).with_config(quick));
  engine.register_handler("slow", std::make_shared<FnHandler>([released](const HookEvent&) {
                            released.wait();
                            // If the late answer were honoured, the walk would end in a block and
                            // the third hook would never run.
                            return HookResponse{HookAction::Block, "late", std::nullopt, std::nullopt};
                          }));
  HookConfig second;
  second.priority = 2;
  engine.register_hook(Hook("throws", HookEventType::PreToolUse).with_config(second));
  // The return type is written out because the body only throws; a deduced void would not fit the
  // handler's signature.
  engine.register_handler("throws", std::make_shared<FnHandler>([](const HookEvent&) -> HookResponse {
                            throw std::runtime_error("handler broke");
                          }));
  HookConfig third;
  third.priority = 3;
  engine.register_hook(Hook("last", HookEventType::PreToolUse).with_config(third));
  engine.register_handler("last", std::make_shared<FnHandler>([](const HookEvent&) { return cont(Json(7)); }));

  // The 7 comes from the third hook, so neither the timeout nor the exception stopped the walk.
  EXPECT_EQ(fire(engine, pre_tool()), HookResult::continue_with(Json(7)));
  // Lets the slow handler return; without it, its thread would wait forever.
  release.set_value();
}

TEST(HookEngineFire, DetachedHandlerDoesNotDelayFire) {
  HookEngine engine;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared because a promise cannot be copied, while a lambda stored in std::function must be
  // copyable.
  auto ran = std::make_shared<std::promise<HookEventType>>();
  auto ran_future = ran->get_future();
  HookConfig detached;
  detached.async_execution = true;
  engine.register_hook(Hook("bg", HookEventType::PostResponse).with_config(detached));
  engine.register_handler("bg", std::make_shared<FnHandler>([released, ran](const HookEvent& event) {
                            released.wait();
                            ran->set_value(event.event_type());
                            return HookResponse{HookAction::Block, "ignored", std::nullopt, std::nullopt};
                          }));

  HookEvent event{PostResponseEvent{"s1", "done", 0, {}, 0}};
  // The handler is still waiting at this point, so the result cannot depend on it, and its later
  // Block is ignored.
  EXPECT_EQ(fire(engine, event), HookResult::continue_with());
  release.set_value();
  // Shows that the detached handler did run; the limit turns a lost one into a failure, not a
  // hang.
  ASSERT_EQ(ran_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ran_future.get(), HookEventType::PostResponse);
}

TEST(HookEngineFire, HandlersRunOffTheWorkersWithoutEngineLocksHeld) {
  auto engine = std::make_shared<HookEngine>();
  // Starts as true so that the check below also fails if the handler never ran.
  bool on_worker = true;
  size_t count_inside = 0;
  engine->register_hook(Hook("self", HookEventType::PreToolUse));
  // A weak pointer, because the engine owns the handler and a strong one would keep both alive in
  // a cycle.
  engine->register_handler("self", std::make_shared<FnHandler>([&, weak = std::weak_ptr(engine)](const HookEvent&) {
                             on_worker = runtime::Runtime::on_worker_thread();
                             auto e = weak.lock();
                             // Both maps are written from inside the handler.
                             e->register_hook(Hook("added", HookEventType::PreToolUse));
                             // The handler removes its own registration while running, so the
                             // engine must keep it alive until the call returns.
                             e->unregister_handler("self");
                             count_inside = e->hook_count();
                             return cont(Json("ok"));
                           }));
  EXPECT_EQ(fire(*engine, pre_tool()), HookResult::continue_with(Json("ok")));
  EXPECT_FALSE(on_worker);
  // "self" and "added": removing a handler does not remove its hook.
  EXPECT_EQ(count_inside, 2u);
  // Both hooks are still registered but neither has a handler now, so the event passes as a plain
  // continue.
  EXPECT_EQ(fire(*engine, pre_tool()), HookResult::continue_with());
}

TEST(HookEngine, RegistersReplacesAndRemovesHooks) {
  HookEngine engine;
  EXPECT_EQ(engine.debug_text(), "HookEngine { hooks_count: 0, handlers_count: 0, has_event_channel: false }");
  engine.register_handler("h", std::make_shared<FnHandler>([](const HookEvent&) { return cont(); }));
  engine.register_hook(Hook("h", HookEventType::OnError));
  // The second registration replaces the first, so the count stays at 1 and the removed hook is
  // the PrePrompt one.
  engine.register_hook(Hook("h", HookEventType::PrePrompt));
  EXPECT_EQ(engine.hook_count(), 1u);
  auto removed = engine.unregister("h");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->event_type, HookEventType::PrePrompt);
  EXPECT_FALSE(engine.unregister("h").has_value());
  // Removing a hook leaves its handler registered.
  EXPECT_EQ(engine.debug_text(), "HookEngine { hooks_count: 0, handlers_count: 1, has_event_channel: false }");
}

// A handler whose destructor checks, from another thread, that the engine's maps
// can be read: a handler released under the engine's lock would find them locked.
class ProbeOnRelease final : public HookHandler {
 public:
  ProbeOnRelease(HookEngine& engine, std::vector<bool>& free_on_release) : engine_(engine), free_(free_on_release) {}
  ~ProbeOnRelease() override {
    // The probe needs a thread of its own: the one running this destructor may be the one that
    // holds the lock.
    auto probe = std::async(std::launch::async, [this] { return engine_.debug_text(); });
    free_.push_back(probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  }
  HookResponse handle(const HookEvent&) override { return cont(); }

 private:
  HookEngine& engine_;
  std::vector<bool>& free_;
};

TEST(HookEngine, ReleasesReplacedAndRemovedHandlersOutsideItsLock) {
  // Declared before the engine so that it outlives any handler the engine still holds, as their
  // destructors write to it.
  std::vector<bool> free_on_release;
  HookEngine engine;
  engine.register_handler("h", std::make_shared<ProbeOnRelease>(engine, free_on_release));
  // Replacing releases the first handler and the removal below releases the second. The second
  // removal finds nothing, so exactly two results are recorded.
  engine.register_handler("h", std::make_shared<ProbeOnRelease>(engine, free_on_release));
  engine.unregister_handler("h");
  engine.unregister_handler("h");
  EXPECT_EQ(free_on_release, (std::vector<bool>{true, true}));
}

TEST(HookEngine, ObserverChannelReceivesEveryFiredEvent) {
  HookEngine engine;
  auto [tx, rx] = runtime::channel<HookEvent>(4);
  engine.set_event_channel(tx);
  EXPECT_EQ(engine.debug_text(), "HookEngine { hooks_count: 0, handlers_count: 0, has_event_channel: true }");
  // No hook is registered, so the observer gets the event even when there is nothing to run.
  fire(engine, pre_tool("grep"));
  // Does not wait, so the event must be in the channel by the time fire returns.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got->tool_name(), "grep");
  // With the receiver closed the event cannot be delivered, and that must not change the result of
  // fire.
  rx.close();
  EXPECT_EQ(fire(engine, pre_tool()), HookResult::continue_with());
}

}  // namespace
}  // namespace uruz
