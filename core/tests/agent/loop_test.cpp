/*
 * Drives the agent loop from end to end against a scripted model and checks the result or error
 * text, the event stream and the requests the model received. A LoopFixture takes a list of Steps
 * and the model uses up one per call, so a spare Step at the end shows whether the loop stopped in
 * time. Settings go into f.config before run(), whose second argument chooses whether events are
 * sent, and with them whether the model is streamed. A failed run hands back its messages in
 * error_messages.
 */
#include "agent/loop.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "log.hpp"
#include "loop_fakes.hpp"
#include "security/default_provider.hpp"

namespace uruz::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The result holds the given history, then the prompt, then the answer: one earlier message plus
// two new ones makes three. The single text arrives as two deltas because the scripted stream cuts
// it in two.
TEST(AgentLoop, PlainAnswerGivesTheFourEventsAndTwoMessages) {
  LoopFixture f({Step{"Done."}});
  std::vector<Message> history{Message::user("earlier")};
  auto out = f.run("hi", true, history);
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.types(), (Strings{"agent_start", "turn_start", "text_delta", "text_delta", "turn_end", "agent_end"}));
  EXPECT_EQ(out.result->text, "Done.");
  ASSERT_EQ(out.result->messages.size(), 3u);
  EXPECT_EQ(out.result->messages[1].text(), "hi");
  EXPECT_EQ(out.result->messages[2].role, "assistant");
  EXPECT_EQ(out.result->tool_calls_count, 0u);
  EXPECT_EQ(out.result->usage.total_tokens, 15u);
  EXPECT_EQ(std::get<AgentStartEvent>(out.events[0].payload).prompt, "hi");
  EXPECT_EQ(std::get<TurnStartEvent>(out.events[1].payload).turn, 1u);
  EXPECT_TRUE(f.llm->request(0).streaming);
}

// The address is cut over three pieces and the phone number over two, so masking piece by piece
// would find neither. The deltas can equal the masked end text only if the loop holds back text
// that may still turn out to be part of a secret; sending "Write to bob" at once would already
// leak the name.
TEST(AgentLoop, TextDeltasAreMaskedAsTheEndIsWithASecretSplitAcrossThem) {
  auto security = DefaultSecurityProvider::with_config({});
  const std::vector<std::string> pieces = {"Write to bob", "@exam", "ple.org", " or call 555-", "123-4567", " today."};
  std::string text;
  for (const auto& p : pieces) text += p;
  Step step{text};
  step.text_pieces = pieces;
  LoopFixture f({step});
  f.config.security_provider = security;
  // With continuation off the one Step is the whole run, whatever the wording of the text
  // suggests.
  f.config.continuation_enabled = false;
  auto out = f.run("hi");
  ASSERT_TRUE(out.result) << out.error;
  std::string streamed;
  std::string end;
  for (const auto& e : out.events) {
    if (auto* delta = std::get_if<TextDeltaEvent>(&e.payload)) streamed += delta->text;
    if (auto* last = std::get_if<AgentEndEvent>(&e.payload)) end = last->text;
  }
  EXPECT_EQ(end, "Write to [REDACTED:EMAIL] or call [REDACTED:PHONE] today.");
  EXPECT_EQ(streamed, end);
  EXPECT_EQ(out.result->text, end);
}

// Nobody would read deltas here, so the request is not a streaming one. No memory is configured
// either, which is why the system prompt reaches the model exactly as the loop builds it.
TEST(AgentLoop, WithoutAnEventChannelTheModelIsCalledPlainly) {
  LoopFixture f({Step{"Done."}});
  auto out = f.run("hi", false);
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_TRUE(out.events.empty());
  EXPECT_FALSE(f.llm->request(0).streaming);
  EXPECT_EQ(f.llm->request(0).system, f.loop().system_prompt());
}

// The second call is told to fail. A failing tool does not end the run: its text goes back to the
// model as an error result, and the call still counts in tool_calls_count.
TEST(AgentLoop, ToolCallsRunAndTheirResultsFeedTheNextTurn) {
  LoopFixture f({Step{"", {call("c1", "echo", {{"text", "a"}}), call("c2", "echo", {{"text", "b"}, {"fail", true}})}},
                 Step{"All done."}});
  auto out = f.run("go");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->tool_calls_count, 2u);
  EXPECT_EQ(out.count("tool_end"), 2u);
  // history: user, assistant(tool_use x2), result, result, assistant
  ASSERT_EQ(out.result->messages.size(), 5u);
  auto second = f.llm->request(1).messages;
  // The second request carries the prompt, the assistant message with both calls, and one message
  // per result, in call order.
  ASSERT_EQ(second.size(), 4u);
  const auto* r1 = second[2].content[0].as<ContentBlock::ToolResult>();
  const auto* r2 = second[3].content[0].as<ContentBlock::ToolResult>();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(std::get<std::string>(r1->content.value), "echo:a");
  // is_error is optional, so this comparison also demands that the flag is set; an empty one would
  // not equal false.
  EXPECT_EQ(r1->is_error, false);
  EXPECT_EQ(std::get<std::string>(r2->content.value), "failed:b");
  EXPECT_EQ(r2->is_error, true);
  // turn_end of the tool turn comes before its tools run
  auto types = out.types();
  auto turn_end = std::find(types.begin(), types.end(), "turn_end");
  auto tool_end = std::find(types.begin(), types.end(), "tool_end");
  EXPECT_LT(turn_end, tool_end);
}

// The script asks for a tool 60 times, more than the default limit of 50 rounds. The check comes
// before the 51st model call, so exactly 50 calls are made and the tools of round 50 still run.
// That leaves the prompt plus 50 pairs of assistant message and tool result, 101 messages in all.
TEST(AgentLoop, RoundLimitEndsTheRunBeforeTheNextModelCall) {
  std::vector<Step> steps;
  for (int i = 0; i < 60; ++i) steps.push_back(Step{"", {call("c" + std::to_string(i), "echo", {{"text", "x"}})}});
  LoopFixture f(steps);
  auto out = f.run("loop forever");
  EXPECT_EQ(out.error, "Max tool rounds (50) exceeded");
  EXPECT_EQ(f.llm->calls(), 50u);
  ASSERT_FALSE(out.events.empty());
  EXPECT_EQ(out.events.back().type(), "error");
  EXPECT_EQ(std::get<ErrorEvent>(out.events.back().payload).message, "Max tool rounds (50) exceeded");
  // the work done is handed back with the error
  EXPECT_EQ(out.error_messages.size(), 1u + 50u * 2u);

  // With a limit of one, the tool result is never shown to the model: the run fails although a
  // second Step is ready.
  LoopFixture one({Step{"", {call("c1", "echo", {{"text", "x"}})}}, Step{"never"}});
  one.config.max_tool_rounds = 1;
  auto limited = one.run("once");
  EXPECT_EQ(limited.error, "Max tool rounds (1) exceeded");
  EXPECT_EQ(one.llm->calls(), 1u);
}

// Each text ends in a colon and so looks unfinished. Three injected messages lead to four model
// calls, and the fourth text, "More:", is then accepted as the answer although it looks unfinished
// too.
TEST(AgentLoop, ContinuationIsInjectedAtMostThreeTimes) {
  LoopFixture f({Step{"Next:"}, Step{"Then:"}, Step{"And:"}, Step{"More:"}, Step{"unused"}});
  auto out = f.run("work");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->text, "More:");
  EXPECT_EQ(f.llm->calls(), 4u);
  size_t continuations = 0;
  for (const auto& m : out.result->messages)
    if (m.role == "user" && m.text().rfind("The task is not yet complete. Continue working.", 0) == 0) ++continuations;
  EXPECT_EQ(continuations, 3u);

  // A continuation needs another model call, which a limit of one round does not leave. The run
  // then succeeds with the text it has instead of failing with the round limit error.
  LoopFixture single({Step{"Next:"}, Step{"unused"}});
  single.config.max_tool_rounds = 1;
  auto once = single.run("work");
  ASSERT_TRUE(once.result) << once.error;
  EXPECT_EQ(single.llm->calls(), 1u);

  // An empty text counts as incomplete, yet with continuation switched off it ends the run as a
  // valid, empty answer.
  LoopFixture off({Step{""}});
  off.config.continuation_enabled = false;
  auto empty = off.run("work");
  ASSERT_TRUE(empty.result) << empty.error;
  EXPECT_EQ(empty.result->text, "");
}

TEST(AgentLoop, LooksIncompleteJudgesTheLastParagraphByWholeWords) {
  struct Case {
    std::string text;
    bool incomplete;
  };
  // With the colon added this is a paragraph of 201 characters, which is taken as complete: a
  // closing mark only tells against a short paragraph.
  const std::string long_plain(200, 'x');
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"Here is the plan:", true},
      {"Working on it...", true},
      {"Working on it\xE2\x80\xA6", true},
      {"First,", true},
      {"Done.", false},
      {std::string(90, 'a') + " I'll run the tests next.", true},
      {"I WILL check the logs and report back once I have looked at every file in the tree.", true},
      {long_plain + ":", false},
      {"Fixed the bug in parser.c and the test passes now.\n\nLet me know if you need anything else.", false},
      {"The change is in place and every test is green now, nothing is left to be done here.\n\nLet me know.", false},
      {"Let me know if this works; let me check the other file too, it may need the same fix applied.", true},
      {"The build prints 'i will ' in its banner, which is harmless and expected in this project setup.\n\nAll good.",
       false},
      {"Skill'll do it: the configuration was updated everywhere and now compiles without any warnings.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentLoop::looks_incomplete(c.text), c.incomplete) << c.text;
}

// The default threshold allows three attempts, each using one failing Step. The final error names
// the number of attempts and the general failure, not the scripted cause "boom".
TEST(AgentLoop, CircuitBreakerRetriesPlainCallsAndGivesUp) {
  log::LogCapture logs;
  LoopFixture f({Step{"", {}, {}, "boom"}, Step{"", {}, {}, "boom"}, Step{"", {}, {}, "boom"}});
  auto out = f.run("x", false);
  EXPECT_EQ(out.error, "LLM circuit breaker triggered: failed after 3 attempt(s): LLM call failed");
  EXPECT_EQ(f.llm->calls(), 3u);
  // Three attempts mean two retries, hence at least two warnings.
  EXPECT_EQ(logs.texts(log::Level::Warn).size() >= 2, true);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "LLM call failed, will retry"));

  LoopFixture once({Step{"", {}, {}, "boom"}});
  // A threshold of zero still allows one attempt; its error comes back without the circuit breaker
  // wording.
  once.config.circuit_breaker_threshold = 0;
  auto single = once.run("x", false);
  EXPECT_EQ(single.error, "LLM call failed: LLM call failed");
  EXPECT_EQ(once.llm->calls(), 1u);
}

// Streaming stops after two attempts, although the default threshold gives plain calls three. A
// third attempt would reach the unused Step and turn the failure into a success.
TEST(AgentLoop, StreamingMakesAtMostTwoAttempts) {
  Step refused{"", {}, {}, "no stream"};
  refused.stream_setup_fails = true;
  Step fallback_fails{"", {}, {}, "fallback down"};
  // When a stream cannot be opened, the same attempt falls back to a plain call. Each attempt
  // therefore uses two Steps, four for both. The error quotes the cause of the stream failure, not
  // that of the fallback.
  LoopFixture f({refused, fallback_fails, refused, fallback_fails, Step{"unused"}});
  auto out = f.run("x");
  EXPECT_EQ(out.error,
            "LLM circuit breaker triggered: failed after 2 attempt(s): LLM streaming call failed (no stream); "
            "non-streaming fallback also failed");
  EXPECT_EQ(out.events.back().type(), "error");

  // A stream that opens but breaks off has no plain fallback, so each attempt uses one Step.
  Step cut{"partial"};
  cut.stream_without_done = true;
  LoopFixture g({cut, cut, Step{"unused"}});
  auto cut_out = g.run("x");
  EXPECT_EQ(cut_out.error,
            "LLM circuit breaker triggered: failed after 2 attempt(s): Stream ended without final response");
  // Deltas already sent are not taken back: two attempts with two deltas each give four, and a
  // reader of the events sees the partial text twice.
  EXPECT_EQ(cut_out.count("text_delta"), 4u);
}

// The model would answer after 30 seconds and the token is cancelled after 100 ms. The limit of 20
// seconds leaves room for a slow machine but still fails a run that waits for the model.
TEST(AgentLoop, CancellationDuringAStreamEndsTheRunWithoutAnErrorEvent) {
  Step slow{"late"};
  slow.delay = 30s;
  LoopFixture f({slow});
  runtime::CancellationToken token;
  // The thread holds a copy of the token; copies share one state, so cancelling this one stops the
  // run.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto out = f.run("x", true, {}, token);
  // Join before the checks: an ASSERT that returned early would destroy a joinable thread, which
  // ends the process.
  canceller.join();
  EXPECT_EQ(out.error, "Operation cancelled by user");
  EXPECT_EQ(out.count("error"), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(out.error_messages.size(), 1u);  // the user message stays with the error
}

// Here the wait is inside the tool, not the model. The later cancel at 200 ms gives the run time
// to get that far, and a tool that ignored it would hold the run for 30 seconds.
TEST(AgentLoop, CancellationReachesARunningTool) {
  LoopFixture f({Step{"", {call("c1", "echo", {{"text", "x"}, {"sleep_ms", 30000}})}}, Step{"unused"}});
  runtime::CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto out = f.run("x", false, {}, token);
  canceller.join();
  EXPECT_EQ(out.error, "Operation cancelled by user");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The hook replaces the prompt with "other". The replacement is what memory is searched with and
// what the stored experience names, while the start event and the message history keep the user's
// own "mine".
TEST(AgentLoop, HooksSeeThePromptTheGenerationsAndTheResponse) {
  LoopFixture f({Step{"", {call("c1", "echo", {{"text", "a"}})}}, Step{"ok"}});
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->new_prompt = "other";
  f.config.hook_executor = hooks;
  auto memory = std::make_shared<FakeMemoryStore>();
  f.config.memory = AgentMemory::with_config(memory, {});
  auto out = f.run("mine");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(std::get<AgentStartEvent>(out.events[0].payload).prompt, "mine");
  EXPECT_EQ(out.result->messages[0].text(), "mine");
  // Memory is searched once per run, not once per turn, although this run has two turns.
  ASSERT_EQ(memory->queries.size(), 1u);
  EXPECT_EQ(memory->queries[0], "other");
  // post_tool_use and post_response are detached: wait for them
  for (int i = 0; i < 500 && hooks->types().size() < 7; ++i) std::this_thread::sleep_for(2ms);
  auto types = hooks->types();
  // Returns a count, so a hook that fires twice fails the check as well as one that does not fire.
  auto has = [&](HookEventType t) { return std::count(types.begin(), types.end(), t); };
  EXPECT_EQ(has(HookEventType::PrePrompt), 1);
  EXPECT_EQ(has(HookEventType::GenerateStart), 2);
  EXPECT_EQ(has(HookEventType::GenerateEnd), 2);
  EXPECT_EQ(has(HookEventType::PreToolUse), 1);
  EXPECT_EQ(has(HookEventType::PostToolUse), 1);
  EXPECT_EQ(has(HookEventType::PostResponse), 1);
  ASSERT_EQ(memory->stored.size(), 1u);
  EXPECT_EQ(memory->stored[0].content, "Success: other\nTools: echo\nResult: echo:a");
  EXPECT_EQ(out.count("memory_stored"), 1u);
}

// Each recalled item gives its own event and its own bullet, whereas the search is reported once.
// The section is searched for inside the prompt because other text comes before it.
TEST(AgentLoop, MemoryRecallExtendsTheSystemPrompt) {
  LoopFixture f({Step{"ok"}});
  auto memory = std::make_shared<FakeMemoryStore>();
  memory->recalled = {MemoryItem::create("tip one"), MemoryItem::create("tip two")};
  f.config.memory = AgentMemory::with_config(memory, {});
  auto out = f.run("task");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.count("memory_recalled"), 2u);
  EXPECT_EQ(out.count("memories_searched"), 1u);
  std::string system = *f.llm->request(0).system;
  EXPECT_NE(system.find("\n\n## Relevant past experience\n- tip one\n- tip two"), std::string::npos);
}

// The caller has already put the prompt into the list, so the model gets exactly that one message;
// the result adds only the answer.
TEST(AgentLoop, ExecuteFromMessagesAppendsNothing) {
  LoopFixture f({Step{"ok"}});
  auto loop = f.loop();
  std::vector<Message> given{Message::user("built by caller")};
  AgentResult r = runtime::block_on(loop.execute_from_messages(given, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(f.llm->request(0).messages.size(), 1u);
  EXPECT_EQ(r.messages.size(), 2u);
}

// Without a session id the log line says "none" while the hook receives an empty string.
TEST(AgentLoop, ExecuteRunsThePromptWithoutASessionIdOnTheGivenHistoryAndSender) {
  LoopFixture f({Step{"Done."}});
  auto hooks = std::make_shared<RecordingHooks>();
  f.config.hook_executor = hooks;
  auto loop = f.loop();
  // Nothing reads the channel until the run is over, so it must have room for every event of the
  // run; 256 is ample for these six.
  auto [tx, rx] = runtime::channel<AgentEvent>(256);
  log::LogCapture capture;
  AgentResult r = runtime::block_on(loop.execute({Message::user("earlier")}, "hi", std::move(tx)));
  EXPECT_EQ(r.text, "Done.");
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].text(), "earlier");
  EXPECT_EQ(r.messages[1].text(), "hi");
  Strings types;
  while (auto event = rx.try_recv()) types.emplace_back(event->type());
  EXPECT_EQ(types, (Strings{"agent_start", "turn_start", "text_delta", "text_delta", "turn_end", "agent_end"}));
  EXPECT_TRUE(capture.contains(log::Level::Info, "qox.agent.execute started qox.session.id=none"));
  // The response hook is detached and may still be adding its event, so the list is read under its
  // lock.
  std::lock_guard lock(hooks->mutex);
  auto pre_prompt = std::find_if(hooks->events.begin(), hooks->events.end(),
                                 [](const HookEvent& e) { return e.event_type() == HookEventType::PrePrompt; });
  ASSERT_NE(pre_prompt, hooks->events.end());
  EXPECT_EQ(std::get<PrePromptEvent>(pre_prompt->payload).session_id, "");
}

}  // namespace
}  // namespace uruz::testing
