// The hook executor against the scripted EKT hook server on 127.0.0.1.
#include "ekt_hooks/executor/ekt_hook_executor.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ekt/client/ekt_client.hpp"
#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/http/ekt_http_transport.hpp"
#include "log.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/ekt_server.hpp"

namespace uruz {
namespace {

using testing::EktServer;

// The result only describes how to reach the server; the handshake happens in
// EktHookExecutor::connect. The address is read here, so the server has to exist first.
ekt::Transport http_to(const EktServer& server) {
  return ekt::Transport{ekt::Transport::Http{server.endpoint(), std::nullopt}};
}

// EachHookPointBecomesItsEvent spells these values out again as the expected payload, so a change
// here must be made there too. The last field is what arrives as `recent_tools`.
HookEvent pre_tool_use(Json args = {{"command", "ls -la"}}) {
  return HookEvent{PreToolUseEvent{"s1", "bash", std::move(args), "/work", {"read:{} => ok"}}};
}

// Blocks the test's thread until the hook point has its result. For events sent as notifications
// that is not the moment of delivery, so tests wait for the server's side separately.
HookResult fire(HookExecutor& executor, HookEvent event) { return runtime::block_on(executor.fire(std::move(event))); }

// Whether the log shows `text` at `level` within the time a test may wait.
bool logged_eventually(const log::LogCapture& log, log::Level level, const std::string& text) {
  // 1500 rounds of 20 ms give the line about 30 seconds to appear, and the loop ends as soon as it
  // does.
  for (int i = 0; i < 1500 && !log.contains(level, text); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Looks once more, so that a line written during the last sleep still counts.
  return log.contains(level, text);
}

class EktHookExecutorTest : public ::testing::Test {
 protected:
  // Connecting performs the handshake, which is why the first message the server records is not an
  // event.
  std::shared_ptr<EktHookExecutor> connect() { return runtime::block_on(EktHookExecutor::connect(http_to(server))); }
  EktServer server;
};

// Fires one event of each listed kind through a single executor and compares what the server
// received, whole payload by whole payload. A key too many fails a case just as a missing one
// does.
TEST_F(EktHookExecutorTest, EachHookPointBecomesItsEvent) {
  const auto executor = connect();
  log::LogCapture log;
  struct Case {
    HookEvent event;
    const char* event_type;  // null: not sent
    // True when the message must carry an id because the hook point waits for a verdict; false for
    // a notification.
    bool request;
    Json payload;
  };
  // The third value of the result is the exit code. Left out here, it must still reach the server
  // as an explicit null, not as a missing key.
  PostToolUseEvent used{"s1", "bash", {{"command", "ls"}}, {true, "a.txt\n", std::nullopt, 12}};
  // The mapping is not one to one. GenerateStart and PrePrompt both become `pre_prompt`, and
  // PostToolUse and PostResponse both become `post_action`, each with its own payload.
  // GenerateStart's "sys", provider, model and tool list do not appear in what is sent.
  const std::vector<Case> cases = {
      {pre_tool_use(),
       "pre_action",
       true,
       {{"tool", "bash"},
        {"arguments", {{"command", "ls -la"}}},
        {"working_directory", "/work"},
        {"recent_tools", {"read:{} => ok"}}}},
      {HookEvent{used},
       "post_action",
       false,
       {{"tool", "bash"},
        {"arguments", {{"command", "ls"}}},
        {"result", {{"success", true}, {"output", "a.txt\n"}, {"exit_code", nullptr}, {"duration_ms", 12}}}}},
      {HookEvent{GenerateStartEvent{"s1", "hello", "sys", "openai", "gpt-4o", {"bash"}}},
       "pre_prompt",
       true,
       {{"prompt", "hello"}, {"session_id", "s1"}}},
      {HookEvent{GenerateEndEvent{"s1", "hello", "hi", {}, {}, 5}}, nullptr, false, nullptr},
      {HookEvent{SessionStartEvent{"s1", std::nullopt, "openai", "gpt-4o"}},
       "session_start",
       false,
       {{"session_id", "s1"}, {"system_prompt", nullptr}, {"model_provider", "openai"}, {"model_name", "gpt-4o"}}},
      {HookEvent{SessionEndEvent{"s1", 100, 3, 4500}},
       "session_end",
       false,
       {{"session_id", "s1"}, {"duration_ms", 4500}}},
      {HookEvent{SkillLoadEvent{"skill", {"bash"}, std::nullopt, std::nullopt, 1}}, nullptr, false, nullptr},
      {HookEvent{SkillUnloadEvent{"skill", {"bash"}, 9}}, nullptr, false, nullptr},
      {HookEvent{PrePromptEvent{"s1", "hello", "be brief", 4}},
       "pre_prompt",
       true,
       {{"prompt", "hello"}, {"system_prompt", "be brief"}, {"message_count", 4}}},
      {HookEvent{PostResponseEvent{"s1", "done", 2, {10, 5, 15}, 800}},
       "post_action",
       false,
       {{"response_text", "done"},
        {"tool_calls_count", 2},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}},
        {"duration_ms", 800}}},
      {HookEvent{OnErrorEvent{"s1", ErrorType::Timeout, "took too long", {{"tool", "bash"}}}},
       "error",
       false,
       {{"error_type", "Timeout"}, {"error_message", "took too long"}, {"context", {{"tool", "bash"}}}}},
  };
  // Counts only the mapped events, so it is also the number of events the server should hold at
  // that point.
  size_t sent = 0;
  for (const Case& c : cases) {
    const std::string kind(hook_event_type_debug(c.event.event_type()));
    // No verdict is scripted in this test, so requests, notifications and unmapped events must all
    // give the same plain continue.
    EXPECT_EQ(fire(*executor, c.event), HookResult::continue_with()) << kind;
    // An unmapped event leaves only its debug line. `sent` stays as it was, so if one did reach
    // the server, a later count would be too high.
    if (!c.event_type) {
      EXPECT_TRUE(log.contains(log::Level::Debug, "Event " + kind + " not mapped to EKT, allowing")) << kind;
      continue;
    }
    // Notifications go out from their own tasks: wait for each before the next.
    ++sent;
    // Waiting for "at least" lets the wait end on arrival, while the exact comparison after it
    // catches a surplus event. It is an ASSERT because the checks below read the last element.
    const Json events = server.wait_for_events([&](const Json& e) { return e.size() >= sent; });
    ASSERT_EQ(events.size(), sent) << kind;
    EXPECT_EQ(events.back()["event_type"], c.event_type) << kind;
    EXPECT_EQ(events.back()["payload"], c.payload) << kind;
    // The last message belongs to this case because each event is awaited before the next is
    // fired.
    const Json message = server.messages().back()["message"];
    EXPECT_EQ(message.contains("id"), c.request) << kind;
  }
  EXPECT_EQ(server.events().size(), sent);

  // One client's ids in the handshake and every event, none of them the
  // executor's own.
  const Json messages = server.messages();
  // `hello` refers into `messages`, so the list is kept in a local that lives as long as the
  // reference.
  const Json& hello = messages[0]["message"]["params"];
  EXPECT_EQ(messages[0]["message"]["method"], "ekt/handshake");
  for (const Json& event : server.events()) {
    EXPECT_EQ(event["session_id"], hello["session_id"]);
    EXPECT_EQ(event["agent_id"], hello["agent_id"]);
    EXPECT_EQ(event["depth"], 0);
  }
  EXPECT_NE(executor->agent_id(), hello["agent_id"]);
  EXPECT_NE(executor->agent_id(), hello["session_id"]);
  // regex_match has to cover the whole text. The 36 characters are the length of a hyphenated
  // UUID: 32 hex digits and 4 hyphens. The last check then ties the printed id to agent_id().
  EXPECT_TRUE(std::regex_match(executor->debug_text(),
                               std::regex(R"(EktHookExecutor \{ agent_id: "[0-9a-f-]{36}", depth: 0 \})")))
      << executor->debug_text();
  EXPECT_NE(executor->debug_text().find(executor->agent_id()), std::string::npos);
}

// Runs each kind of server answer through the same executor, which also shows that a failed
// exchange does not spoil the ones after it.
TEST_F(EktHookExecutorTest, DecisionsBecomeHookResults) {
  const auto executor = connect();
  struct Case {
    // What the server is told to reply: a decision, a protocol error, or a bare HTTP status with a
    // body.
    Json answer;
    HookResult expected;
    std::string logged;  // a line at debug or warn level, or ""
  };
  // Escalation has no result of its own and becomes a block with its reason. A defer becomes a
  // retry with the server's delay. A modify whose payload is null expects a continue that carries
  // null. The last three answers are failures, including "ALLOW", which is not accepted for
  // "allow"; they all end in a plain continue with a warning.
  const std::vector<Case> cases = {
      {{{"decision", {{"decision", "allow"}}}},
       HookResult::continue_with(),
       "EKT decision: Allow { modified_payload: None, metadata: None }"},
      {{{"decision", {{"decision", "allow"}, {"modified_payload", {{"command", "ls"}}}}}},
       HookResult::continue_with(Json{{"command", "ls"}}),
       ""},
      {{{"decision", {{"decision", "modify"}, {"modified_payload", {{"command", "ls"}}}, {"metadata", {{"k", 1}}}}}},
       HookResult::continue_with(Json{{"command", "ls"}}),
       ""},
      {{{"decision", {{"decision", "modify"}, {"modified_payload", nullptr}}}},
       HookResult::continue_with(Json(nullptr)),
       ""},
      {{{"decision", {{"decision", "block"}, {"reason", "no shell"}}}}, HookResult::block("no shell"), ""},
      {{{"decision", {{"decision", "defer"}, {"retry_after_ms", 5000}}}},
       HookResult::retry(5000),
       "EKT decision: Defer { retry_after_ms: 5000, reason: None }"},
      {{{"decision", {{"decision", "defer"}, {"retry_after_ms", 20}, {"reason", "busy"}}}},
       HookResult::retry(20),
       "EKT defer: busy"},
      {{{"decision", {{"decision", "escalate"}, {"reason", "ask ops"}, {"escalation_target", "ops"}}}},
       HookResult::block("ask ops"),
       ""},
      {{{"error", {{"code", -32000}, {"message", "nope"}}}},
       HookResult::continue_with(),
       "EKT error: Protocol error: Event failed: nope, allowing by default"},
      {{{"decision", {{"decision", "ALLOW"}}}}, HookResult::continue_with(), "EKT error: Serialization error: "},
      {{{"status", 500}, {"body", "boom"}},
       HookResult::continue_with(),
       "EKT error: Transport error: HTTP error: 500 Internal Server Error - boom, allowing by default"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a line logged for an earlier answer cannot satisfy this
    // one.
    log::LogCapture log;
    server.script("pre_action", c.answer);
    EXPECT_EQ(fire(*executor, pre_tool_use()), c.expected) << to_text(c.answer);
    // An empty string means the case makes no claim about this line. The text may be just part of
    // the logged line, as with the serialization error, whose detail is left open.
    if (!c.logged.empty()) {
      // rfind from position 0 tests for a prefix. Failed exchanges are expected at warn level,
      // decisions at debug level.
      const bool warned = c.logged.rfind("EKT error: ", 0) == 0;
      EXPECT_TRUE(log.contains(warned ? log::Level::Warn : log::Level::Debug, c.logged))
          << to_text(c.answer) << " did not log " << c.logged;
    }
    // Only a defer with a reason has a line of its own.
    EXPECT_EQ(log.contains(log::Level::Debug, "EKT defer: "), c.logged == "EKT defer: busy") << to_text(c.answer);
  }
}

TEST_F(EktHookExecutorTest, HookPointsFiredAtOnceGetTheirOwnVerdicts) {
  const auto executor = connect();
  // The match limits the block to "rm". Four of the eight calls hit it, hence `repeat`. The 50 ms
  // delay keeps those verdicts pending while the "ls" calls are answered, so a mix-up between
  // waiting calls would show.
  server.script("pre_action", Json{{"match", {{"arguments", {{"command", "rm"}}}}},
                                   {"repeat", true},
                                   {"delay_ms", 50},
                                   {"decision", {{"decision", "block"}, {"reason", "no rm"}}}});
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and the vector never moves.
  std::vector<HookResult> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Odd indexes ask for "rm" and even ones for "ls"; the check after the joins uses the same
      // rule.
      results[i] = fire(*executor, pre_tool_use(Json{{"command", i % 2 ? "rm" : "ls"}}));
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], i % 2 ? HookResult::block("no rm") : HookResult::continue_with()) << i;
  EXPECT_EQ(server.events().size(), results.size());
}

// A hook point whose wait for the verdict is cancelled ends with the cancellation,
// not with the fail-open allowance of a failed exchange, over every transport.
TEST_F(EktHookExecutorTest, ACancelledWaitIsNoFailedExchange) {
  struct Case {
    const char* name;
    ekt::Transport transport;
  };
  // The addresses are taken once, before the loop resets the server for each case, so they have to
  // stay valid across reset().
  const std::vector<Case> cases = {
      {"http", http_to(server)},
      {"stdio", ekt::Transport{ekt::Transport::Stdio{server.stdio_program(), server.stdio_args()}}},
      {"websocket", ekt::Transport{ekt::Transport::WebSocket{server.ws_endpoint(), std::nullopt}}},
  };
  for (const Case& c : cases) {
    // Clears the previous transport's event. Otherwise the canceller would find the list filled
    // already and cancel before this request had arrived.
    server.reset();
    const auto executor = runtime::block_on(EktHookExecutor::connect(c.transport));
    // The 5000 ms delay holds the verdict back long enough for the cancellation to come first.
    server.script("pre_action", Json{{"delay_ms", 5000}, {"silent", true}});
    log::LogCapture log;
    runtime::CancellationToken cancel;
    // Cancelled once the server holds the request.
    std::thread canceller([&] {
      // Waiting for the event makes sure the cancellation hits a request in flight, not one that
      // has yet to be sent.
      server.wait_for_events([](const Json& e) { return !e.empty(); });
      cancel.cancel();
    });
    // An empty outcome means the token ended the wait; a fail-open result would have come back as
    // a value.
    const auto outcome = runtime::block_on(runtime::until_cancelled(executor->fire(pre_tool_use()), cancel));
    // Joined before the token goes out of scope, since the thread uses it by reference.
    canceller.join();
    EXPECT_FALSE(outcome.has_value()) << c.name;
    const std::vector<std::string> warnings = log.texts(log::Level::Warn);
    // The text after the check is evaluated only when the check fails, so warnings[0] is read only
    // if there is one.
    EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings[0];
  }
}

// Lets every notification through only once the test opens the gate.
class GatedTransport final : public ekt::TransportLayer {
 public:
  GatedTransport(std::string url, runtime::Receiver<int> gate)
      : inner_(std::move(url), std::nullopt), gate_(std::move(gate)) {}
  // Requests bypass the gate; only notifications are held.
  asio::awaitable<ekt::EktResponse> send_request(ekt::EktRequest request) override {
    co_return co_await inner_.send_request(std::move(request));
  }
  asio::awaitable<void> send_notification(ekt::EktNotification notification) override {
    // Suspends until the test sends a number. One number lets one notification through, and its
    // value does not matter.
    co_await gate_.recv();
    co_await inner_.send_notification(std::move(notification));
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  ekt::EktHttpTransport inner_;
  runtime::Receiver<int> gate_;
};

TEST_F(EktHookExecutorTest, NotificationsNeverHoldUpTheHookPoint) {
  // Room for one number, so the try_send below succeeds at once even if nobody is receiving yet.
  auto [open, gate] = runtime::channel<int>(1);
  // The executor is built straight on a client here, without connect(), so no handshake goes out.
  auto client = std::make_shared<ekt::EktClient>(std::make_shared<GatedTransport>(server.endpoint(), std::move(gate)));
  EktHookExecutor executor(client);
  PostToolUseEvent used{"s1", "bash", {{"command", "ls"}}, {false, "", 2, 3}};
  // The gate is still shut. If fire waited for the notification, the test would hang here, because
  // the gate is opened only afterwards.
  EXPECT_EQ(fire(executor, HookEvent{used}), HookResult::continue_with());
  // Shows that the result above came before delivery, not after a quick one.
  EXPECT_TRUE(server.events().empty());
  EXPECT_TRUE(open.try_send(1));
  const Json events = server.wait_for_events([](const Json& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["result"]["exit_code"], 2);
}

TEST(EktHookExecutor, AnUnreachableServerAllows) {
  // Declared outside the block so that it outlives the server it connected to.
  std::shared_ptr<EktHookExecutor> executor;
  {
    // The server must live through the handshake and is gone at the end of the block, which leaves
    // the executor with a dead endpoint.
    EktServer server;
    executor = runtime::block_on(EktHookExecutor::connect(http_to(server)));
  }
  log::LogCapture log;
  PostToolUseEvent used{"s1", "bash", {{"command", "ls"}}, {true, "", 0, 3}};
  EXPECT_EQ(fire(*executor, HookEvent{used}), HookResult::continue_with());
  // The notification fails in a task of its own, possibly after fire has returned, so its warning
  // has to be waited for.
  EXPECT_TRUE(logged_eventually(log, log::Level::Warn,
                                "EKT fire-and-forget error: Transport error: HTTP notification failed: "));
  // A request fails while fire is waiting for it, so its warning is in the log by the time fire
  // returns and needs no wait.
  EXPECT_EQ(fire(*executor, pre_tool_use()), HookResult::continue_with());
  EXPECT_TRUE(log.contains(log::Level::Warn, "EKT error: Transport error: HTTP request failed: "));
  EXPECT_TRUE(log.contains(log::Level::Warn, ", allowing by default"));
}

// Connecting is not fail-open: unlike fire, it passes the error on to the caller as an exception.
TEST(EktHookExecutor, ConnectFailsWithTheClientsError) {
  struct Case {
    // A function, because the HTTP address comes from a server that is created only inside the
    // loop.
    std::function<ekt::Transport(const EktServer&)> transport;
    Json handshake;  // the server's answer to the handshake
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](const EktServer& s) { return http_to(s); },
       {{"error", {{"code", 1}, {"message", "go away"}}}},
       "Protocol error: Handshake failed: go away"},
      {[](const EktServer&) { return ekt::Transport{ekt::Transport::UnixSocket{"/tmp/ekt.sock"}}; }, nullptr,
       "Capability not supported: Unix socket transport not yet implemented"},
  };
  for (const Case& c : cases) {
    EktServer server;
    // Null leaves the handshake unscripted. The Unix socket case uses it, as its error comes from
    // the choice of transport.
    if (!c.handshake.is_null()) server.script("handshake", c.handshake);
    try {
      runtime::block_on(EktHookExecutor::connect(c.transport(server)));
      // Reached only if connect did not throw; without it such a case would pass unnoticed.
      ADD_FAILURE() << "connected despite " << c.expected;
    } catch (const ekt::EktError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

}  // namespace
}  // namespace uruz
