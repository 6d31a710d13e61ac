// The task tool in sessions of a real agent, through the scripted provider: its
// arguments and schema, the child's run (answer, rounds, tools, events), the
// background form, the guard rails a child obeys and cancellation.
#include "delegation/task_tool.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "agent/event.hpp"
#include "delegation_fixture.hpp"
#include "json/json_node.hpp"
#include "mcp/mcp_manager.hpp"
#include "permissions/policy.hpp"
#include "runtime/broadcast.hpp"
#include "tools/executor.hpp"

namespace uruz::testing {
namespace {

// Exercises delegation to a child agent, from reading the arguments to complete parent and child
// runs. The scripted provider answers parent and child from one queue in the order of their
// requests, so scripts list replies in that order and the tests find a run's view by request
// index. In a foreground call the parent's first request is followed by the child's requests and
// then by the parent's next one, which carries the task result. Other tests call the tool or the
// executor directly, to see the raw error, to supply an event channel by hand, or to run a child
// with no channel at all.
TEST(TaskTool, OffersItsSchemaWithSortedKeysAndItsDescription) {
  TaskTool tool(nullptr);
  EXPECT_EQ(tool.name(), "task");
  EXPECT_EQ(tool.description(),
            "Delegate a task to a specialized subagent. Built-in agents: explore (read-only codebase search), general "
            "(full access multi-step), plan (read-only planning). Custom agents from agent_dirs are also available.");
  EXPECT_EQ(
      tool.parameters().dump(),
      R"({"additionalProperties":false,"examples":[{"agent":"explore","description":"Find Rust files","prompt":"Search the workspace for Rust files and summarize the layout."},{"agent":"general","description":"Investigate test failure","max_steps":6,"permissive":true,"prompt":"Inspect the failing tests and explain the root cause."}],"properties":{"agent":{"description":"Required. Canonical agent type to use (for example: explore, general, plan). Always provide this exact field name: 'agent'.","type":"string"},"background":{"default":false,"description":"Optional. Run the task in the background. Default: false.","type":"boolean"},"description":{"description":"Required. Short task label for display and tracking. Always provide this exact field name: 'description'.","type":"string"},"max_steps":{"description":"Optional. Maximum number of steps for this task.","type":"integer"},"permissive":{"default":false,"description":"Optional. Allow tool execution without confirmation. Default: false.","type":"boolean"},"prompt":{"description":"Required. Detailed instruction for the delegated subagent. Always provide this exact field name: 'prompt'.","type":"string"}},"required":["agent","description","prompt"],"type":"object"})");
}

// The params as "agent|description|prompt|background|max_steps|permissive", or the error.
std::string read_params(const std::string& text) {
  try {
    TaskParams p = task_params_from_json(parse_json(text));
    // A missing limit prints as "unset", which keeps it apart from a number.
    return fmt::format("{}|{}|{}|{}|{}|{}", p.agent, p.description, p.prompt, p.background,
                       p.max_steps ? std::to_string(*p.max_steps) : "unset", p.permissive);
  } catch (const JsonReadError& e) {
    // The error text comes back through the same string, so a case can expect either values or a
    // message.
    return e.message();
  }
}

TEST(TaskParams, ReadsObjectsAndArraysOfFiveOrSixValues) {
  struct Case {
    std::string in, want;
  };
  // Array values are positional: agent, description, prompt, background, max_steps, permissive.
  // Five values leave permissive at false, while four or seven are errors. In both forms null
  // counts as unset for max_steps, but a null background in an object is rejected. An unknown key
  // such as "colour" is ignored.
  const std::vector<Case> cases{
      {R"({"agent":"a","description":"d","prompt":"p"})", "a|d|p|false|unset|false"},
      {R"({"agent":"a","description":"d","prompt":"p","max_steps":null,"colour":1})", "a|d|p|false|unset|false"},
      {R"({"agent":"a","description":"d","prompt":"p","background":true,"max_steps":3,"permissive":true})",
       "a|d|p|true|3|true"},
      {R"({"agent":"a","description":"d","prompt":"p","background":null})", "invalid type: null, expected a boolean"},
      {R"({"agent":"a","description":"d","prompt":"p","permissive":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"agent":"a","description":"d","prompt":"p","max_steps":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"agent":"a","description":"d"})", "missing field `prompt`"},
      {R"(["a","d","p",true,4])", "a|d|p|true|4|false"},
      {R"(["a","d","p",false,null,true])", "a|d|p|false|unset|true"},
      {R"(["a","d","p",false,null,true,1])", "invalid length 7, expected fewer elements in array"},
      {R"(["a","d","p",false])", "invalid length 4, expected struct TaskParams with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_params(c.in), c.want) << c.in;
}

class TaskRun : public DelegationFixture {
 protected:
  static Json task_call(Json args) { return tool_reply("call-task", "task", std::move(args)); }
  // The default prompt doubles as a marker: the foreground test recognises the child's start event
  // by "Say hi".
  static Json task_args(std::string agent, std::string prompt = "Say hi") {
    return Json{{"agent", std::move(agent)}, {"description", "Look around"}, {"prompt", std::move(prompt)}};
  }
};

TEST_F(TaskRun, InvalidArgumentsFailTheCallWithTheReadersCauseAndStartNothing) {
  auto s = session();
  auto tool = s->parts().tool_executor->registry()->get("task");
  ASSERT_TRUE(tool);
  try {
    // Both description and prompt are missing; the reader reports description, the first of the
    // two.
    runtime::block_on(tool->execute(Json{{"agent", "general"}}, ToolContext(workspace.path())));
    // Without this, a call that throws nothing would pass the test unnoticed.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Invalid task parameters");
    // The specific reason travels as the single cause, apart from the general message.
    EXPECT_EQ(e.causes(), std::vector<std::string>{"missing field `description`"});
  }
  EXPECT_TRUE(provider().requests().empty());
}

TEST_F(TaskRun, ForegroundChildAnswersBetweenItsStartAndEndEventsWithItsOwnTools) {
  // The server is registered and connected before the session opens, so that its tools can be
  // looked for in the child's request below.
  auto mcp = std::make_shared<McpManager>();
  McpServerConfig server;
  server.name = "fx";
  // Without the variable the path is taken relative to the current directory.
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  server.transport.value =
      McpTransportConfig::Stdio{"python3", {std::string(root ? root : ".") + "/tests/support/mcp_stdio_server.py"}};
  runtime::block_on(mcp->register_server(server));
  runtime::block_on(mcp->connect("fx"));
  SessionOptions options;
  options.mcp_manager = mcp;
  auto s = session(std::move(options));
  provider().script(Json::array({task_call(task_args("bare")), text_reply("child says hi"), text_reply("done")}));
  auto events = drain(runtime::block_on(s->stream("delegate it")));

  std::vector<std::string> kinds;
  // These pointers refer into the events vector, so they stay valid while it is left unchanged.
  const SubagentStartEvent* start = nullptr;
  const SubagentEndEvent* end = nullptr;
  std::optional<std::string> task_output;
  for (const auto& e : events) {
    if (auto* p = std::get_if<SubagentStartEvent>(&e.payload)) start = p, kinds.push_back("start");
    if (auto* p = std::get_if<SubagentEndEvent>(&e.payload)) end = p, kinds.push_back("end");
    // The parent also emits a start event, with the prompt "delegate it"; the filter keeps it out
    // of the list.
    if (auto* p = std::get_if<AgentStartEvent>(&e.payload); p && p->prompt == "Say hi") kinds.push_back("child");
    // Recorded for whichever run ends, so a child's end event leaking into the stream would add
    // "end of child says hi" to the list.
    if (auto* p = std::get_if<AgentEndEvent>(&e.payload)) kinds.push_back("end of " + p->text);
    if (auto* p = std::get_if<ToolEndEvent>(&e.payload); p && p->name == "task") task_output = p->output;
  }
  // The child's own end is told by "subagent_end" alone: the stream has one end, the parent's.
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "child", "end", "end of done"}));
  // Stops here if either event is missing, since the lines below dereference both pointers.
  ASSERT_TRUE(start && end);
  EXPECT_EQ(start->task_id.rfind("task-", 0), 0u);
  // The child's session id is built from the task id: a task "task-x" runs in session
  // "subagent-task-x".
  EXPECT_EQ(start->session_id, "subagent-" + start->task_id);
  EXPECT_EQ(start->parent_session_id, "");
  EXPECT_EQ(start->agent, "bare");
  EXPECT_EQ(start->description, "Look around");
  EXPECT_EQ(end->task_id, start->task_id);
  EXPECT_EQ(end->session_id, start->session_id);
  EXPECT_EQ(end->output, "child says hi");
  EXPECT_TRUE(end->success);
  // The optional also catches a missing end event for the tool, because an empty one never equals
  // a string.
  EXPECT_EQ(task_output, "child says hi");

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  const auto parent_tools = tool_names(sent[0]);
  const auto child_tools = tool_names(sent[1]);
  EXPECT_TRUE(has(parent_tools, "task"));
  EXPECT_TRUE(has(parent_tools, "Skill"));
  // The child is not offered the tools that start further runs, although the parent has at least
  // "task" and "Skill".
  for (const char* name : {"task", "parallel_task", "run_team", "Skill"}) EXPECT_FALSE(has(child_tools, name)) << name;
  // Ordinary tools remain, including the one from the connected server, whose name "fx" is part of
  // the tool name.
  for (const char* name : {"read", "bash", "batch", "mcp__fx__echo"}) EXPECT_TRUE(has(child_tools, name)) << name;
  EXPECT_EQ(sent[1]["messages"].back()["content"], "Say hi");
  // The body of the agent's definition file becomes part of the child's system prompt.
  EXPECT_NE(sent[1]["messages"][0]["content"].get<std::string>().find("You are bare."), std::string::npos);
}

TEST_F(TaskRun, RoundLimitComesFromTheArgumentThenTheDefinitionThenTwenty) {
  struct Case {
    Json args;
    int rounds;
  };
  Json limited = task_args("quick");
  limited["max_steps"] = 1;
  // The limited call asks for 1 step and overrides the 2 in the definition of "quick". Without the
  // argument those 2 apply, and "bare", which sets neither, gets 20.
  for (const auto& [args, rounds] : std::vector<Case>{{limited, 1}, {task_args("quick"), 2}, {task_args("bare"), 20}}) {
    provider().reset();
    Json replies = Json::array({task_call(args)});
    // The child gets exactly as many tool calls as it has rounds, so the reply after them is left
    // for the parent.
    for (int i = 0; i < rounds; ++i) replies.push_back(tool_reply("c" + std::to_string(i), "ls", Json::object()));
    replies.push_back(text_reply("parent done"));
    provider().script(replies);
    auto result = runtime::block_on(session()->send("go"));
    EXPECT_EQ(result.text, "parent done");
    auto sent = bodies();
    // The child sends one request per round and the parent two: 1 round makes 3 requests, 20
    // rounds make 22.
    ASSERT_EQ(sent.size(), static_cast<size_t>(rounds + 2)) << args.dump();
    // The child's failure is the task call's failed result, not the parent's error.
    EXPECT_EQ(last_content(sent.back()), fmt::format("Task failed: Max tool rounds ({}) exceeded", rounds));
  }
}

TEST_F(TaskRun, UnknownAgentFailsTheCallInTheForegroundAndInTheBackground) {
  for (bool background : {false, true}) {
    provider().reset();
    Json args = task_args("nobody");
    // A background call must reject an unknown agent in its own result too, instead of first
    // reporting a started task.
    args["background"] = background;
    provider().script(Json::array({task_call(args), text_reply("ok")}));
    auto events = drain(runtime::block_on(session()->stream("go")));
    std::string output;
    for (const auto& e : events) {
      EXPECT_FALSE(std::holds_alternative<SubagentStartEvent>(e.payload));
      if (auto* p = std::get_if<ToolEndEvent>(&e.payload)) {
        output = p->output;
        // The task call is the one tool call scripted here, so this end event is its own.
        EXPECT_EQ(p->exit_code, 1);
      }
    }
    EXPECT_NE(output.find("Unknown agent type: 'nobody'"), std::string::npos) << output;
    // Both requests are the parent's; no child reached the model.
    EXPECT_EQ(bodies().size(), 2u);
  }
}

TEST_F(TaskRun, BackgroundTaskAnswersAtOnceWithAnIdOtherThanItsEvents) {
  auto s = session();
  auto tool = s->parts().tool_executor->registry()->get("task");
  // The receiver exists before the tool is called, so the start event cannot be sent before anyone
  // listens.
  auto [tx, rx] = runtime::broadcast<AgentEvent>(64);
  // No run surrounds this direct call, so the context is given the sender that the child's events
  // go through.
  ToolContext ctx = ToolContext(workspace.path()).with_agent_event_tx(std::make_shared<AgentEventSender>(tx));
  provider().script(Json::array({text_reply("background answer")}));
  Json args = Json{{"agent", "bare"}, {"description", "Later"}, {"prompt", "Work"}, {"background", true}};
  ToolOutput out = runtime::block_on(tool->execute(args, ctx));
  EXPECT_TRUE(out.success);
  const std::string prefix = "Task started in background. Task ID: task-";
  ASSERT_EQ(out.content.rfind(prefix, 0), 0u) << out.content;
  // The prefix ends in "task-", 5 characters long. Starting 5 earlier keeps them in the id, so it
  // has the same form as the ids in the events.
  const std::string id = out.content.substr(prefix.size() - 5);

  auto next = [&rx]() -> AgentEvent {
    // Blocks until the next event arrives, which lets the test follow a child that works in the
    // background.
    auto item = runtime::block_on(rx.recv());
    EXPECT_TRUE(item.is_value());
    return *item.value;
  };
  AgentEvent first = next();
  auto* start = std::get_if<SubagentStartEvent>(&first.payload);
  ASSERT_TRUE(start);
  // The id in the tool's answer cannot be used to find the task's events; those share an id of
  // their own.
  EXPECT_NE(start->task_id, id);
  // Passes over the child's other events until its end event. Waiting for it also keeps the test
  // from finishing while the child is still at work.
  while (true) {
    AgentEvent e = next();
    if (auto* end = std::get_if<SubagentEndEvent>(&e.payload)) {
      EXPECT_EQ(end->task_id, start->task_id);
      EXPECT_EQ(end->output, "background answer");
      break;
    }
  }
}

TEST_F(TaskRun, ChildOutsideARunHasNoEventSender) {
  auto s = session();
  provider().script(Json::array({text_reply("quiet answer")}));
  // The executor is called outside a run, with no event sender supplied.
  auto result = runtime::block_on(s->parts().tool_executor->execute("task", task_args("bare")));
  EXPECT_EQ(result.output, "quiet answer");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  // With nobody to receive events the child's model call is not streamed. A request without the
  // field counts as not streamed.
  EXPECT_FALSE(sent[0].value("stream", false));
}

// What a child's bash call became, for one session and one task.
struct GuardCase {
  std::string name;
  // Changes a fresh set of options for its case, so settings do not carry over from one case to
  // the next.
  std::function<void(SessionOptions&)> options;
  std::string agent;
  // Passed on as the task argument of the same name.
  bool permissive;
  std::string want;  // found in the tool result the child's model is shown
};

TEST_F(TaskRun, ChildCallsAlsoPassTheSessionsGuardRails) {
  auto allow_all = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
  auto ask_but_task = std::make_shared<PermissionPolicy>();
  // Allows the parent's own "task" call without a question, so the question under test is the one
  // about the child's bash call.
  ask_but_task->allow.emplace_back("task");
  auto deny_bash = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive().with_deny("bash"));
  auto approves =
      std::make_shared<ScriptedConfirmations>(ConfirmationResponse{true, std::nullopt}, 5000, TimeoutAction::Reject);
  auto refuses =
      std::make_shared<ScriptedConfirmations>(ConfirmationResponse{false, "not now"}, 5000, TimeoutAction::Reject);
  auto hooks = std::make_shared<RecordingHooks>();
  // The hook stops bash alone, so the parent's task call still goes through and a child exists to
  // be blocked.
  hooks->block_tool = "bash";
  auto sandbox = std::make_shared<RecordingSandbox>();
  // The first two cases differ in the permissive flag alone: without it the child's bash call
  // needs a confirmation nobody can give. The later cases keep the flag set and show that it does
  // not lift the session's deny rule, its questions, its hook or the guard in the agent's
  // definition. The expected text of the last case includes "sandboxed: ", because "from host" by
  // itself would also match a command run outside the sandbox.
  const std::vector<GuardCase> cases{
      {"non-permissive child", [&](SessionOptions& o) { o.permission_checker = allow_all; }, "bare", false,
       "Tool 'bash' requires confirmation but no HITL confirmation manager is configured."},
      {"permissive child", [&](SessionOptions& o) { o.permission_checker = allow_all; }, "bare", true, "from host"},
      {"session deny beats permissive", [&](SessionOptions& o) { o.permission_checker = deny_bash; }, "bare", true,
       "Permission denied: Tool 'bash' is blocked by permission policy."},
      {"session asks without a manager", [&](SessionOptions& o) { o.permission_checker = ask_but_task; }, "bare", true,
       "Tool 'bash' requires confirmation but no HITL confirmation manager is configured."},
      {"session asks its manager, which approves",
       [&](SessionOptions& o) {
         o.permission_checker = ask_but_task;
         o.confirmation_manager = approves;
       },
       "bare", true, "from host"},
      {"session asks its manager, which refuses",
       [&](SessionOptions& o) {
         o.permission_checker = ask_but_task;
         o.confirmation_manager = refuses;
       },
       "bare", true, "Tool 'bash' execution was REJECTED by the user. Reason: not now."},
      {"definition guard", [&](SessionOptions& o) { o.permission_checker = allow_all; }, "nobash", true,
       "Defense-in-depth: Tool 'bash' is blocked by guard permission policy"},
      {"session hook",
       [&](SessionOptions& o) {
         o.permission_checker = allow_all;
         o.hook_executor = hooks;
       },
       "bare", true, "Tool 'bash' blocked by hook: not today"},
      {"sandboxed session",
       [&](SessionOptions& o) {
         o.permission_checker = allow_all;
         o.sandbox_handle = sandbox;
       },
       "bare", true, "sandboxed: echo from host"},
  };
  for (const auto& c : cases) {
    provider().reset();
    SessionOptions options;
    // Runs before session() sees the options, which fills in the permissive policy only where a
    // case has set no checker.
    c.options(options);
    Json args = task_args(c.agent);
    args["permissive"] = c.permissive;
    provider().script(Json::array({task_call(args), tool_reply("child-bash", "bash", {{"command", "echo from host"}}),
                                   text_reply("child done"), text_reply("done")}));
    runtime::block_on(session(std::move(options))->send("go"));
    auto sent = bodies();
    // Parent, child, child, parent: even a blocked call leaves the child running, and it reads the
    // reason in request 2.
    ASSERT_EQ(sent.size(), 4u) << c.name;
    EXPECT_NE(last_content(sent[2]).find(c.want), std::string::npos) << c.name << ": " << last_content(sent[2]);
  }
  // The sandbox is shared by the whole test, yet holds one command: just the case that set it as
  // its handle reached it.
  EXPECT_EQ(sandbox->commands(), std::vector<std::string>{"echo from host"});
}

TEST_F(TaskRun, CancellingTheParentEndsARunningChildWithoutAnEndEvent) {
  auto s = session();
  Json endless = endless_text();
  provider().script(Json::array({task_call(task_args("bare")), endless}));
  PromptStream stream = runtime::block_on(s->stream("go"));
  // The second request is the child's model call, so the child is known to be running when the
  // cancel comes.
  provider().wait_for_requests([](const Json& r) { return r.size() >= 2; });
  EXPECT_TRUE(runtime::block_on(s->cancel()));
  auto events = drain(std::move(stream));
  bool started = false;
  for (const auto& e : events) {
    started = started || std::holds_alternative<SubagentStartEvent>(e.payload);
    // A cancelled child reports no end, so a reader of the stream cannot count on an end event for
    // every start event.
    EXPECT_FALSE(std::holds_alternative<SubagentEndEvent>(e.payload));
  }
  // Shows that the child had started; otherwise the missing end event would prove nothing.
  EXPECT_TRUE(started);
  // The child's own model call is dropped: its run ended, not just its waiter.
  provider().wait_for_requests([](const Json& r) { return r.size() >= 2 && r[1]["client_gone"].get<bool>(); });
}

}  // namespace
}  // namespace uruz::testing
