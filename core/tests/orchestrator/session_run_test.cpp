// Sub-agents that run in sessions of a real agent whose model is the scripted
// provider server: how the session's events become orchestrator events, the
// session's settings, external tasks of its lane queue, ends by error and cancel,
// and teams run from slots.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../delegation/delegation_fixture.hpp"
#include "orchestrator_fixture.hpp"

namespace uruz::testing {
namespace {

using E = OrchestratorEvent;
using runtime::block_on;

// One streamed tool call whose arguments come in the given fragments.
Json call(std::string id, std::string name, std::vector<std::string> pieces) {
  // Joins the fragments so that the full text and its cuts always agree. For example {"file_ then
  // path":"notes.txt" then } gives {"file_path":"notes.txt"}. The fragments themselves need not be
  // valid JSON.
  std::string whole;
  for (const auto& p : pieces) whole += p;
  return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", whole}, {"argument_pieces", pieces}};
}

// A reply with these tool calls, its body sent in small pieces with a pause before
// each, so that time passes between a call's start and its end.
Json slow_calls(Json calls, std::string text = "") {
  // The pauses add up with the size of the body: one of 480 characters goes out in ten pieces and
  // takes at least 200 ms. The duration checks in the tests rest on this.
  return Json{
      {"openai", {{"text", std::move(text)}, {"tool_calls", std::move(calls)}}}, {"chunk_size", 48}, {"delay_ms", 20}};
}

// Shared ground for the session tests: an orchestrator bound to a real agent, a workspace with
// known files, and helpers that turn a finished sub-agent's history into lists that are easy to
// compare. Each test scripts the provider's replies before it spawns, because the run sends its
// first model request without further prompting.
class SubAgentSessionRun : public DelegationFixture {
 protected:
  void SetUp() override {
    // Must come first: the agent and the workspace used below belong to the base fixture.
    DelegationFixture::SetUp();
    // Built from an agent, so sub-agents run in sessions of their own instead of doing the
    // placeholder run.
    orchestrator = AgentOrchestrator::from_agent(agent());
    workspace.write("notes.txt", "alpha\n");
    workspace.write("b.txt", "beta\n");
  }

  // Permissive, so that tool calls go ahead without a confirmation that nobody in these tests
  // would give. Tests add lanes, deny rules or agent directories to the returned config.
  SubAgentConfig config(std::string prompt, std::string agent_type = "general") {
    auto c = SubAgentConfig::make(std::move(agent_type), std::move(prompt));
    c.workspace = workspace.path().string();
    c.permissive = true;
    return c;
  }

  // Returns as soon as the sub-agent is started. Tests that need its result still have to wait on
  // the handle.
  SubAgentHandle spawn(SubAgentConfig c) { return block_on(orchestrator->spawn_subagent(std::move(c))); }

  // The events of a finished sub-agent.
  static std::vector<OrchestratorEvent> events_of(const SubAgentHandle& handle) {
    // Each call opens a new stream and replays the history from its start, so it can be used
    // repeatedly on one handle. It reads up to the completion event.
    auto stream = handle.events();
    return read_until_completed(stream);
  }

  // The briefs of the tool and progress events, and of internal events of `kinds`.
  static std::vector<std::string> tool_story(const std::vector<OrchestratorEvent>& events,
                                             std::vector<std::string> kinds = {"tool_input_delta",
                                                                               "tool_output_delta"}) {
    // Keeps the order of the stream while leaving out state changes, model text and other internal
    // events, whose number depends on how the reply was cut up.
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.is<E::ToolExecutionStarted>() || e.is<E::ToolExecutionCompleted>() || e.is<E::SubAgentProgress>()) {
        out.push_back(brief(e));
      } else if (const auto* i = e.get<E::SubAgentInternalEvent>()) {
        // A caller can pass other kinds; by default the deltas of tool input and tool output are
        // kept, since tool starts are placed relative to them.
        if (std::find(kinds.begin(), kinds.end(), i->event.type()) != kinds.end()) out.push_back(brief(e));
      }
    }
    return out;
  }

  template <class V>
  static std::vector<const V*> all_of(const std::vector<OrchestratorEvent>& events) {
    // The pointers lead into the caller's vector, which must outlive them and stay unchanged.
    // Passing a temporary vector would leave them dangling.
    std::vector<const V*> out;
    for (const auto& e : events)
      if (const auto* v = e.get<V>()) out.push_back(v);
    return out;
  }

  // Made anew in SetUp for each test, so ids start again at subagent-1.
  std::shared_ptr<AgentOrchestrator> orchestrator;
};

// When the model begins a call its arguments are not known yet. The start event is therefore held
// back until they are complete, which lets it carry a parsed object instead of an empty one.
TEST_F(SubAgentSessionRun, AToolStartIsReportedLateWithItsParsedArguments) {
  provider().script(
      Json::array({slow_calls(Json::array({call("call-1", "read", {R"({"file_)", R"(path":"notes.txt")", "}"})})),
                   text_reply("done")}));
  auto handle = spawn(config("read the notes"));
  EXPECT_EQ(block_on(handle.wait()), "done");
  auto events = events_of(handle);
  // The start goes out at the call's end, right before its completion, after every
  // argument fragment.
  auto story = tool_story(events);
  // Guards the iterator arithmetic below: going back six places in a shorter vector is undefined.
  ASSERT_GE(story.size(), 6u);
  // Compares the last six entries, so extra input deltas ahead of them do not matter. In "1/0" the
  // first number counts finished tool calls and the second is the total, which is zero as long as
  // no step limit was set.
  EXPECT_EQ(std::vector<std::string>(story.end() - 6, story.end()), (std::vector<std::string>{
                                                                        "sub_agent_internal_event tool_input_delta",
                                                                        "sub_agent_internal_event tool_input_delta",
                                                                        "sub_agent_internal_event tool_input_delta",
                                                                        "tool_execution_started call-1",
                                                                        "tool_execution_completed call-1",
                                                                        "sub_agent_progress 1/0",
                                                                    }));
  auto started = all_of<E::ToolExecutionStarted>(events);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->tool_name, "read");
  // An object with the joined argument, although it arrived in three fragments of which none is
  // valid JSON by itself.
  EXPECT_EQ(started[0]->args, (Json{{"file_path", "notes.txt"}}));
  auto completed = all_of<E::ToolExecutionCompleted>(events);
  ASSERT_EQ(completed.size(), 1u);
  // The text comes from the file written in SetUp, which shows that the tool really ran in the
  // given workspace.
  EXPECT_NE(completed[0]->result.find("alpha"), std::string::npos);
  EXPECT_EQ(completed[0]->exit_code, 0);
  // Counted from the call's start, which the slow stream put well before its end.
  EXPECT_GE(completed[0]->duration_ms, 60u);
  EXPECT_EQ(all_of<E::SubAgentProgress>(events)[0]->message, "Completed tool call 1");
  // Internal events carry the session's event whole.
  auto states = all_of<E::SubAgentStateChanged>(events);
  // The last state change carries the whole final state, result text included.
  EXPECT_EQ(states.back()->new_state, SubAgentState::completed(true, "done"));
}

// Output can arrive while a tool is still running, and by then a held-back start must already be
// out. The first output delta releases it, and the end of the call must not send it again.
TEST_F(SubAgentSessionRun, AToolsOutputFlushesItsStartOnce) {
  provider().script(
      Json::array({tool_reply("call-1", "bash", Json{{"command", "echo streamed-out"}}), text_reply("ran")}));
  auto handle = spawn(config("run it"));
  EXPECT_EQ(block_on(handle.wait()), "ran");
  auto story = tool_story(events_of(handle));
  auto first_output = std::find(story.begin(), story.end(), "sub_agent_internal_event tool_output_delta");
  // Checked first, because the order comparison below would prove nothing if no output had been
  // seen. The whole story is printed on failure.
  ASSERT_NE(first_output, story.end()) << ::testing::PrintToString(story);
  auto started = std::find(story.begin(), story.end(), "tool_execution_started call-1");
  // This also fails when the start is missing: find then returns the end, which does not lie
  // before the output.
  EXPECT_LT(started, first_output);
  // One start in total, although both the output and the end of the call are occasions to send it.
  EXPECT_EQ(std::count(story.begin(), story.end(), "tool_execution_started call-1"), 1);
  EXPECT_EQ(story.back(), "sub_agent_progress 1/0");
}

// Two calls in one reply have their arguments and start times kept apart by call id. With a single
// shared slot the second call would overwrite the first or mix the two paths.
TEST_F(SubAgentSessionRun, ParallelCallsEachKeepTheirOwnStart) {
  provider().script(Json::array({slow_calls(Json::array({
                                     call("call-a", "read", {R"({"file_path":)", R"("notes.txt"})"}),
                                     call("call-b", "read", {R"({"file_path":)", R"("b.txt"})"}),
                                 })),
                                 text_reply("both read")}));
  auto handle = spawn(config("read both"));
  EXPECT_EQ(block_on(handle.wait()), "both read");
  auto events = events_of(handle);
  auto started = all_of<E::ToolExecutionStarted>(events);
  ASSERT_EQ(started.size(), 2u) << ::testing::PrintToString(tool_story(events));
  // Keyed by call id, so the test does not assume which of the two starts is reported first.
  std::map<std::string, Json> args;
  for (const auto* s : started) args[s->tool_id] = s->args;
  EXPECT_EQ(args["call-a"], (Json{{"file_path", "notes.txt"}}));
  EXPECT_EQ(args["call-b"], (Json{{"file_path", "b.txt"}}));
  auto completed = all_of<E::ToolExecutionCompleted>(events);
  ASSERT_EQ(completed.size(), 2u);
  // Each from its own start: the first call started several slow pieces earlier.
  for (const auto* c : completed) EXPECT_GE(c->duration_ms, 20u) << c->tool_id;
  // Progress counts finished calls over the whole run, so two calls of the same reply still give
  // steps 1 and 2.
  auto progress = all_of<E::SubAgentProgress>(events);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]->step, 1u);
  EXPECT_EQ(progress[1]->step, 2u);
}

// Blank input becomes null, input that is one complete JSON value becomes that value, and anything
// else is kept as a string.
TEST(ParseToolArgs, BlankJsonOrText) {
  struct Case {
    std::string in;
    Json want;
  };
  // Blank covers more than ASCII white space, as the third case shows. Scalars count as JSON, so
  // 42 turns into a number and "quoted" loses its quotes. Text that fails to parse is kept
  // exactly, leading spaces included, and a valid object with words after it is treated as text,
  // not parsed in part.
  for (const auto& c : std::vector<Case>{
           {"", nullptr},
           {" \t\n ", nullptr},
           {"\xe2\x80\x83", nullptr},
           {R"( {"a": [1, 2]} )", Json{{"a", {1, 2}}}},
           {"42", 42},
           {R"("quoted")", "quoted"},
           {"bare", "bare"},
           {"  half {", "half {"},
           {R"({"a":1} trailing)", R"({"a":1} trailing)"},
       }) {
    // The input is added to the message because the cases share this one line.
    EXPECT_EQ(parse_tool_args(c.in), c.want) << c.in;
  }
}

// The first reply has text as well as a tool call. That text belongs to an intermediate turn, so
// the result must be the second reply alone and not "Looking first. Found alpha.".
TEST_F(SubAgentSessionRun, TheResultIsTheFinalAnswerNotEveryDelta) {
  provider().script(Json::array(
      {Json{{"openai",
             {{"text", "Looking first. "},
              {"tool_calls",
               Json::array({{{"id", "c1"}, {"name", "read"}, {"arguments", {{"file_path", "notes.txt"}}}}})}}}},
       text_reply("Found alpha.")}));
  auto handle = spawn(config("find"));
  EXPECT_EQ(block_on(handle.wait()), "Found alpha.");
  auto events = events_of(handle);
  auto completed = all_of<E::SubAgentCompleted>(events);
  // One completion for the whole run, although the model was asked twice.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0]->success);
  // The event and wait() must agree on the result.
  EXPECT_EQ(completed[0]->output, "Found alpha.");
  EXPECT_FALSE(completed[0]->token_usage.has_value());
}

// A lane queue whose Execute lane hands its commands (bash among them) to the host.
SessionQueueConfig external_execute_lane() {
  // Lanes without an entry keep their normal handling, so read still runs in the session while
  // bash waits for the host. The limit is in milliseconds: 60000 is one minute.
  SessionQueueConfig lanes;
  lanes.lane_handlers[SessionLane::Execute] = LaneHandlerConfig{TaskHandlerMode::External, 60000};
  return lanes;
}

// Reads `stream` until an event for which `stop` holds; every event read.
template <class Stop>
std::vector<OrchestratorEvent> read_until(SubAgentEventStream& stream, Stop stop) {
  // Returns in three cases: the wanted event came, nothing came for 30 seconds, or the stream
  // ended. The event that stopped it is the last element; in the other two cases the last element
  // is something else, or the vector is empty, so callers check it.
  std::vector<OrchestratorEvent> out;
  for (;;) {
    // The limit applies to each event separately, so a long run is fine as long as it keeps
    // emitting.
    auto next = block_on(runtime::timeout(std::chrono::seconds(30), stream.recv()));
    if (!next || !*next) break;
    out.push_back(std::move(**next));
    // Tested on the stored copy, because the received event has just been moved from.
    if (stop(out.back())) break;
  }
  return out;
}

// Follows one task through its whole life: announced on the stream, listed by the orchestrator,
// answered from outside, then reported as completed. A limit set midway shows in the next progress
// event.
TEST_F(SubAgentSessionRun, ExternalTasksAreListedCompletedAndForwardedAndStepsFollowAdjustParams) {
  provider().script(Json::array({tool_reply("call-1", "read", Json{{"file_path", "notes.txt"}}),
                                 tool_reply("call-2", "bash", Json{{"command", "make"}}), text_reply("built")}));
  auto handle = spawn(std::move(config("build")).with_lane_config(external_execute_lane()));
  // This one stream is read in two stages, up to the pending task and later from there on, so the
  // two lists do not overlap.
  auto stream = handle.events();
  auto before = read_until(stream, [](const auto& e) { return e.template is<E::ExternalTaskPending>(); });
  auto progress = all_of<E::SubAgentProgress>(before);
  // The read call has already finished inside the session, which makes it step 1; its total is 0
  // because no limit has been set yet.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]->total_steps, 0u);
  const auto* pending = before.back().get<E::ExternalTaskPending>();
  // Also covers a read that stopped for another reason than the pending task, in which case the
  // last event has a different type.
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->id, handle.id);
  EXPECT_EQ(pending->lane, SessionLane::Execute);
  EXPECT_EQ(pending->command_type, "bash");
  EXPECT_EQ(pending->payload["command"], "make");

  // Sent before the task is answered, so applied before any later event is read.
  block_on(orchestrator->send_control(handle.id, ControlSignal::adjust_params(7, std::nullopt)));
  // The host can find the task by asking as well as by listening, and both ways must give the same
  // id.
  auto tasks = block_on(orchestrator->pending_external_tasks_for(handle.id));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_id, pending->task_id);
  ExternalTaskResult answer;
  answer.success = true;
  // Stands for what the bash command would have returned, so that the model can go on to its last
  // reply.
  answer.result = Json{{"output", "built outside"}, {"exit_code", 0}};
  // True means that a waiting task with this id took the answer; the run goes on from here.
  EXPECT_TRUE(block_on(orchestrator->complete_external_task(handle.id, pending->task_id, answer)));

  EXPECT_EQ(block_on(handle.wait()), "built");
  // Reads on from where the first stage stopped, so the pending event and the progress of step 1
  // are not seen again.
  auto after = read_until_completed(stream);
  auto done = all_of<E::ExternalTaskCompleted>(after);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->task_id, pending->task_id);
  EXPECT_TRUE(done[0]->success);
  auto later = all_of<E::SubAgentProgress>(after);
  // The externally answered call counts as a step like any other. The counter goes on from 1 to 2,
  // and the total is now the 7 from the signal.
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]->step, 2u);
  EXPECT_EQ(later[0]->total_steps, 7u);
  // An answered task leaves the list, so it cannot be picked up a second time.
  EXPECT_TRUE(block_on(orchestrator->pending_external_tasks_for(handle.id)).empty());
}

// Permissive lifts confirmations but not denials. Two sources of denial are combined here: the
// deny list of the config, and the rules of the agent definition loaded from the directory.
TEST_F(SubAgentSessionRun, PermissiveRunsDenyTheirRulesAndTheDefinitionsOnly) {
  provider().script(Json::array(
      {Json{{"openai",
             {{"tool_calls",
               Json::array({
                   {{"id", "c-read"}, {"name", "read"}, {"arguments", {{"file_path", "notes.txt"}}}},
                   {{"id", "c-bash"}, {"name", "bash"}, {"arguments", {{"command", "echo no"}}}},
                   {{"id", "c-write"}, {"name", "write"}, {"arguments", {{"file_path", "out.txt"}, {"content", "x"}}}},
               })}}}},
       text_reply("checked")}));
  // Here write is denied by the config and bash by the nobash definition, while read is denied by
  // neither and may run.
  auto c = std::move(config("try", "nobash")).with_permissive_deny({"write"}).with_agent_dirs({agents.path().string()});
  auto handle = spawn(c);
  EXPECT_EQ(block_on(handle.wait()), "checked");
  auto events = events_of(handle);
  std::vector<std::string> denied;
  // Denials are seen just as internal events of the session, so they are picked out of the
  // payloads. The same loop checks that no confirmation was asked for.
  for (const auto* i : all_of<E::SubAgentInternalEvent>(events)) {
    if (const auto* d = std::get_if<PermissionDeniedEvent>(&i->event.payload)) denied.push_back(d->tool_name);
    EXPECT_NE(i->event.type(), "confirmation_required");
  }
  // Sorted because the order in which the calls of one reply are handled is not part of what is
  // tested.
  std::sort(denied.begin(), denied.end());
  EXPECT_EQ(denied, (std::vector<std::string>{"bash", "write"}));
  for (const auto* done : all_of<E::ToolExecutionCompleted>(events))
    if (done->tool_id == "c-read") EXPECT_EQ(done->exit_code, 0);
  // The denial has to come before the tool acts, so the file must not exist at all.
  EXPECT_FALSE(std::filesystem::exists(workspace.path() / "out.txt"));
}

// An error of the session must arrive in three places with the same message: the exception of
// wait(), the final state, and the output of the completion event.
TEST_F(SubAgentSessionRun, AnErrorOfTheSessionEndsTheSubAgentInError) {
  Json refused = {{"status", 400}, {"json", {{"error", "bad request"}}}};
  // The refusal is repeated so that a request sent again after an error meets the same answer.
  provider().script(Json::array({refused, refused, refused, refused, refused, refused, refused, refused}));
  auto handle = spawn(config("fail"));
  std::string failure = failure_of([&] { block_on(handle.wait()); });
  // A search with rfind from position 0 is a test for a prefix. wait() puts "SubAgent error: " in
  // front of the message stored in the state, which itself begins with "Agent error: ".
  EXPECT_EQ(failure.rfind("SubAgent error: Agent error: ", 0), 0u) << failure;
  // Held in a named variable because get_if returns a pointer into it; with a temporary the
  // pointer would dangle.
  const SubAgentState end = handle.state();
  const auto* error = std::get_if<SubAgentState::Error>(&end.value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message.rfind("Agent error: ", 0), 0u);
  auto ended = events_of(handle);
  auto completed = all_of<E::SubAgentCompleted>(ended);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_FALSE(completed[0]->success);
  EXPECT_EQ(completed[0]->output, error->message);
}

// A cancel must reach into the model request in progress, not just mark the sub-agent as cancelled
// while the session works on in the background.
TEST_F(SubAgentSessionRun, ACancelledRunStopsTheSessionsPrompt) {
  // A long answer streamed slowly, ending in a tool call a further request would follow.
  Json slow{{"openai",
             {{"text_pieces", Json::array()},
              {"tool_calls", Json::array({{{"id", "c1"}, {"name", "bash"}, {"arguments", {{"command", "make"}}}}})}}},
            {"chunk_size", 32},
            {"delay_ms", 100}};
  // 200 characters of text alone fill at least seven pieces of 32, so with 100 ms for each the
  // reply lasts 700 ms or more and the cancel lands in its middle.
  for (int i = 0; i < 40; ++i) slow["openai"]["text_pieces"].push_back("word ");
  // The second reply is there to be left unused: a run that survived the cancel would ask for it
  // after the tool call.
  provider().script(Json::array({slow, text_reply("never")}));
  auto handle = spawn(std::move(config("talk")).with_lane_config(external_execute_lane()));
  auto stream = handle.events();
  // A first text delta proves that the reply is being streamed. Cancelling earlier might stop the
  // run before it had sent any request.
  read_until(stream, [](const auto& e) {
    const auto* i = e.template get<E::SubAgentInternalEvent>();
    return i && i->event.type() == "text_delta";
  });
  block_on(orchestrator->cancel_subagent(handle.id));
  EXPECT_EQ(failure_of([&] { block_on(handle.wait()); }), "SubAgent was cancelled");
  // The session's model call is given up: the provider sees the client go.
  provider().wait_for_requests([](const Json& r) { return r.size() >= 1 && r[0]["client_gone"].get<bool>(); });
  // Leaves time for a follow-up request to arrive before the count is taken. One request means
  // that the session did not go on to the next turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(provider().requests().size(), 1u);
  EXPECT_EQ(handle.state(), SubAgentState::cancelled());
}

// The run is blocked on the host's answer and emits nothing, so it cannot notice a cancel by
// looking for signals between events. The test also covers what becomes of the task it leaves
// behind.
TEST_F(SubAgentSessionRun, ACancelReachesARunWaitingOnAnExternalTaskAndWithdrawsTheTask) {
  provider().script(Json::array({tool_reply("call-1", "bash", Json{{"command", "make"}}), text_reply("built")}));
  SessionQueueConfig lanes;
  // The task would wait ten minutes for an answer.
  lanes.lane_handlers[SessionLane::Execute] = LaneHandlerConfig{TaskHandlerMode::External, 600000};
  auto handle = spawn(std::move(config("build")).with_lane_config(lanes));
  auto stream = handle.events();
  auto seen = read_until(stream, [](const auto& e) { return e.template is<E::ExternalTaskPending>(); });
  // Makes sure the task was really announced before its id is taken from the last event.
  ASSERT_TRUE(seen.back().is<E::ExternalTaskPending>());
  // Kept as a copy for the late answer at the end of the test.
  const std::string task_id = seen.back().get<E::ExternalTaskPending>()->task_id;
  // No event comes while the task waits: the signal itself wakes the run.
  block_on(orchestrator->cancel_subagent(handle.id));
  // Turns either outcome of wait() into text, so that the whole wait can run under a time limit.
  // If the cancel is not noticed, the test fails after 30 seconds instead of hanging for the
  // task's ten minutes.
  auto wait = [handle]() -> asio::awaitable<std::string> {
    try {
      co_await handle.wait();
    } catch (const CodeError& e) {
      co_return std::string(e.what());
    }
    co_return std::string("completed");
  };
  auto outcome = block_on(runtime::timeout(std::chrono::seconds(30), wait()));
  // An empty outcome means that the time limit ran out, which is a different failure from ending
  // with the wrong text.
  ASSERT_TRUE(outcome.has_value()) << "the cancel was not taken while the run waited";
  EXPECT_EQ(*outcome, "SubAgent was cancelled");
  // The cancelled run's task leaves the host's list long before its ten minutes,
  // and an answer to it is refused.
  EXPECT_TRUE(eventually([&] { return block_on(orchestrator->pending_external_tasks_for(handle.id)).empty(); }));
  // A late but otherwise good answer: it is refused because the task is gone, not because of its
  // content.
  ExternalTaskResult answer;
  answer.success = true;
  EXPECT_FALSE(block_on(orchestrator->complete_external_task(handle.id, task_id, answer)));
}

// A member's name is its role followed by its index in the slot list, counted over all roles. The
// slots lead, worker and reviewer thus make the worker worker-1, not worker-0.
TEST_F(SubAgentSessionRun, RunTeamNamesMembersByRoleAndPosition) {
  // The replies are used in order: the lead's task list, the worker's result and the reviewer's
  // approval.
  provider().script(
      Json::array({text_reply(R"({"tasks": ["say hi"]})"), text_reply("hi"), text_reply("APPROVED: fine")}));
  auto lead = AgentSlot::make("general", "");
  lead.role = TeamRole::Lead;
  auto reviewer = AgentSlot::make("plan", "");
  reviewer.role = TeamRole::Reviewer;
  // The middle slot has no role set and is taken as a worker, as the name checked below shows.
  auto result = block_on(
      orchestrator->run_team("greet", workspace.path().string(), {lead, AgentSlot::make("general", ""), reviewer}));
  // One task was planned and approved, so one is done; the checks that follow index into the list.
  ASSERT_EQ(result.done_tasks.size(), 1u);
  EXPECT_EQ(result.done_tasks[0].posted_by, "lead-0");
  EXPECT_EQ(result.done_tasks[0].assigned_to, "worker-1");
  EXPECT_EQ(result.done_tasks[0].result, "hi");

  // An agent type without a definition makes the whole call fail, even though the lead's slot is
  // valid.
  auto stranger = AgentSlot::make("stranger", "");
  EXPECT_EQ(failure_of([&] {
              block_on(orchestrator->run_team("greet", workspace.path().string(), {lead, stranger}));
            }),
            "agent 'stranger' not found in registry");
  // A definition from a slot's agent directory can be bound.
  auto from_dir = AgentSlot::make("quick", "").with_agent_dirs({agents.path().string()});
  // One reply is enough: with an empty task list there is nothing to work on or review. The point
  // is that the call gets past binding the slot without the error seen for the stranger.
  provider().script(Json::array({text_reply(R"({"tasks": []})")}));
  EXPECT_TRUE(
      block_on(orchestrator->run_team("nothing", workspace.path().string(), {lead, from_dir})).done_tasks.empty());
}

}  // namespace
}  // namespace uruz::testing
