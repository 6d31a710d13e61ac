/*
 * Tests how engine events turn into Python `AgentEvent` objects and how a stream hands them to
 * sync and async readers. The conversion tests go from a native event to its attributes, its text
 * form and its look from Python. The stream tests place a channel between the test, which sends,
 * and a Python object named `stream`, which reads, so each test decides what is waiting and when
 * the channel closes. The stress tests hand the sender to a producer thread and load every CPU, to
 * catch events that are lost, repeated or reordered and wake-ups that are missed.
 */
#include "events.hpp"

#include <atomic>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/event.hpp"
#include "llm/response.hpp"
#include "py/gil.hpp"
#include "py/type_builder.hpp"
#include "python_env.hpp"
#include "runtime/runtime.hpp"

namespace uruz::py {
namespace {

using test::eval_python;
using test::repr_of;
using test::run_python;
using test::take_error;

// The first two counts add up to the total, also for odd numbers: 9 gives 4, 5 and 9.
TokenUsage usage_of(uint64_t total) {
  return TokenUsage{total / 2, total - total / 2, total, std::nullopt, std::nullopt};
}

// The attributes that are set, as "name=value" joined by blanks, in declared order.
std::string set_attributes(const PyAgentEvent& e) {
  std::string out = "type=" + e.event_type;
  // Skips an attribute only when it is unset. One that is set but empty still prints its name,
  // which is how the table tells `tool_name=` from no tool name.
  auto add = [&](const char* name, const auto& value) {
    if (!value) return;
    out += std::string(" ") + name + "=";
    // The branch is chosen at compile time because `std::to_string` does not accept a string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) out += *value;
    else out += std::to_string(*value);
  };
  // The order of these calls is the order in the expected strings of the table below.
  add("text", e.text);
  add("tool_name", e.tool_name);
  add("tool_id", e.tool_id);
  add("tool_output", e.tool_output);
  add("exit_code", e.exit_code);
  add("turn", e.turn);
  add("prompt", e.prompt);
  add("error", e.error);
  add("total_tokens", e.total_tokens);
  add("question", e.question);
  add("answer", e.answer);
  return out;
}

TEST(EventConversion, EachKindSetsItsAttributes) {
  // An engine event and the exact list of attributes it must set; an attribute that is set but not
  // listed fails the row too.
  struct Case {
    AgentEvent event;
    std::string want;
  };
  // Some values are derived. A success flag becomes an exit code, true giving 0 and false 1.
  // Subagent progress joins session and status as "s1: running", so two empty texts leave just the
  // colon and a blank. From a usage record only the total is shown.
  std::vector<Case> cases{
      {AgentEvent{AgentStartEvent{"fix it"}}, "type=start prompt=fix it"},
      {AgentEvent{TurnStartEvent{3}}, "type=turn_start turn=3"},
      {AgentEvent{TextDeltaEvent{"Hel"}}, "type=text_delta text=Hel"},
      {AgentEvent{ToolStartEvent{"c1", "read"}}, "type=tool_start tool_name=read tool_id=c1"},
      {AgentEvent{ToolInputDeltaEvent{"{\"pa"}}, "type=tool_input_delta text={\"pa"},
      {AgentEvent{ToolEndEvent{"c1", "bash", "boom", 1, Json{{"k", 1}}}},
       "type=tool_end tool_name=bash tool_id=c1 tool_output=boom exit_code=1"},
      {AgentEvent{ToolOutputDeltaEvent{"c2", "bash", "line"}},
       "type=tool_output_delta text=line tool_name=bash tool_id=c2"},
      {AgentEvent{TurnEndEvent{2, usage_of(30)}}, "type=turn_end turn=2 total_tokens=30"},
      {AgentEvent{AgentEndEvent{"done", usage_of(42), std::nullopt}}, "type=end text=done total_tokens=42"},
      {AgentEvent{ErrorEvent{"LLM error: down"}}, "type=error error=LLM error: down"},
      {AgentEvent{SubagentStartEvent{"t1", "s1", "p1", "explore", "Find files"}},
       "type=subagent_start text=s1 tool_name=explore tool_id=t1 prompt=Find files"},
      {AgentEvent{SubagentProgressEvent{"t1", "s1", "running", Json::object()}},
       "type=subagent_progress text=s1: running tool_id=t1"},
      {AgentEvent{SubagentEndEvent{"t1", "s1", "explore", "found", true}},
       "type=subagent_end text=s1 tool_name=explore tool_id=t1 tool_output=found exit_code=0"},
      {AgentEvent{SubagentEndEvent{"t2", "s2", "plan", "gave up", false}},
       "type=subagent_end text=s2 tool_name=plan tool_id=t2 tool_output=gave up exit_code=1"},
      {AgentEvent{BtwAnswerEvent{"why?", "because", usage_of(7)}},
       "type=btw_answer total_tokens=7 question=why? answer=because"},
      // The kinds EventType names arrive under those names.
      {AgentEvent{ConfirmationRequiredEvent{"c3", "bash", Json::object(), 5000}},
       "type=confirmation_required tool_name=bash tool_id=c3"},
      {AgentEvent{ConfirmationReceivedEvent{"c3", true, std::nullopt}}, "type=confirmation_received tool_id=c3"},
      {AgentEvent{ConfirmationTimeoutEvent{"c3", "rejected"}}, "type=confirmation_timeout tool_id=c3"},
      {AgentEvent{PermissionDeniedEvent{"c4", "write", Json::object(), "denied by rule"}},
       "type=permission_denied text=denied by rule tool_name=write tool_id=c4"},
      {AgentEvent{ExternalTaskPendingEvent{"x1", "s1", SessionLane::Execute, "tool:bash", Json::object(), 1000}},
       "type=external_task_pending tool_name=tool:bash tool_id=x1"},
      {AgentEvent{ExternalTaskCompletedEvent{"x1", "s1", false}},
       "type=external_task_completed tool_id=x1 exit_code=1"},
      {AgentEvent{ExternalTaskCompletedEvent{"x2", "s1", true}}, "type=external_task_completed tool_id=x2 exit_code=0"},
      // Empty texts and zero counts are set, not left unset.
      {AgentEvent{ToolStartEvent{"", ""}}, "type=tool_start tool_name= tool_id="},
      {AgentEvent{ToolEndEvent{"i", "n", "", -7, std::nullopt}},
       "type=tool_end tool_name=n tool_id=i tool_output= exit_code=-7"},
      {AgentEvent{TurnEndEvent{0, TokenUsage{}}}, "type=turn_end turn=0 total_tokens=0"},
      {AgentEvent{AgentEndEvent{"", TokenUsage{}, LlmResponseMeta{}}}, "type=end text= total_tokens=0"},
      {AgentEvent{ErrorEvent{""}}, "type=error error="},
      {AgentEvent{SubagentProgressEvent{"", "", "", Json::object()}}, "type=subagent_progress text=:  tool_id="},
      {AgentEvent{BtwAnswerEvent{"", "", TokenUsage{7, 4, 11, 2, 0}}},
       "type=btw_answer total_tokens=11 question= answer="},
      // Everything else is told apart only as unknown.
      {AgentEvent{ContextResolvingEvent{{"a"}}}, "type=unknown"},
      {AgentEvent{ContextResolvedEvent{1, 2}}, "type=unknown"},
      {AgentEvent{CommandDeadLetteredEvent{"c", "t", "l", "e", 1}}, "type=unknown"},
      {AgentEvent{CommandRetryEvent{"c", "t", "l", 1, 2}}, "type=unknown"},
      {AgentEvent{QueueAlertEvent{"warn", "depth", "deep"}}, "type=unknown"},
      {AgentEvent{TaskUpdatedEvent{"s", {}}}, "type=unknown"},
      {AgentEvent{MemoryStoredEvent{"m", "t", 0.5f, {"x"}}}, "type=unknown"},
      {AgentEvent{MemoryRecalledEvent{"m", "c", 0.5f}}, "type=unknown"},
      {AgentEvent{MemoriesSearchedEvent{"q", {}, 1}}, "type=unknown"},
      {AgentEvent{MemoryClearedEvent{"working", 2}}, "type=unknown"},
      {AgentEvent{PlanningStartEvent{"p"}}, "type=unknown"},
      {AgentEvent{PlanningEndEvent{ExecutionPlan{}, 1}}, "type=unknown"},
      {AgentEvent{StepStartEvent{"s", "d", 1, 2}}, "type=unknown"},
      {AgentEvent{StepEndEvent{"s", TaskStatus::Completed, 1, 2}}, "type=unknown"},
      {AgentEvent{GoalExtractedEvent{AgentGoal{}}}, "type=unknown"},
      {AgentEvent{GoalProgressEvent{"g", 0.5f, 1, 2}}, "type=unknown"},
      {AgentEvent{GoalAchievedEvent{"g", 1, 2}}, "type=unknown"},
      {AgentEvent{ContextCompactedEvent{"s", 2, 1, 0.5f}}, "type=unknown"},
      {AgentEvent{PersistenceFailedEvent{"s1", "save", "disk full"}}, "type=unknown"},
  };
  // Collects the variant index of each event. Several rows of one kind count once, so the size can
  // be compared with the number of alternatives.
  std::set<size_t> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(set_attributes(convert_event(c.event)), c.want) << c.event.type();
    kinds.insert(c.event.payload.index());
  }
  // Every kind has its case: a new kind must be given its Python form here.
  EXPECT_EQ(kinds.size(), std::variant_size_v<AgentEvent::Payload>);
}

TEST(EventConversion, TextFormsFollowTheEventType) {
  ASSERT_TRUE(run_python(""));
  struct Case {
    PyAgentEvent event;
    std::string want;
  };
  // Filled in by hand to reach states directly: converting an `AgentEndEvent` sets the total, so
  // an end event without one has to be built here.
  PyAgentEvent end_without_usage, quoted, tool, turn;
  end_without_usage.event_type = "end";
  quoted.event_type = "text_delta";
  quoted.text = "say \"hi\"\n";
  tool.event_type = "tool_start";
  tool.tool_name = "read";
  turn.event_type = "turn_start";
  turn.turn = 1;
  // The type decides what is shown. An end event shows its tokens, or 0 when unset; a text is put
  // in double quotes with quotes and newlines escaped; a tool name is put in single quotes. The
  // turn number is left out, though it is set.
  for (const auto& [event, want] : std::vector<Case>{
           {end_without_usage, "AgentEvent(type='end', tokens=0)"},
           {convert_event(AgentEvent{AgentEndEvent{"x", usage_of(9), std::nullopt}}),
            "AgentEvent(type='end', tokens=9)"},
           {quoted, "AgentEvent(type='text_delta', text=\"say \\\"hi\\\"\\n\")"},
           {tool, "AgentEvent(type='tool_start', tool='read')"},
           {turn, "AgentEvent(type='turn_start')"},
       }) {
    Ref object = make_object(event);
    EXPECT_EQ(repr_of(object.get()), want);
    EXPECT_EQ(test::str_of(object.get()), want);
  }
}

TEST(EventConversion, AttributesReachPythonAndBadUtf8BecomesReplacementCharacters) {
  Ref scope = run_python("");
  ASSERT_TRUE(scope);
  // The byte 0xff never occurs in valid UTF-8. The literal is split because a hex escape takes
  // every hex digit that follows, so an adjoining `b` would become part of the number.
  Ref object = make_object(convert_event(AgentEvent{ToolEndEvent{"c1", "bash",
                                                                 "a\xff"
                                                                 "b",
                                                                 -1, std::nullopt}}));
  PyDict_SetItemString(scope.get(), "e", object.get());
  // The replacement character is compared inside Python, which avoids depending on how `repr`
  // prints it. The two None values show how unset attributes look.
  Ref values = eval_python("(e.event_type, e.tool_output == 'a\\ufffdb', e.exit_code, e.text, e.turn)", scope.get());
  EXPECT_EQ(repr_of(values.get()), "('tool_end', True, -1, None, None)");
  // Events are read-only from Python. The failed assignment leaves an exception set, which
  // `take_error` reads on the next line.
  EXPECT_LT(PyObject_SetAttrString(object.get(), "text", Py_None), 0);
  EXPECT_TRUE(take_error().starts_with("AttributeError"));
}

TEST(EventTypeConstants, NameTheDeliveredKinds) {
  // `vars` keeps the order in which the class attributes were defined, so the list below checks
  // the order too. `isupper` drops entries such as `__doc__`.
  Ref scope = run_python(
      "T = rir_uruz.EventType\n"
      "names = [n for n in vars(T) if n.isupper()]\n");
  ASSERT_TRUE(scope);
  // Fewer names than converted kinds: `tool_input_delta`, `btw_answer` and the subagent kinds have
  // an event type but no constant.
  EXPECT_EQ(repr_of(eval_python("names", scope.get()).get()),
            "['START', 'TURN_START', 'TEXT_DELTA', 'TOOL_START', 'TOOL_END', 'TOOL_OUTPUT_DELTA', 'TURN_END', "
            "'END', 'ERROR', 'CONFIRMATION_REQUIRED', 'CONFIRMATION_RECEIVED', 'CONFIRMATION_TIMEOUT', "
            "'EXTERNAL_TASK_PENDING', 'EXTERNAL_TASK_COMPLETED', 'PERMISSION_DENIED']");
  // Every constant equals the event_type of the kind it names.
  std::vector<std::pair<const char*, AgentEvent>> named{
      {"START", AgentEvent{AgentStartEvent{"p"}}},
      {"TURN_START", AgentEvent{TurnStartEvent{1}}},
      {"TEXT_DELTA", AgentEvent{TextDeltaEvent{"t"}}},
      {"TOOL_START", AgentEvent{ToolStartEvent{"i", "n"}}},
      {"TOOL_END", AgentEvent{ToolEndEvent{"i", "n", "o", 0, std::nullopt}}},
      {"TOOL_OUTPUT_DELTA", AgentEvent{ToolOutputDeltaEvent{"i", "n", "d"}}},
      {"TURN_END", AgentEvent{TurnEndEvent{1, usage_of(2)}}},
      {"END", AgentEvent{AgentEndEvent{"t", usage_of(2), std::nullopt}}},
      {"ERROR", AgentEvent{ErrorEvent{"m"}}},
      {"CONFIRMATION_REQUIRED", AgentEvent{ConfirmationRequiredEvent{"i", "n", Json::object(), 1}}},
      {"CONFIRMATION_RECEIVED", AgentEvent{ConfirmationReceivedEvent{"i", false, "no"}}},
      {"CONFIRMATION_TIMEOUT", AgentEvent{ConfirmationTimeoutEvent{"i", "rejected"}}},
      {"EXTERNAL_TASK_PENDING",
       AgentEvent{ExternalTaskPendingEvent{"i", "s", SessionLane::Query, "c", Json::object(), 1}}},
      {"EXTERNAL_TASK_COMPLETED", AgentEvent{ExternalTaskCompletedEvent{"i", "s", true}}},
      {"PERMISSION_DENIED", AgentEvent{PermissionDeniedEvent{"i", "n", Json::object(), "r"}}},
  };
  // The constant is compared with a converted event rather than with a literal, so the two cannot
  // drift apart unnoticed. A new constant needs a row above as well as a name in the list.
  for (const auto& [name, event] : named) {
    Ref constant = eval_python(std::string("T.") + name, scope.get());
    EXPECT_EQ(test::str_of(constant.get()), convert_event(event).event_type) << name;
  }
  // The message is copied to `error` because Python deletes `e` when the except block ends.
  Ref refused = run_python(
      "try:\n"
      "    rir_uruz.EventType()\n"
      "    error = None\n"
      "except TypeError as e:\n"
      "    error = str(e)\n");
  EXPECT_EQ(repr_of(eval_python("error", refused.get()).get()), "\"cannot create 'rir_uruz.EventType' instances\"");
}

// A stream over a channel that the test fills; `sender` stays with the test.
struct StreamFixture : ::testing::Test {
  // The only sender of the channel unless a test moves it away, so resetting it closes the
  // channel.
  runtime::Sender<AgentEvent> sender;
  // The globals of all Python code in one test: names set by one `run` are visible to the next and
  // to `value`.
  Ref scope;

  void SetUp() override {
    // With 256 slots, the handful of events a test sends ahead of its reader fit without waiting.
    auto [tx, rx] = runtime::channel<AgentEvent>(256);
    sender = std::move(tx);
    scope = run_python("import asyncio, threading\n");
    ASSERT_TRUE(scope);
    Ref stream = make_event_stream(std::move(rx));
    // The dictionary takes its own reference, so the stream outlives the local one and is released
    // together with `scope`.
    PyDict_SetItemString(scope.get(), "stream", stream.get());
  }

  // Does not wait: a full or closed channel fails the test. The assertion leaves only this helper,
  // not the test that called it.
  void send(AgentEvent event) { ASSERT_TRUE(sender.try_send(std::move(event))); }

  // A complete short run of three events, the last of which ends the stream.
  void send_run() {
    send(AgentEvent{AgentStartEvent{"go"}});
    send(AgentEvent{TextDeltaEvent{"Hi"}});
    send(AgentEvent{AgentEndEvent{"Hi", usage_of(12), std::nullopt}});
  }

  // Returns an empty string on success and the Python error text otherwise, so comparing with ""
  // makes a failure print its cause. The same dictionary serves as globals and locals, which lets
  // functions defined here see each other and `stream`.
  std::string run(const std::string& code) {
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, scope.get(), scope.get());
    if (!result) return take_error();
    Py_DECREF(result);
    return "";
  }

  // Evaluates one expression and returns its `repr`, so that whole lists and tuples can be
  // compared as text.
  std::string value(const std::string& expression) { return repr_of(eval_python(expression, scope.get()).get()); }
};

using EventStreamSync = StreamFixture;
using EventStreamAsync = StreamFixture;

TEST_F(EventStreamSync, YieldsTheRunThenIsExhaustedAndDropsTheReceiver) {
  send_run();
  // Already in the channel when the loop starts, so its absence from `got` shows that the end
  // event stops the reading.
  send(AgentEvent{TextDeltaEvent{"after the end"}});  // never read
  ASSERT_EQ(run("got = [(e.event_type, e.text, e.total_tokens) for e in stream]\n"), "");
  EXPECT_EQ(value("got"), "[('start', None, None), ('text_delta', 'Hi', None), ('end', 'Hi', 12)]");
  // The run's sender sees a closed channel: it can never stall on this reader.
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(run("next(stream)\n"), "StopIteration: stream exhausted");
  // No event loop runs here, yet the answer is exhaustion and not the missing loop: a finished
  // stream reports that first.
  EXPECT_EQ(run("stream.__anext__()\n"), "StopAsyncIteration: stream exhausted");
}

// An error event is delivered like any other and then closes the stream, with no end event needed.
TEST_F(EventStreamSync, AnErrorEventEndsTheStream) {
  send(AgentEvent{AgentStartEvent{"go"}});
  send(AgentEvent{ErrorEvent{"LLM error: boom"}});
  ASSERT_EQ(run("got = [(e.event_type, e.error) for e in stream]\n"), "");
  EXPECT_EQ(value("got"), "[('start', None), ('error', 'LLM error: boom')]");
  EXPECT_TRUE(sender.is_closed());
}

TEST_F(EventStreamSync, EndsWhenEverySenderIsGone) {
  send(AgentEvent{TextDeltaEvent{"partial"}});
  // Closes the channel without an end event. What was already sent must still be read before the
  // iteration stops.
  sender.reset();
  ASSERT_EQ(run("got = [e.text for e in stream]\n"), "");
  EXPECT_EQ(value("got"), "['partial']");
  EXPECT_EQ(run("next(stream)\n"), "StopIteration: stream exhausted");
}

TEST_F(EventStreamSync, ASecondReaderIsRefusedWhileOneWaits) {
  // A thread waits in next() on the empty channel, holding the stream exclusively.
  ASSERT_EQ(run("got = []\n"
                "reader = threading.Thread(target=lambda: got.append(next(stream).event_type))\n"
                "reader.start()\n"
                "def probe():\n"
                "    try:\n"
                "        stream.__anext__()\n"
                "    except RuntimeError as e:\n"
                "        return str(e)\n"
                "while probe() != 'Already mutably borrowed':\n"
                "    reader.join(0.01)\n"
                "try:\n"
                "    next(stream)\n"
                "except RuntimeError as e:\n"
                "    refused = str(e)\n"),
            "");
  // The probe loop above has made sure that the reader thread is inside `next`. Until then
  // `__anext__` fails with another RuntimeError, for want of a running loop, and the loop goes on,
  // each `join(0.01)` letting the reader run. The two ways of reading are refused with different
  // messages.
  EXPECT_EQ(value("refused"), "'Already borrowed'");
  // Wakes the waiting thread, which shows that the refused calls did not disturb its wait.
  send(AgentEvent{TextDeltaEvent{"for the reader"}});
  ASSERT_EQ(run("reader.join(60)\n"), "");
  EXPECT_EQ(value("got"), "['text_delta']");
}

TEST_F(EventStreamAsync, YieldsTheSameEventsAsTheSyncIteration) {
  send_run();
  ASSERT_EQ(run("async def collect():\n"
                "    return [(e.event_type, e.text, e.total_tokens) async for e in stream]\n"
                "got = asyncio.run(collect())\n"),
            "");
  // The same three tuples as in the sync test, so both ways of reading agree on content and on
  // where the run ends.
  EXPECT_EQ(value("got"), "[('start', None, None), ('text_delta', 'Hi', None), ('end', 'Hi', 12)]");
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(run("stream.__anext__()\n"), "StopAsyncIteration: stream exhausted");
}

TEST_F(EventStreamAsync, AClosedChannelEndsTheAsyncIteration) {
  send(AgentEvent{TextDeltaEvent{"only"}});
  // The async counterpart of losing the sender: the buffered event arrives first, then the
  // iteration ends.
  sender.reset();
  ASSERT_EQ(run("async def collect():\n"
                "    return [e.text async for e in stream]\n"
                "got = asyncio.run(collect())\n"),
            "");
  EXPECT_EQ(value("got"), "['only']");
  EXPECT_EQ(run("next(stream)\n"), "StopIteration: stream exhausted");
}

// The stream is open and its channel empty, so the missing loop is the only obstacle. The error
// comes from the call itself, before anything is awaited.
TEST_F(EventStreamAsync, NeedsARunningLoop) {
  EXPECT_EQ(run("stream.__anext__()\n"), "RuntimeError: no running event loop");
}

TEST_F(EventStreamAsync, GatheredWaitsGetDistinctConsecutiveEvents) {
  for (const char* text : {"a", "b", "c"}) send(AgentEvent{TextDeltaEvent{text}});
  // Both waits exist at the same time on one loop. The pair is sorted because which wait gets
  // which event is not fixed, only that together they take the first two; the sync read after the
  // loop has closed then gets the third.
  ASSERT_EQ(run("async def two():\n"
                "    return await asyncio.gather(stream.__anext__(), stream.__anext__())\n"
                "pair = sorted(e.text for e in asyncio.run(two()))\n"
                "third = next(stream).text\n"),
            "");
  EXPECT_EQ(value("pair"), "['a', 'b']");
  EXPECT_EQ(value("third"), "'c'");
}

TEST_F(EventStreamAsync, ACancelledWaitLosesNoEventAndLetsTheLoopEnd) {
  // Cancelled while the channel is empty: asyncio.run must still return.
  ASSERT_EQ(run("async def give_up():\n"
                "    waiting = asyncio.ensure_future(stream.__anext__())\n"
                "    await asyncio.sleep(0)\n"
                "    waiting.cancel()\n"
                "    try:\n"
                "        await waiting\n"
                "    except asyncio.CancelledError:\n"
                "        return waiting.cancelled()\n"
                "gave_up = asyncio.run(give_up())\n"),
            "");
  // The one `sleep(0)` lets the wait begin before it is cancelled. True means that the task ended
  // as cancelled and that `asyncio.run` came back although the channel had stayed empty.
  EXPECT_EQ(value("gave_up"), "True");
  // Given up with events waiting, before or after being scheduled: the first event
  // is still the next one read.
  for (const char* text : {"first", "second"}) send(AgentEvent{TextDeltaEvent{text}});
  // Two waits are dropped before their first step, one by closing it and one by cancelling its
  // task before the loop has run it. Neither may have taken an event, so the reads that follow get
  // "first" and then "second".
  ASSERT_EQ(run("async def cancel_then_read():\n"
                "    stream.__anext__().close()\n"
                "    asyncio.ensure_future(stream.__anext__()).cancel()\n"
                "    return [(await stream.__anext__()).text, (await stream.__anext__()).text]\n"
                "got = asyncio.run(cancel_then_read())\n"),
            "");
  EXPECT_EQ(value("got"), "['first', 'second']");
}

// Threads that keep every CPU busy for as long as they live, so the readers and
// the producer below are preempted at any point.
class BusyThreads {
 public:
  // One thread for each usable CPU, so the test's own threads have to compete for time.
  BusyThreads() {
    for (size_t i = 0; i < runtime::usable_cpus(); ++i)
      threads_.emplace_back([this] {
        // The flag is looked at once per 1000 spins, so a thread ends soon after it is set.
        while (!stop_) {
          // `volatile` keeps the compiler from removing a loop that has no effect.
          for (volatile int spin = 0; spin < 1000; ++spin) {
          }
        }
      });
  }
  ~BusyThreads() {
    // Must come before the joins, as the threads run until they see it.
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  // Atomic because the destroying thread writes it while the spinning threads read it.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Sends "0", "1", ... as text deltas from a thread of its own, in bursts with
// pauses of random length between them, then the run's end.
class Producer {
 public:
  Producer(runtime::Sender<AgentEvent> tx, int count)
      : thread_([tx = std::move(tx), count]() mutable {
          // The fixed seed gives the same pattern of bursts and pauses on each run; how the
          // threads interleave still varies.
          std::minstd_rand random(17);
          for (int i = 0; i < count; ++i) {
            // About one event in four is preceded by a pause of up to 19999 spins, so the reader
            // sometimes finds events waiting and sometimes has to wait itself.
            if (random() % 4 == 0)
              for (volatile unsigned spin = random() % 20000; spin > 0; --spin) {
              }
            // Waits for room when the channel is full, so the producer gets ahead of the reader by
            // no more than the channel holds. It needs no interpreter lock, so it can send while
            // Python code runs.
            runtime::block_on(tx.send(AgentEvent{TextDeltaEvent{std::to_string(i)}}));
          }
          // The end event has an empty text. It shows up as a last `''` in what the readers
          // collect, which is why they compare `got[:-1]` with the numbers.
          runtime::block_on(tx.send(AgentEvent{AgentEndEvent{"", usage_of(1), std::nullopt}}));
        }) {}
  // Returns only when all sends are through, so the stream should have been read to its end by
  // then.
  ~Producer() { thread_.join(); }

 private:
  std::thread thread_;
};

using EventStreamStress = StreamFixture;

// Writes the list as Python's `repr` does: 3 gives "['0', '1', '2']".
std::string numbers(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ", '" : "'") + std::to_string(i) + "'";
  return out + "]";
}

// Async waits given up in every way a caller can give one up, at every moment,
// while the producer sends: each event arrives exactly once, in order, and the
// stream still ends.
TEST_F(EventStreamStress, AsyncWaitsGivenUpAtAnyMomentLoseNothing) {
  constexpr int kEvents = 3000;
  // Declared before the producer and so destroyed after it: the load lasts until the last event
  // has been sent.
  BusyThreads load;
  // Optional so that the test can join the producer before the final checks.
  std::optional<Producer> producer;
  producer.emplace(std::move(sender), kEvents);
  // Mode 0 closes a wait that never started, 1 cancels a task before its first step, and 2 cancels
  // it after one turn of the loop. Modes 3 to 5 use `wait_for` with a limit of zero, of up to 0.1
  // ms, or none, picked by `mode - 3`. A cancelled task may already have its event, so its result
  // is still awaited and kept. Mode 5 waits as long as it takes, so the reading always moves on,
  // until the stream's end raises StopAsyncIteration.
  ASSERT_EQ(run("import random\n"
                "async def stress():\n"
                "    got, rounds, gave_up = [], 0, 0\n"
                "    chance = random.Random(5)\n"
                "    while True:\n"
                "        rounds += 1\n"
                "        mode = chance.randrange(6)\n"
                "        try:\n"
                "            if mode == 0:\n"
                "                stream.__anext__().close()\n"
                "                continue\n"
                "            if mode in (1, 2):\n"
                "                task = asyncio.ensure_future(stream.__anext__())\n"
                "                if mode == 2:\n"
                "                    await asyncio.sleep(0)\n"
                "                task.cancel()\n"
                "                try:\n"
                "                    got.append((await task).text)\n"
                "                except asyncio.CancelledError:\n"
                "                    gave_up += 1\n"
                "                continue\n"
                "            limit = (0, chance.random() * 1e-4, None)[mode - 3]\n"
                "            try:\n"
                "                got.append((await asyncio.wait_for(stream.__anext__(), limit)).text)\n"
                "            except asyncio.TimeoutError:\n"
                "                gave_up += 1\n"
                "        except StopAsyncIteration:\n"
                "            return got, rounds, gave_up\n"
                "got, rounds, gave_up = asyncio.run(stress())\n"),
            "");
  producer.reset();
  // One comparison covers loss, repetition and order, since the texts are the numbers in the order
  // they were sent.
  EXPECT_EQ(value("got[:-1]"), numbers(kEvents)) << "events lost, repeated or out of order";
  EXPECT_EQ(value("got[-1]"), "''");  // the end event
  EXPECT_EQ(value("gave_up > 0 and rounds > len(got)"), "True") << "no wait was ever given up";
}

// A sync reader that waits natively while a bursty producer sends: no wake-up is
// lost (the read would hang), nothing is lost or repeated.
TEST_F(EventStreamStress, ASyncReaderMissesNoWakeUp) {
  // Far more than the channel's 256 slots, so the producer can finish only if the reader drains
  // the channel while it is still sending.
  constexpr int kEvents = 20000;
  BusyThreads load;
  Producer producer(std::move(sender), kEvents);
  ASSERT_EQ(run("got = [e.text for e in stream]\n"), "");
  // The last text belongs to the end event and is left out, as in the async test.
  EXPECT_EQ(value("got[:-1]"), numbers(kEvents));
}

}  // namespace
}  // namespace uruz::py
