/*
 * Follows single tool calls through the loop, from the arguments the model wrote to the result
 * text it reads next. Most tests script one turn with tool calls and one closing answer, then look
 * up the result by call id and count the events. Covered are malformed arguments, refusals,
 * confirmation and its timeout, streamed and masked output, the external queue, parallel writes
 * and calls nested in a batch. A refusal or tool error normally becomes an error result and the
 * run goes on; cancellation and repeated malformed arguments end it.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/loop.hpp"
#include "log.hpp"
#include "loop_fakes.hpp"
#include "security/default_provider.hpp"

namespace uruz::testing {
namespace {

using namespace std::chrono_literals;

// The text of the tool result answering `id` in the run's messages.
std::string result_text(const std::vector<Message>& messages, const std::string& id, bool* is_error = nullptr) {
  // The first result with this id wins. Without one the answer is "(none)" and is_error keeps the
  // value the caller gave it; content that is not plain text gives "(parts)".
  for (const auto& m : messages)
    for (const auto& b : m.content)
      if (const auto* r = b.as<ContentBlock::ToolResult>(); r && r->tool_use_id == id) {
        // An unset flag is read as no error.
        if (is_error) *is_error = r->is_error.value_or(false);
        if (const auto* t = std::get_if<std::string>(&r->content.value)) return *t;
        return "(parts)";
      }
  return "(none)";
}

// The "__parse_error" key marks arguments that could not be parsed. With one retry allowed, the
// first bad call brings the count to 1 and the second to 2, which is over the limit. Both calls
// still get a result and a tool_end before the run fails, so no call in the history is left
// unanswered.
TEST(ToolGate, MalformedArgumentsAreAnsweredThenEndTheRun) {
  Json bad = {{"__parse_error", "expected value at line 1"}};
  LoopFixture f({Step{"", {call("m1", "echo", bad), call("m2", "echo", bad)}}, Step{"unused"}});
  f.config.max_parse_retries = 1;
  auto out = f.run("x");
  EXPECT_EQ(out.error, "LLM produced malformed tool arguments 2 time(s) in a row (max_parse_retries=1); giving up");
  EXPECT_EQ(result_text(out.error_messages, "m1"), "Error: expected value at line 1");
  EXPECT_EQ(out.count("tool_end"), 2u);
  EXPECT_EQ(out.events.back().type(), "error");

  // A well-formed call in between resets the count.
  LoopFixture g(
      {Step{"", {call("a", "echo", bad), call("b", "echo", {{"text", "ok"}}), call("c", "echo", bad)}}, Step{"done"}});
  g.config.max_parse_retries = 1;
  auto fine = g.run("x");
  ASSERT_TRUE(fine.result) << fine.error;
  EXPECT_EQ(fine.result->tool_calls_count, 3u);
}

// Each refusal reaches the model as an error result and the run goes on to the second Step. The
// texts are compared in full because the model acts on them, such as the advice not to retry after
// a user's rejection. A block by the hook differs from the others in that no tool_end is reported.
TEST(ToolGate, RefusalsCarryTheirFixedTexts) {
  struct Case {
    std::string name;
    std::function<void(LoopFixture&)> setup;
    std::string text;
    bool tool_end;  // whether the refusal reports tool_end
  };
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->block_tool = "echo";
  // In the "closed" case the manager has no answer at all, which the loop reports as a closed
  // channel, not as a rejection or a timeout.
  const Case cases[] = {
      {"deny",
       [](LoopFixture& f) { f.config.permission_checker = std::make_shared<FixedChecker>(PermissionDecision::Deny); },
       "Permission denied: Tool 'echo' is blocked by permission policy.", true},
      {"no manager", [](LoopFixture& f) { f.config.permission_checker = nullptr; },
       "Tool 'echo' requires confirmation but no HITL confirmation manager is configured. Configure a confirmation "
       "policy to enable tool execution.",
       true},
      {"hook", [hooks](LoopFixture& f) { f.config.hook_executor = hooks; }, "Tool 'echo' blocked by hook: not today",
       false},
      {"rejected",
       [](LoopFixture& f) {
         f.config.permission_checker = std::make_shared<FixedChecker>(PermissionDecision::Ask);
         f.config.confirmation_manager = std::make_shared<ScriptedConfirmations>(
             ConfirmationResponse{false, std::nullopt}, 5000, TimeoutAction::Reject);
       },
       "Tool 'echo' execution was REJECTED by the user. Reason: No reason provided. DO NOT retry this tool call unless "
       "the user explicitly asks you to.",
       true},
      {"closed",
       [](LoopFixture& f) {
         f.config.permission_checker = std::make_shared<FixedChecker>(PermissionDecision::Ask);
         f.config.confirmation_manager =
             std::make_shared<ScriptedConfirmations>(std::nullopt, 5000, TimeoutAction::Reject);
       },
       "Tool 'echo' confirmation failed: confirmation channel closed", true},
  };
  for (const auto& c : cases) {
    LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}})}}, Step{"done"}});
    c.setup(f);
    auto out = f.run("x");
    ASSERT_TRUE(out.result) << c.name << ": " << out.error;
    bool is_error = false;
    EXPECT_EQ(result_text(out.result->messages, "t1", &is_error), c.text) << c.name;
    EXPECT_TRUE(is_error) << c.name;
    EXPECT_EQ(out.count("tool_end"), c.tool_end ? 1u : 0u) << c.name;
  }
}

// The same silence is tried with both policies. Reject turns it into a refusal that tells the
// model not to retry, while AutoApprove lets the tool run and gives its normal "echo:a".
TEST(ToolGate, ConfirmationTimeoutRejectsOrApproves) {
  for (auto action : {TimeoutAction::Reject, TimeoutAction::AutoApprove}) {
    LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}})}}, Step{"done"}});
    f.config.permission_checker = std::make_shared<FixedChecker>(PermissionDecision::Ask);
    auto manager = std::make_shared<ScriptedConfirmations>(std::nullopt, 100, action);
    // Keeps the question open until the 100 ms are over. Without it the missing answer would count
    // as a closed channel and the timeout would not be reached.
    manager->answer_never = true;
    f.config.confirmation_manager = manager;
    auto out = f.run("x");
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(manager->timeouts_checked, 1);
    ASSERT_EQ(out.count("confirmation_required"), 1u);
    for (const auto& e : out.events) {
      if (auto* required = std::get_if<ConfirmationRequiredEvent>(&e.payload)) {
        EXPECT_EQ(required->timeout_ms, 100u);
      }
      if (auto* timed_out = std::get_if<ConfirmationTimeoutEvent>(&e.payload)) {
        EXPECT_EQ(timed_out->action_taken, action == TimeoutAction::Reject ? "rejected" : "auto_approved");
      }
    }
    std::string text = result_text(out.result->messages, "t1");
    if (action == TimeoutAction::Reject) {
      EXPECT_EQ(text,
                "Tool 'echo' execution was REJECTED: user confirmation timed out after 100ms. DO NOT retry this tool "
                "call \xE2\x80\x94 the user did not approve it. Inform the user that the operation requires their "
                "approval and ask them to try again.");
    } else {
      EXPECT_EQ(text, "echo:a");
    }
  }
}

// There is no checker, so the decision falls to the manager, and it says that this call needs no
// confirmation. The tool runs at once and the user is not asked.
TEST(ToolGate, ConfirmationNotRequiredRunsWithoutEvents) {
  LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}})}}, Step{"done"}});
  f.config.permission_checker = nullptr;
  f.config.confirmation_manager =
      std::make_shared<ScriptedConfirmations>(std::nullopt, 100, TimeoutAction::Reject, /*needs_confirmation=*/false);
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(result_text(out.result->messages, "t1"), "echo:a");
  EXPECT_EQ(out.count("confirmation_required"), 0u);
}

// The suffix tells the model whether a retry makes sense. The match ignores letter case, as
// "REFUSED" shows, but the error is quoted as it was written. A missing file or a denied
// permission is permanent, since the same arguments would fail again.
TEST(ToolGate, ErrorsAreClassifiedForTheModel) {
  struct Case {
    std::string error;
    bool transient;
  };
  const Case cases[] = {{"Connection REFUSED by peer", true},
                        {"request timed out", true},
                        {"Too Many Requests", true},
                        {"Permission denied", false},
                        {"no such file", false}};
  for (const auto& c : cases) {
    ToolOutcome o = AgentLoop::tool_error_to_tuple(Error(c.error));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.output, "Tool execution error: " + c.error +
                            (c.transient ? " [transient \xE2\x80\x94 you may retry this tool call]"
                                         : " [permanent \xE2\x80\x94 do not retry without changing the arguments]"));
  }
}

// The tool would sleep for 30 seconds but may take only 100 ms. The timeout is an ordinary tool
// error here: its wording makes it transient, and the run carries on to the second Step.
TEST(ToolGate, DirectTimeoutCancelsTheToolAndSaysSo) {
  LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}, {"sleep_ms", 30000}})}}, Step{"done"}});
  f.config.tool_timeout_ms = 100;
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(result_text(out.result->messages, "t1"),
            "Tool execution error: Tool 'echo' timed out after 100ms [transient \xE2\x80\x94 you may retry this tool "
            "call]");
}

// The deltas of call t1 in `events`, checking that none comes after its end and
// none is larger than a delta may be.
std::vector<std::string> deltas_before_end(const std::vector<AgentEvent>& events) {
  // The first ToolEndEvent counts as the end whatever its id, so the events must come from a run
  // with a single tool call.
  std::vector<std::string> deltas;
  bool ended = false;
  for (const auto& e : events) {
    if (auto* delta = std::get_if<ToolOutputDeltaEvent>(&e.payload)) {
      EXPECT_FALSE(ended) << "a delta after the call's end: " << delta->delta;
      EXPECT_LE(delta->delta.size(), 65536u);
      deltas.push_back(delta->delta);
    }
    if (std::holds_alternative<ToolEndEvent>(e.payload)) ended = true;
  }
  // Without this, a run whose call did not end at all would pass the order check above.
  EXPECT_TRUE(ended);
  return deltas;
}

// Puts nothing between the parts, so the joined deltas can be compared with the joined chunks
// however they were cut.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t;
  return out;
}

TEST(ToolGate, OutputChunksBecomeBoundedDeltaEventsBeforeTheCallsEnd) {
  // Many more chunks than the stream buffers, sent as fast as the tool can, and
  // chunks larger than a delta: the call's end still comes after the last delta,
  // and the deltas carry the chunks in order, joined where they wait together.
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back(std::to_string(i) + "\n");
  const std::vector<std::string> large = {"head\n", std::string(200000, 'x') + "\n", "tail\n"};
  for (const auto& chunks : std::vector<std::vector<std::string>>{{"one\n", "two\n"}, many, large}) {
    LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}, {"chunks", chunks}})}}, Step{"done"}});
    auto out = f.run("x");
    ASSERT_TRUE(out.result) << out.error;
    auto deltas = deltas_before_end(out.events);
    // Joining waiting chunks only lowers the number, and cutting raises it. The large line has
    // 200001 bytes and needs four deltas of at most 65536, three more than its one chunk; the
    // small chunks add none.
    EXPECT_LE(deltas.size(), chunks.size() + 3);
    // Compared inside EXPECT_TRUE so that a mismatch prints the event types and not two texts of
    // 200 KB.
    EXPECT_TRUE(joined(deltas) == joined(chunks)) << ::testing::PrintToString(out.types());
  }
  // The tool produces output here too, but without an event channel there is nowhere to send it
  // and the run must still finish.
  LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}, {"chunks", {"one\n"}}})}}, Step{"done"}});
  auto none = f.run("x", false);
  EXPECT_TRUE(none.events.empty());
}

// The address runs over three chunks, the key and the card number over two each. The deltas
// together must equal what the provider makes of the whole output at once, so the stream has to
// wait until a possible secret is complete before it sends that part.
TEST(ToolGate, OutputDeltasAreMaskedWithASecretSplitAcrossChunks) {
  auto security = DefaultSecurityProvider::with_config({});
  const std::vector<std::string> chunks = {
      "mail ali",     "ce@exam", "ple.com key sk_abcdefghij", "klmnopqrstuvwxyz now\n", "card 1234 5678",
      " 9012 3456\n", "done\n"};
  LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}, {"chunks", chunks}})}}, Step{"done"}});
  f.config.security_provider = security;
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  auto deltas = deltas_before_end(out.events);
  const std::string want = security->sanitize_output(joined(chunks));
  EXPECT_EQ(joined(deltas), want);
  // Checks the expected text itself. If the provider had masked nothing, the comparison above
  // would hold and prove nothing.
  for (const auto& secret : {"alice", "example.com", "sk_abc", "1234", "3456"})
    EXPECT_EQ(want.find(secret), std::string::npos) << secret;
}

// The switch belongs to the loop object, so this test calls execute() itself instead of using
// run(). Only the output deltas disappear; tool_end and the final answer still come.
TEST(ToolGate, ABlockingRunThatStreamsNoToolOutputGetsNoDeltas) {
  LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}, {"chunks", {"one\n", "two\n"}}})}}, Step{"done"}});
  AgentLoop loop = f.loop();
  loop.stream_tool_output(false);
  auto [tx, rx] = runtime::channel<AgentEvent>(256);
  auto result = runtime::block_on(loop.execute(std::vector<Message>{}, "x", std::move(tx)));
  std::vector<std::string> types;
  while (auto e = rx.try_recv()) types.emplace_back(e->type());
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_output_delta"), 0) << ::testing::PrintToString(types);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_end"), 1);
  EXPECT_EQ(result.text, "done");
}

// Ten calls run in one turn. When the hook sees the tenth, nine have finished, with texts "0" to
// "8"; the list keeps the newest eight, so "0" has dropped out. The call being checked is not in
// its own list.
TEST(ToolGate, RecentToolsKeepTheLastEight) {
  std::vector<ToolCall> calls;
  for (int i = 0; i < 9; ++i) calls.push_back(call("c" + std::to_string(i), "echo", {{"text", std::to_string(i)}}));
  calls.push_back(call("last", "echo", {{"text", "x"}}));
  LoopFixture f({Step{"", calls}, Step{"done"}});
  auto hooks = std::make_shared<RecordingHooks>();
  f.config.hook_executor = hooks;
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  std::lock_guard lock(hooks->mutex);
  const PreToolUseEvent* last = nullptr;
  // Each match overwrites the one before, which leaves the event of the tenth call.
  for (const auto& e : hooks->events)
    if (const auto* p = std::get_if<PreToolUseEvent>(&e.payload)) last = p;
  ASSERT_TRUE(last);
  ASSERT_EQ(last->recent_tools.size(), 8u);
  EXPECT_EQ(last->recent_tools.front(), "echo:{\"text\":\"1\"} => ok");
  EXPECT_EQ(last->recent_tools.back(), "echo:{\"text\":\"8\"} => ok");
}

// What matters is whether the queue had started the command. If not, as with a refusal or no
// outcome at all, the loop runs the tool directly and the model sees "echo:a". Once it has
// started, its error is final, because a second run could repeat effects that have already
// happened.
TEST(ToolGate, QueuedCallsUseTheQueueAndFallBackOnlyWhenNotStarted) {
  struct Case {
    std::optional<QueueOutcome> outcome;
    std::string want;
  };
  QueueOutcome ok;
  ok.value = Json{{"output", "from queue"}};
  ok.started = true;
  // The output is present but is a number. Only a string is accepted, so this is reported in the
  // same way as a missing field.
  QueueOutcome bad_shape;
  bad_shape.value = Json{{"output", 7}};
  bad_shape.started = true;
  QueueOutcome refused;
  refused.error = "queue shutting down";
  QueueOutcome ran_and_failed;
  ran_and_failed.error = "Command timed out after 5s";
  ran_and_failed.started = true;
  const Case cases[] = {
      {ok, "from queue"},
      {bad_shape,
       "Tool execution error: Queue result missing 'output' field for tool 'echo' [permanent \xE2\x80\x94 do "
       "not retry without changing the arguments]"},
      {refused, "echo:a"},
      {std::nullopt, "echo:a"},
      {ran_and_failed,
       "Tool execution error: Command timed out after 5s [transient \xE2\x80\x94 you may retry this tool call]"},
  };
  for (const auto& c : cases) {
    LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}})}}, Step{"done"}});
    auto queue = std::make_shared<FakeQueue>();
    queue->outcomes.push_back(c.outcome);
    f.queue = queue;
    auto out = f.run("x");
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(result_text(out.result->messages, "t1"), c.want);
    // One submission in every case: the loop does not put a failed command into the queue again.
    EXPECT_EQ(queue->submitted, std::vector<std::string>{"echo"});
  }
}

// The queue holds the command until it is cancelled, so the run can end only through the token.
TEST(ToolGate, ACancelledRunStopsItsQueuedCallAndDoesNotRunItDirectly) {
  LoopFixture f({Step{"", {call("t1", "echo", {{"text", "a"}})}}, Step{"never asked"}});
  auto queue = std::make_shared<FakeQueue>();
  queue->hold_until_cancelled = true;
  f.queue = queue;
  runtime::CancellationToken cancel;
  // Waits until the queue really holds the command, since an earlier cancel would test a run that
  // had not yet queued anything. The thread refers to local variables, so it must be joined before
  // they go out of scope.
  std::thread canceller([&] {
    while (queue->held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.cancel();
  });
  auto out = f.run("x", true, {}, cancel);
  canceller.join();
  EXPECT_EQ(out.error, "Operation cancelled by user");
  // The withdrawn command's answer ("not started") is not taken as a reason to
  // run the tool outside the queue.
  EXPECT_EQ(out.count("tool_end"), 0u);
  EXPECT_EQ(queue->submitted, std::vector<std::string>{"echo"});
}

// The two writes go to different files and may run together. The first sleeps for 200 ms and so
// finishes after the second, yet the tool_end events keep the order of the calls.
TEST(ToolGate, IndependentWritesRunAsOneBatchInCallOrder) {
  log::LogCapture logs;
  LoopFixture f({Step{"",
                      {call("w1", "write_file", {{"path", "a"}, {"text", "1"}, {"sleep_ms", 200}}),
                       call("w2", "write_file", {{"path", "b"}, {"text", "2"}})}},
                 Step{"done"}});
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_TRUE(
      logs.contains(log::Level::Info, "Parallel write batch: executing 2 independent file writes concurrently"));
  std::vector<std::string> ends;
  for (const auto& e : out.events)
    if (auto* end = std::get_if<ToolEndEvent>(&e.payload)) ends.push_back(end->id);
  EXPECT_EQ(ends, (std::vector<std::string>{"w1", "w2"}));

  // "./a" and "a" are one file: no batch.
  log::LogCapture again;
  // Two writes to one file depend on their order, because the later one must win. Paths are
  // therefore compared in their normalised form before a batch is formed.
  LoopFixture g({Step{"", {call("w1", "write_file", {{"path", "./a"}}), call("w2", "write_file", {{"path", "a"}})}},
                 Step{"done"}});
  auto seq = g.run("x");
  ASSERT_TRUE(seq.result) << seq.error;
  EXPECT_FALSE(again.contains(log::Level::Info, "Parallel write batch"));
}

}  // namespace
}  // namespace uruz::testing

namespace uruz::testing {
namespace {

// Records the arguments the checker was asked about.
class RecordingChecker final : public PermissionChecker {
 public:
  // check() is const, so both the record and its lock are mutable.
  PermissionDecision check(const std::string&, const Json& args) const override {
    std::lock_guard lock(mutex);
    seen.push_back(args);
    return PermissionDecision::Allow;
  }
  mutable std::mutex mutex;
  mutable std::vector<Json> seen;
};

TEST(ToolGate, TheCheckerSeesPathsRelativeToTheWorkspace) {
  TempWorkspace ws;
  std::string abs = (ws.path / "secrets" / "k").string();
  LoopFixture f(
      {Step{"", {call("t1", "read", {{"file_path", "./x/../secrets/k"}}), call("t2", "read", {{"file_path", abs}})}},
       Step{"done"}});
  // An echo tool takes the name "read", so the call succeeds although the test creates no such
  // file.
  f.executor->register_dynamic_tool(std::make_shared<EchoTool>("read"));
  // The absolute path has to lie in the fixture's own workspace, which is known only once the
  // fixture exists. The script is therefore written again with that path and put in place before
  // the run.
  abs = (f.ws.path / "secrets" / "k").string();
  f.llm = std::make_shared<ScriptedClient>(std::vector<Step>{
      Step{"", {call("t1", "read", {{"file_path", "./x/../secrets/k"}}), call("t2", "read", {{"file_path", abs}})}},
      Step{"done"}});
  auto checker = std::make_shared<RecordingChecker>();
  f.config.permission_checker = checker;
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  std::lock_guard lock(checker->mutex);
  ASSERT_EQ(checker->seen.size(), 2u);
  EXPECT_EQ(checker->seen[0]["file_path"], "secrets/k");
  EXPECT_EQ(checker->seen[1]["file_path"], "secrets/k");
}

}  // namespace
}  // namespace uruz::testing

namespace uruz::testing {
namespace {

// The batch tool itself is allowed, so a refusal of bash can come only from the check of the inner
// call.
class DenyBash final : public PermissionChecker {
 public:
  PermissionDecision check(const std::string& name, const Json&) const override {
    return name == "bash" ? PermissionDecision::Deny : PermissionDecision::Allow;
  }
};

// A refused inner call does not stop the batch: its slot holds the refusal as an ERROR line, and
// the echo after it still runs.
TEST(ToolGate, InnerCallsOfABatchPassTheSameGate) {
  LoopFixture f(
      {Step{"",
            {call("b1", "batch",
                  {{"invocations", Json::array({Json{{"tool", "bash"}, {"args", {{"command", "touch pwned"}}}},
                                                Json{{"tool", "echo"}, {"args", {{"text", "fine"}}}}})}})}},
       Step{"done"}});
  f.config.permission_checker = std::make_shared<DenyBash>();
  auto out = f.run("x");
  ASSERT_TRUE(out.result) << out.error;
  std::string text = result_text(out.result->messages, "b1");
  EXPECT_NE(text.find("ERROR: Permission denied: Tool 'bash' is blocked by permission policy."), std::string::npos)
      << text;
  EXPECT_NE(text.find("echo:fine"), std::string::npos) << text;
  // Looks for the command's effect as well as its message; the file would exist if bash had run
  // before or despite the refusal.
  EXPECT_FALSE(std::filesystem::exists(f.ws.path / "pwned"));
  // The refusal is told only in the batch's own result, with no event for the inner call.
  EXPECT_EQ(out.count("permission_denied"), 0u);
}

// Asks about every tool but the batch tool itself.
class AskInsideBatches final : public PermissionChecker {
 public:
  PermissionDecision check(const std::string& name, const Json&) const override {
    return name == "batch" ? PermissionDecision::Allow : PermissionDecision::Ask;
  }
};

// The same refusals as for a direct call, but they stop after the reason: the sentences about not
// retrying are left out inside a batch. An approved call simply gives its output.
TEST(ToolGate, InnerCallsOfABatchHearTheConfirmationRefusalsWithoutAdvice) {
  struct Case {
    std::string name;
    std::optional<ConfirmationResponse> answer;
    bool answer_never;
    std::string want;
  };
  const Case cases[] = {
      {"rejected", ConfirmationResponse{false, std::string("not now")}, false,
       "ERROR: Tool 'echo' execution was REJECTED by the user. Reason: not now.\n"},
      {"rejected without reason", ConfirmationResponse{false, std::nullopt}, false,
       "ERROR: Tool 'echo' execution was REJECTED by the user. Reason: No reason provided.\n"},
      {"closed", std::nullopt, false, "ERROR: Tool 'echo' confirmation failed: confirmation channel closed\n"},
      {"timed out", std::nullopt, true,
       "ERROR: Tool 'echo' execution was REJECTED: user confirmation timed out after 100ms.\n"},
      {"approved", ConfirmationResponse{true, std::nullopt}, false, "echo:fine"},
  };
  for (const auto& c : cases) {
    LoopFixture f({Step{"",
                        {call("b1", "batch",
                              {{"invocations", Json::array({Json{{"tool", "echo"}, {"args", {{"text", "fine"}}}}})}})}},
                   Step{"done"}});
    f.config.permission_checker = std::make_shared<AskInsideBatches>();
    auto manager = std::make_shared<ScriptedConfirmations>(c.answer, 100, TimeoutAction::Reject);
    manager->answer_never = c.answer_never;
    f.config.confirmation_manager = manager;
    auto out = f.run("x");
    ASSERT_TRUE(out.result) << c.name << ": " << out.error;
    // The batch puts a numbered heading before each inner result, counting from 1, and a line feed
    // after it. The refusals already end in one, so they are followed by an empty line, while
    // "echo:fine" is not.
    EXPECT_EQ(result_text(out.result->messages, "b1"), "--- [1: echo] ---\n" + c.want + "\n") << c.name;
    // The manager is asked about the inner call, but no event announces it.
    EXPECT_EQ(out.count("confirmation_required"), 0u) << c.name;
  }
}

}  // namespace
}  // namespace uruz::testing
