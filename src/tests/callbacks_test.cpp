/*
 * Checks how Python callables answer the engine as hook handlers, session commands and slash
 * commands. Each test defines small Python functions in a fresh namespace, wraps them in the
 * native adapter and calls it with the interpreter lock released, so the adapter must take the
 * lock itself. Replies are compared in native form, and what the function saw is examined in
 * Python once the lock is back. The two tables splice one piece of Python per row into a function
 * body.
 */
#include "callbacks.hpp"

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_context.hpp"
#include "error.hpp"
#include "hooks/events.hpp"
#include "log.hpp"
#include "py/blocking.hpp"
#include "py/gil.hpp"
#include "python_env.hpp"

namespace uruz::py {
namespace {

using test::run_python;

// The callable named `name` in a namespace made from `code`.
PythonRef callable(const std::string& code, const char* name) {
  Ref scope = run_python(code);
  EXPECT_TRUE(scope);
  // EXPECT_TRUE lets the function go on, so a failed script must return here, before the lookup
  // uses a null dictionary.
  if (!scope) return PythonRef();
  // The lookup gives a borrowed reference and `scope` is dropped on return, so the result needs a
  // reference of its own.
  return PythonRef(PyDict_GetItemString(scope.get(), name));
}

// The tests look for these values again: "hello" comes back as a block reason and the count of 2
// is read in Python.
HookEvent pre_prompt_event() {
  PrePromptEvent payload;
  payload.session_id = "s-1";
  payload.prompt = "hello";
  payload.message_count = 2;
  return HookEvent{payload};
}

// A case's name in test output: its position and its Python text as an identifier
// ("07_action_continue_modified_a_1"), the same on every build.
std::string case_name(size_t index, std::string_view python) {
  // The index keeps names unique where the texts reduce to the same identifier, as `-1` and `1`
  // would.
  std::string name = fmt::format("{:02}", index);
  // Starts true so that an underscore follows the index. A run of other characters yields one
  // underscore, and only if a letter or digit comes after it: row 5, `{'action': 1}`, becomes
  // "05_action_1".
  bool gap = true;
  for (char c : python) {
    // The cast is needed because `isalnum` is undefined for negative `char` values.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// One Python expression and the response it must produce. An empty `reason` or `delay` means that
// the field must be unset, not that it goes unchecked.
struct HookReplyCase {
  const char* reply;
  HookAction action;
  std::optional<std::string> reason;
  std::optional<uint64_t> delay;
};

// GoogleTest finds this by argument lookup and prints the Python text instead of the struct's
// bytes.
void PrintTo(const HookReplyCase& c, std::ostream* out) { *out << c.reply; }

class HookReplyTable : public ::testing::TestWithParam<HookReplyCase> {};

TEST_P(HookReplyTable, ReadsThePythonReply) {
  const auto& c = GetParam();
  PythonCallbackHandler handler(callable(std::string("def hook(event):\n    return ") + c.reply + "\n", "hook"));
  HookResponse response;
  {
    GilRelease release;  // the handler takes the lock itself, as on an engine thread
    response = handler.handle(pre_prompt_event());
  }
  EXPECT_EQ(response.action, c.action) << c.reply;
  EXPECT_EQ(response.reason, c.reason) << c.reply;
  EXPECT_EQ(response.retry_delay_ms, c.delay) << c.reply;
  // Holds for every row, including the one whose reply carries a `modified` dictionary.
  EXPECT_FALSE(response.modified) << c.reply;
}

// A reply without a usable action means Continue, and the match is exact: 'Skip' continues while
// 'skip' skips. A missing or non-string reason becomes "Blocked by hook". A retry delay that is
// missing, negative, fractional or a string becomes 1000, while 250 is kept.
INSTANTIATE_TEST_SUITE_P(
    PythonCallbackHandler, HookReplyTable,
    ::testing::Values(HookReplyCase{"None", HookAction::Continue, {}, {}},
                      HookReplyCase{"True", HookAction::Continue, {}, {}},
                      HookReplyCase{"'block'", HookAction::Continue, {}, {}},
                      HookReplyCase{"['block']", HookAction::Continue, {}, {}},
                      HookReplyCase{"{'reason': 'x'}", HookAction::Continue, {}, {}},
                      HookReplyCase{"{'action': 1}", HookAction::Continue, {}, {}},
                      HookReplyCase{"{'action': 'continue', 'modified': {'a': 1}}", HookAction::Continue, {}, {}},
                      HookReplyCase{"{'action': 'Skip'}", HookAction::Continue, {}, {}},
                      HookReplyCase{"{'action': 'skip'}", HookAction::Skip, {}, {}},
                      HookReplyCase{"{'action': 'block'}", HookAction::Block, "Blocked by hook", {}},
                      HookReplyCase{"{'action': 'block', 'reason': 5}", HookAction::Block, "Blocked by hook", {}},
                      HookReplyCase{"{'action': 'block', 'reason': 'no rm'}", HookAction::Block, "no rm", {}},
                      HookReplyCase{"{'action': 'retry'}", HookAction::Retry, {}, 1000},
                      HookReplyCase{"{'action': 'retry', 'delay_ms': -1}", HookAction::Retry, {}, 1000},
                      HookReplyCase{"{'action': 'retry', 'delay_ms': 2.5}", HookAction::Retry, {}, 1000},
                      HookReplyCase{"{'action': 'retry', 'delay_ms': '10'}", HookAction::Retry, {}, 1000},
                      HookReplyCase{"{'action': 'retry', 'delay_ms': 250}", HookAction::Retry, {}, 250},
                      HookReplyCase{"dict(action='block', reason='sub')", HookAction::Block, "sub", {}}),
    [](const ::testing::TestParamInfo<HookReplyCase>& info) { return case_name(info.index, info.param.reply); });

TEST(PythonCallbackHandler, SeesTheEventAsADictAndAFailingFunctionMeansContinue) {
  Ref scope = run_python(
      "seen = []\n"
      "def hook(event):\n"
      "    seen.append(event)\n"
      "    return {'action': 'block', 'reason': event['payload']['prompt']}\n"
      "def broken(event):\n"
      "    raise ValueError('boom')\n");
  ASSERT_TRUE(scope);
  PythonCallbackHandler handler(PythonRef(PyDict_GetItemString(scope.get(), "hook")));
  PythonCallbackHandler failing(PythonRef(PyDict_GetItemString(scope.get(), "broken")));
  // Must exist before the handlers run, since the warning is logged during the failing call.
  log::LogCapture capture;
  HookResponse first, second;
  {
    GilRelease release;
    first = handler.handle(pre_prompt_event());
    second = failing.handle(pre_prompt_event());
  }
  EXPECT_EQ(first.action, HookAction::Block);
  // The reason is the prompt, which shows the payload reached the function and its reply came
  // back.
  EXPECT_EQ(first.reason, "hello");
  // Comparing with `Py_True` by address works because True is a single object; an expression that
  // failed would not match.
  EXPECT_EQ(test::eval_python("seen[0]['event_type'] == 'pre_prompt' and seen[0]['payload']['message_count'] == 2",
                              scope.get())
                .get(),
            Py_True);
  EXPECT_EQ(second.action, HookAction::Continue);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "ValueError: boom"));
  // The ValueError must be consumed by the handler, or it would surface in some later Python call
  // on this thread.
  EXPECT_FALSE(PyErr_Occurred());
}

// An empty `value` means the command must throw. An empty `error_prefix` matches any text, so in
// success rows it is the value that decides.
struct WorkItemCase {
  const char* body;
  std::optional<Json> value;
  const char* error_prefix;
};

void PrintTo(const WorkItemCase& c, std::ostream* out) { *out << c.body; }

class WorkItemTable : public ::testing::TestWithParam<WorkItemCase> {};

// Holds the command by value, so it stays alive until its own coroutine has finished.
asio::awaitable<Json> run_command(std::shared_ptr<SessionCommand> command) { co_return co_await command->execute(); }

TEST_P(WorkItemTable, ReturnValueBecomesTheJsonResult) {
  const auto& c = GetParam();
  auto command = std::make_shared<PythonCommand>(callable(std::string("def work():\n    ") + c.body + "\n", "work"));
  EXPECT_EQ(command->command_type(), "python");
  EXPECT_EQ(command->payload(), Json::object());
  std::optional<Json> value;
  std::string error;
  {
    GilRelease release;
    try {
      // The runtime's own `block_on` is used because the lock is already released and the engine's
      // `Error` should arrive here unconverted.
      value = runtime::block_on(run_command(command));
    } catch (const Error& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(value, c.value) << c.body;
  // `rfind` from position 0 is a starts-with test. Only the prefix is fixed, as Python's own
  // wording can differ between versions.
  EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.body << " gave " << error;
}

// The two failing returns stop at different stages: a set cannot be serialized at all, while NaN
// is written out by Python but is not valid JSON, so parsing it fails.
INSTANTIATE_TEST_SUITE_P(
    PythonCommand, WorkItemTable,
    ::testing::Values(WorkItemCase{"return {'a': [1, 2]}", Json{{"a", {1, 2}}}, ""},
                      WorkItemCase{"return None", Json(nullptr), ""}, WorkItemCase{"return 'text'", Json("text"), ""},
                      WorkItemCase{"return 2.5", Json(2.5), ""},
                      WorkItemCase{"return {1, 2}", std::nullopt, "Failed to serialize result: TypeError: "},
                      WorkItemCase{"return float('nan')", std::nullopt, "Failed to parse json: "},
                      WorkItemCase{"raise KeyError('k')", std::nullopt, "Python callable failed: KeyError: 'k'"}),
    [](const ::testing::TestParamInfo<WorkItemCase>& info) { return case_name(info.index, info.param.body); });

TEST(PySlashCommand, AnswersWithTheHandlersTextOrTheErrorItRaised) {
  Ref scope = run_python(
      "calls = []\n"
      "def ok(args, ctx):\n"
      "    calls.append((args, ctx))\n"
      "    return 'got ' + args\n"
      "def none(args, ctx):\n"
      "    return None\n"
      "def fails(args, ctx):\n"
      "    raise ValueError('x')\n");
  ASSERT_TRUE(scope);
  auto get = [&](const char* name) { return PythonRef(PyDict_GetItemString(scope.get(), name)); };
  PySlashCommand ok("deploy", "Deploys", get("ok")), none("n", "", get("none")), fails("f", "", get("fails"));
  CommandContext ctx;
  ctx.session_id = "s-9";
  ctx.workspace = "/w";
  ctx.model = "openai/gpt-4o";
  ctx.history_len = 3;
  ctx.total_tokens = 120;
  ctx.total_cost = 0.25;
  ctx.tool_names = {"read", "mcp__git__log"};
  // Set in the context but not passed on: the key list checked below has no entry for the servers.
  ctx.mcp_servers = count_mcp_servers(ctx.tool_names);
  CommandOutput first, second, third;
  {
    GilRelease release;
    first = ok.execute("prod now", ctx);
    second = none.execute("", ctx);
    third = fails.execute("", ctx);
  }
  EXPECT_EQ(ok.name(), "deploy");
  EXPECT_EQ(ok.description(), "Deploys");
  EXPECT_FALSE(ok.usage());
  EXPECT_EQ(first.text, "got prod now");
  EXPECT_FALSE(first.action);
  // None is not a string, so it is answered as a TypeError, in the same form as an exception
  // raised by the handler.
  EXPECT_EQ(second.text.rfind("Command error: TypeError: ", 0), 0u) << second.text;
  EXPECT_EQ(third.text, "Command error: ValueError: x");
  // `list` of a dictionary gives its keys in insertion order, so this fixes the order as well as
  // the set of keys.
  EXPECT_EQ(
      test::eval_python("list(calls[0][1]) == ['session_id', 'workspace', 'model', 'history_len', 'total_tokens', "
                        "'total_cost', 'tool_names'] and calls[0][1]['tool_names'] == ['read', 'mcp__git__log'] "
                        "and calls[0][1]['total_cost'] == 0.25 and calls[0][1]['history_len'] == 3",
                        scope.get())
          .get(),
      Py_True);
}

}  // namespace
}  // namespace uruz::py
