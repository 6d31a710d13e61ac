/*
 * Checks how a long conversation is shortened, how plans are read from model replies and carried
 * out, and how the system prompt is extended. The compaction and planner tests call those
 * functions directly, with a scripted client where a summary is needed. The plan execution and
 * prompt tests go through a LoopFixture holding canned replies. Script order matters there: the
 * reply with the plan comes first, then those for its steps. Each test builds its own script and
 * messages.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "agent/compaction.hpp"
#include "loop_fakes.hpp"
#include "planning/llm_planner.hpp"

namespace uruz::testing {
namespace {

// The message's only block is a call with empty arguments; a test pairs it with a tool result by
// giving both the same id.
Message tool_use(std::string id) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock{ContentBlock::ToolUse{id, "read", Json::object()}});
  return m;
}

TEST(Compaction, PrunesOnlyOldOutputsBeyondTheProtectedWindow) {
  // Builds one tool result per entry, oldest first, at four characters a token: 30000 becomes a
  // text of 120000 characters.
  auto history = [](std::vector<size_t> tokens) {
    std::vector<Message> m;
    for (size_t i = 0; i < tokens.size(); ++i)
      m.push_back(Message::tool_result("t" + std::to_string(i), std::string(tokens[i] * 4, 'x'), false));
    return m;
  };
  auto pruned = prune_tool_outputs(history({30000, 30000, 30000}));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(std::get<std::string>(std::get<ContentBlock::ToolResult>((*pruned)[0].content[0].value).content.value),
            "[output pruned \xE2\x80\x94 re-read file or re-run command if needed]");
  // The newest output survives whole: 30000 * 4 = 120000 characters.
  EXPECT_EQ(
      std::get<std::string>(std::get<ContentBlock::ToolResult>((*pruned)[2].content[0].value).content.value).size(),
      120000u);
  // Without a third output of that size nothing is old enough to prune, and the result is empty
  // rather than an unchanged copy.
  EXPECT_FALSE(prune_tool_outputs(history({30000, 30000})));
  EXPECT_FALSE(prune_tool_outputs(history({45000, 10000})));
}

TEST(Compaction, SummarisesTheMiddleWithoutPartingAToolPair) {
  auto llm = std::make_shared<ScriptedClient>(std::vector<Step>{Step{"SUMMARY"}, Step{"SUMMARY"}});
  std::vector<Message> plain;
  for (int i = 0; i < 31; ++i) plain.push_back(Message::user("m" + std::to_string(i)));
  auto out = runtime::block_on(compact_messages("s", plain, llm));
  ASSERT_TRUE(out);
  // Messages m2 to m10, nine in all, give way to one summary: 31 - 9 + 1 = 23. The summary sits at
  // index 2, after the two messages kept from the start.
  ASSERT_EQ(out->size(), 23u);
  EXPECT_EQ((*out)[2].text(), "[Context Summary: The following is a summary of earlier conversation]\nSUMMARY");
  std::string request = llm->request(0).messages[0].text();
  // The newline after m2 makes the match exact, and m10 present with m11 absent fixes where the
  // summarised range ends.
  EXPECT_NE(request.find("user: m2\n\nuser: m3"), std::string::npos);
  EXPECT_NE(request.find("user: m10"), std::string::npos);
  EXPECT_EQ(request.find("user: m11"), std::string::npos);
  // Pins the template's length, so any edit that changes its size must update this number.
  EXPECT_EQ(compaction_template().size(), 1079u);

  // message 10 holds a tool call whose result is message 11: the tail keeps both.
  std::vector<Message> paired = plain;
  // The plain run cut between messages 10 and 11, so a pair placed exactly there would be split if
  // the cut did not move.
  paired[10] = tool_use("t");
  paired[11] = Message::tool_result("t", "r", false);
  auto kept = runtime::block_on(compact_messages("s", paired, llm));
  ASSERT_TRUE(kept);
  bool found_use = false;
  for (size_t i = 0; i + 1 < kept->size(); ++i)
    if ((*kept)[i].content[0].as<ContentBlock::ToolUse>()) {
      found_use = true;
      EXPECT_TRUE((*kept)[i + 1].content[0].as<ContentBlock::ToolResult>());
    }
  EXPECT_TRUE(found_use);
  // Thirty messages yield no compaction, while thirty-one did above.
  EXPECT_FALSE(runtime::block_on(compact_messages("s", std::vector<Message>(30, Message::user("x")), llm)));
}

TEST(Compaction, CompactJsonValueFitsOneShortLine) {
  EXPECT_EQ(compact_json_value(Json(nullptr)), "");
  EXPECT_EQ(compact_json_value(Json{{"a", 1}}), "{\"a\":1}");
  // A string comes out without quotes and with each run of whitespace, line breaks included, as
  // one space.
  EXPECT_EQ(compact_json_value(Json("a  b\n\tc")), "a b c");
  std::string long_text(300, 'y');
  // The cut text is 183 characters long: 180 kept, plus the three dots.
  EXPECT_EQ(compact_json_value(Json(long_text)), std::string(180, 'y') + "...");
}

TEST(LlmPlanner, ReadsChattyRepliesAndFallsBackByLength) {
  auto plan = LlmPlanner::parse_plan_response(
      "Sure! ```json\n{\"goal\":\"g\",\"complexity\":\"simple\",\"steps\":[{\"id\":\"a\",\"description\":\"d\"}],"
      "\"required_tools\":[\"bash\",\"read\",\"bash\"]}\n``` hope that helps");
  // The reply says "simple" in lower case, which is not taken as Simple; the result is Medium.
  EXPECT_EQ(plan.complexity, Complexity::Medium);
  EXPECT_EQ(plan.required_tools, (std::vector<std::string>{"bash", "read"}));
  // The reply gives no estimate, so the figure matches its single step.
  EXPECT_EQ(plan.estimated_steps, 1u);
  EXPECT_THROW(LlmPlanner::parse_plan_response("{\"goal\":\"g\"} and {\"x\":1}"), Error);
  try {
    LlmPlanner::parse_plan_response("no json");
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to parse plan JSON from LLM response");
  }
  auto verdict = LlmPlanner::parse_achievement_response("{\"achieved\":true,\"progress\":1.7}");
  // A progress of 1.7 is brought down to the upper limit of 1.
  EXPECT_FLOAT_EQ(verdict.progress, 1.0f);

  struct Case {
    size_t bytes;
    Complexity complexity;
    size_t steps;
  };
  // Lengths 49 and 50 pin the first boundary from both sides; 150 and 300 show the class reached
  // at those lengths.
  for (auto c : {Case{49, Complexity::Simple, 2}, Case{50, Complexity::Medium, 4}, Case{150, Complexity::Complex, 7},
                 Case{300, Complexity::VeryComplex, 10}}) {
    auto p = LlmPlanner::fallback_plan(std::string(c.bytes, 'p'));
    EXPECT_EQ(p.complexity, c.complexity);
    ASSERT_EQ(p.steps.size(), c.steps);
    EXPECT_EQ(p.steps[0].id, "step-1");
    EXPECT_EQ(p.steps[0].content, "Execute step 1 of the plan\n");
  }
  // Without the model a goal is never judged reached.
  AgentGoal goal = LlmPlanner::fallback_goal("g");
  // The text contains the word "finished", so a bare keyword match would wrongly report success.
  EXPECT_FALSE(LlmPlanner::fallback_check_achievement(goal, "the task is not finished").achieved);
}

TEST(PlanExecution, RunsWavesAndReportsSteps) {
  // A plan of two independent steps and one that depends on both.
  LoopFixture f(
      {Step{
           "{\"goal\":\"g\",\"complexity\":\"Medium\",\"steps\":[{\"id\":\"a\",\"description\":\"A\"},"
           "{\"id\":\"b\",\"description\":\"B\"},{\"id\":\"c\",\"description\":\"C\",\"dependencies\":[\"a\",\"b\"]}]}"},
       Step{"did one"}, Step{"did two"}, Step{"did three"}});
  f.config.planning_enabled = true;
  auto out = f.run("plan it");
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.events.front().type(), "planning_start");
  EXPECT_EQ(out.count("step_start"), 3u);
  EXPECT_EQ(out.count("step_end"), 3u);
  // Step c waits for a and b, so it takes the last scripted reply, and its text becomes the
  // result.
  EXPECT_EQ(out.result->text, "did three");
  // The parallel wave left one summary message, read by the last step.
  bool summary = false;
  // Only the start of the message is compared, which leaves open which of the two replies step a
  // received.
  for (const auto& m : out.result->messages)
    if (m.text().rfind("The following steps were executed in parallel:\n- Step 1 (a): ", 0) == 0) summary = true;
  EXPECT_TRUE(summary);
}

TEST(PlanExecution, APlanWithoutACompletedStepFails) {
  // The plan itself parses, so the error checked below comes from running its only step, not from
  // planning.
  Step fail{"", {}, {}, "down"};
  LoopFixture f({Step{"{\"goal\":\"g\",\"complexity\":\"Simple\",\"steps\":[{\"id\":\"a\",\"description\":\"A\"}]}"},
                 fail, fail, fail, fail, fail, fail});
  f.config.planning_enabled = true;
  auto out = f.run("plan it", false);
  EXPECT_EQ(out.error, "Plan execution failed: no step completed");
}

}  // namespace
}  // namespace uruz::testing

namespace uruz::testing {
namespace {

TEST(AugmentedPrompt, AddsMcpToolsThenTheHintThenTheContext) {
  LoopFixture f({Step{"ok"}});
  auto base = f.loop().system_prompt();
  EXPECT_EQ(f.loop().build_augmented_system_prompt({}), base);  // no MCP tools, no hint, no context
  f.executor->register_dynamic_tool(std::make_shared<EchoTool>("mcp__srv__lookup"));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // prompt is built.
  std::ofstream(f.ws.path / "Cargo.toml") << "[package]";
  ContextResult result;
  ContextItem item;
  item.content = "fact";
  result.items = {item};
  std::string prompt = f.loop().build_augmented_system_prompt({result});
  std::string mcp =
      "\n\n## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use them when "
      "the task requires external capabilities beyond the built-in tools:\n\n- `mcp__srv__lookup` "
      "\xE2\x80\x94 Echoes its text.";
  ASSERT_EQ(prompt.rfind(base + mcp, 0), 0u) << prompt;
  auto hint = prompt.find("\n\n## Project Context\n\nThis is a **Rust** project.");
  auto context = prompt.find("\n\n<context type=\"Resource\">\nfact\n</context>");
  // npos is the largest size_t, so without these checks a missing context would still pass the
  // order comparison.
  ASSERT_NE(hint, std::string::npos);
  ASSERT_NE(context, std::string::npos);
  EXPECT_LT(hint, context);
  f.config.prompt_slots.guidelines = "G";
  // Cargo.toml is still in the workspace; setting guidelines alone removes the project hint.
  EXPECT_EQ(f.loop().build_augmented_system_prompt({}).find("## Project Context"), std::string::npos);
}

}  // namespace
}  // namespace uruz::testing
