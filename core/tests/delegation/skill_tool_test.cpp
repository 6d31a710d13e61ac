// The Skill tool: its schema and description, how it reads its arguments, and its
// nested runs in sessions of a real agent through the scripted provider (role,
// prompt, the skill's grants, the session's rules, metadata, cancellation).
#include "delegation/skill_tool.hpp"

#include <gtest/gtest.h>

#include "agent/event.hpp"
#include "delegation_fixture.hpp"
#include "permissions/policy.hpp"

namespace uruz::testing {
namespace {

// Exercises skill delegation at three levels: the constructed tool's published text, the argument
// reader on its own, and whole sessions that run a skill in a nested run. In the session tests one
// scripted provider plays the calling model and the nested ones. It hands out replies in the order
// requests arrive, so a script interleaves the runs' replies, and the recorded request at index i
// shows what the model was told before it gave reply i. The position of a reply therefore decides
// which run receives it, and an extra or missing model call shifts the replies after it.
TEST(SkillTool, OffersItsSchemaWithSortedKeysAndItsDescription) {
  SkillTool tool(AgentConfig{}, nullptr, nullptr, {});
  EXPECT_EQ(tool.name(), "Skill");
  EXPECT_EQ(tool.description().size(), 395u);
  EXPECT_EQ(tool.description(),
            "Invoke a skill with temporary permission grants. Use a JSON object with the canonical shape "
            "{\"skill_name\":\"<skill-name>\",\"prompt\":\"<optional prompt>\"}. Always send the skill name in the "
            "'skill_name' field. Do not use aliases such as 'name' or 'skillName', and do not wrap the payload in "
            "'input' or 'arguments'. The skill's allowed-tools are granted during execution and revoked after "
            "completion.");
  // The comparison is on the serialized text, so key order and spacing count as much as the
  // content.
  EXPECT_EQ(
      tool.parameters().dump(),
      R"({"additionalProperties":false,"examples":[{"skill_name":"code-review"},{"prompt":"Review this patch for correctness and regressions.","skill_name":"code-review"}],"properties":{"prompt":{"description":"Optional prompt or query to pass to the skill after it is loaded.","type":"string"},"skill_name":{"description":"Required. Canonical skill identifier to invoke. Always provide this exact field name: 'skill_name'.","type":"string"}},"required":["skill_name"],"type":"object"})");
}

TEST(SkillArgs, ReadsTheNameAndPromptLeniently) {
  struct Case {
    std::string in, want;  // want: "name|prompt", "name|-" without prompt, "none"
  };
  // A key that is present settles the choice even when its value has the wrong type. A prompt of 7
  // yields no prompt although "query" holds "q", and "input":5 keeps "arguments" from being read.
  // A numeric "skill_name" likewise shuts out the alias "name", yet the wrapper "input" is still
  // opened and gives "inner". A wrapper may also hold the bare name as a string.
  const std::vector<Case> cases{
      {R"("code-review")", "code-review|-"},
      {R"({"skillName":"a"})", "a|-"},
      {R"({"name":"a","query":"q"})", "a|q"},
      {R"({"skill_name":"a","prompt":"p","query":"q"})", "a|p"},
      {R"({"skill_name":"a","prompt":7,"query":"q"})", "a|-"},
      {R"({"skill_name":"a","skillName":"b"})", "a|-"},
      {R"({"skill_name":5,"name":"b","input":{"skill_name":"inner"}})", "inner|-"},
      {R"({"input":5,"arguments":{"skill_name":"never"}})", "none"},
      {R"({"arguments":"from-arguments"})", "from-arguments|-"},
      {R"({"prompt":"only"})", "none"},
      {R"(7)", "none"},
  };
  for (const auto& c : cases) {
    auto args = SkillArgs::from_tool_args(Json::parse(c.in));
    // An absent prompt prints as "-" and a rejected argument as "none", so one string covers the
    // three outcomes.
    std::string got = args ? args->skill_name + "|" + args->prompt.value_or("-") : "none";
    EXPECT_EQ(got, c.want) << c.in;
  }
}

class SkillRun : public DelegationFixture {
 protected:
  void SetUp() override {
    // The base step writes the agent definitions; the delegation test below needs "bare" from
    // there.
    DelegationFixture::SetUp();
    skills.write("gitty.md",
                 "---\nname: gitty\ndescription: Git only\nallowed-tools: \"read(*), bash(git *)\"\n---\nUse git.\n");
    // Without an allowed-tools line this skill grants nothing, which the denial case relies on.
    skills.write("closed.md", "---\nname: closed\ndescription: No grants\n---\nLook, do not touch.\n");
    // Grants the four tools that start nested runs, so a refusal in the depth test cannot be
    // blamed on a missing grant.
    skills.write("again.md",
                 "---\nname: again\ndescription: Delegates\nallowed-tools: \"Skill(*), task(*), parallel_task(*), "
                 "run_team(*)\"\n---\nHand it on.\n");
  }
  AgentSessionPtr skill_session(PermissionCheckerPtr checker = nullptr) {
    SessionOptions options;
    options.skill_dirs.push_back(skills.path().string());
    // A null checker is passed on as it is, and session() then puts in the permissive policy.
    options.permission_checker = std::move(checker);
    return session(std::move(options));
  }
  static Json skill_call(Json args) { return tool_reply("call-skill", "Skill", std::move(args)); }
  TempDir skills;
};

TEST_F(SkillRun, RunsTheSkillAsTheRoleWithTheDefaultPromptAndReportsItsRun) {
  // "code-review" is not among the skills SetUp writes, so this run also shows a skill found
  // without the test's directory supplying it.
  auto s = skill_session();
  provider().script(
      Json::array({skill_call(R"("code-review")"), text_reply("reviewed", 7, 3), text_reply("parent done")}));
  // The run is streamed because the metadata is read from the tool's end event.
  auto events = drain(runtime::block_on(s->stream("review please")));
  std::optional<Json> metadata;
  std::string output;
  for (const auto& e : events)
    if (auto* p = std::get_if<ToolEndEvent>(&e.payload); p && p->name == "Skill") {
      output = p->output;
      metadata = p->metadata;
    }
  EXPECT_EQ(output, "reviewed");
  ASSERT_TRUE(metadata);
  // The usage is the nested run's own: 7 prompt and 3 completion tokens from its reply, 10 in
  // total. Unreported cache counts appear as null instead of being left out.
  EXPECT_EQ(metadata->dump(),
            R"({"skill_name":"code-review","tool_calls":0,"usage":{"cache_read_tokens":null,"cache_write_tokens":null,)"
            R"("completion_tokens":3,"prompt_tokens":7,"total_tokens":10}})");

  auto sent = bodies();
  // The calling run asks first, the nested run second, and the calling run again with the skill's
  // answer.
  ASSERT_EQ(sent.size(), 3u);
  const Json& nested = sent[1]["messages"];
  EXPECT_EQ(nested.back()["content"], "Execute the 'code-review' skill");
  std::string system = nested[0]["content"].get<std::string>();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(system.rfind("You are executing the 'code-review' skill.\n\n", 0), 0u) << system.substr(0, 200);
  EXPECT_NE(system.find(". You operate in an agentic loop"), std::string::npos);
  EXPECT_FALSE(has(tool_names(sent[1]), "Skill"));
}

TEST_F(SkillRun, FailsForMissingAndUnknownSkillNames) {
  auto s = skill_session();
  // Calling the tool directly lets the thrown error be seen itself, before a run turns it into a
  // tool result.
  auto tool = s->parts().tool_executor->registry()->get("Skill");
  ASSERT_TRUE(tool);
  auto failure = [&](Json args) {
    try {
      runtime::block_on(tool->execute(std::move(args), ToolContext(workspace.path())));
    } catch (const Error& e) {
      return e.message();
    }
    // Returned when nothing was thrown, so a call that wrongly succeeds shows up as a mismatch.
    return std::string("no error");
  };
  EXPECT_EQ(failure(Json{{"prompt", "x"}}), "missing field 'skill_name'");
  // Skill names are matched with case: the directory has "gitty", not "Gitty".
  EXPECT_EQ(failure(Json{{"skill_name", "Gitty"}}), "Skill 'Gitty' not found");
  // Both calls fail before a nested run reaches the model.
  EXPECT_TRUE(provider().requests().empty());
}

// What one tool call of a nested run became.
struct GrantCase {
  std::string name;
  std::string skill;
  Json call;  // the nested run's tool call: {"tool", "args"}
  PermissionCheckerPtr session_checker;
  std::string want;  // found in the tool result the nested model is shown
};

TEST_F(SkillRun, NestedCallsGetOnlyTheSkillsGrantsWithinTheSessionsRules) {
  auto allow_all = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
  auto deny_read = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive().with_deny("read"));
  workspace.write("notes.txt", "the notes\n");
  const Json read{{"tool", "read"}, {"args", {{"file_path", "notes.txt"}}}};
  const Json git{{"tool", "bash"}, {"args", {{"command", "git status"}}}};
  // The two "gitty" cases under the permissive session differ by gate. The grant read(*) lets the
  // read run, while bash(git *) does not get even "git status" through; its message names the
  // active skills, not the permission policy. The last case repeats the granted read with a
  // session that denies it, and the denial wins.
  const std::vector<GrantCase> cases{
      {"no allowed-tools denies all", "closed", read, allow_all,
       "Permission denied: Tool 'read' is blocked by permission policy."},
      {"granted read runs", "gitty", read, allow_all, "the notes"},
      {"bash(git *) stopped by the allow-list gate", "gitty", git, allow_all,
       "Tool 'bash' is not allowed by any active skill."},
      {"session deny beats the grant", "gitty", read, deny_read,
       "Permission denied: Tool 'read' is blocked by permission policy."},
  };
  for (const auto& c : cases) {
    // Clears the previous case's requests, since the count and the indexes below start from zero.
    provider().reset();
    provider().script(Json::array({skill_call(Json{{"skill_name", c.skill}, {"prompt", "work"}}),
                                   tool_reply("nested", c.call["tool"], c.call["args"]), text_reply("skill done"),
                                   text_reply("parent done")}));
    runtime::block_on(skill_session(c.session_checker)->send("go"));
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 4u) << c.name;
    // Request 2 is the nested run's second, sent after its tool call, so its last message is that
    // call's result. A denied call does not end the nested run, which still goes on to answer.
    EXPECT_NE(last_content(sent[2]).find(c.want), std::string::npos) << c.name << ": " << last_content(sent[2]);
  }
}

TEST_F(SkillRun, ANestedRunThatFailsFailsTheCallNotTheCallingRun) {
  SessionOptions options;
  options.skill_dirs.push_back(skills.path().string());
  // The nested run takes over the session's limit: its two ls calls use up both rounds. The
  // calling run spends one round on the skill call and stays within the limit.
  options.max_tool_rounds = 2;
  auto s = session(std::move(options));
  provider().script(Json::array({skill_call(Json{{"skill_name", "closed"}}), tool_reply("n1", "ls", Json::object()),
                                 tool_reply("n2", "ls", Json::object()), text_reply("carried on")}));
  auto result = runtime::block_on(s->send("go"));
  EXPECT_EQ(result.text, "carried on");
  auto sent = bodies();
  // Two requests belong to the nested run and two to the caller; the fourth carries the failure
  // back as a tool result.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(last_content(sent[3]).rfind("Tool execution error: Max tool rounds (2) exceeded", 0), 0u)
      << last_content(sent[3]);
}

TEST_F(SkillRun, ARunTwoLevelsDeepCannotStartAnotherNestedRun) {
  const Json again{{"skill_name", "again"}};
  const Json task_args{{"agent", "bare"}, {"description", "d"}, {"prompt", "p"}};
  struct Case {
    std::string tool;
    Json args;
  };
  const std::vector<Case> cases{
      {"Skill", again},
      {"task", task_args},
      {"parallel_task", Json{{"tasks", Json::array({task_args})}}},
      {"run_team", Json{{"goal", "g"}}},
  };
  for (const auto& c : cases) {
    provider().reset();
    // The session's run starts the skill (depth 1), whose run starts it again
    // (depth 2), whose call is refused.
    provider().script(Json::array({skill_call(again), skill_call(again), tool_reply("deep", c.tool, c.args),
                                   text_reply("deep done"), text_reply("middle done"), text_reply("top done")}));
    auto result = runtime::block_on(skill_session()->send("go"));
    EXPECT_EQ(result.text, "top done") << c.tool;
    auto sent = bodies();
    // The order is top, middle, deep, then deep, middle, top on the way back. Request 3 thus shows
    // the refusal to the deepest run.
    ASSERT_EQ(sent.size(), 6u) << c.tool;
    EXPECT_NE(last_content(sent[3]).find("Nested run limit reached: runs started by Skill, task, parallel_task and "
                                         "run_team nest at most 2 levels deep, and this call comes from a run 2 "
                                         "levels deep."),
              std::string::npos)
        << c.tool << ": " << last_content(sent[3]);
    // The refusal is an ordinary tool result: the deepest run finishes and its answer reaches the
    // middle run.
    EXPECT_EQ(last_content(sent[4]), "deep done") << c.tool;
  }
}

TEST_F(SkillRun, ARunOneLevelDeepMayStillDelegate) {
  provider().script(Json::array({skill_call(Json{{"skill_name", "again"}}),
                                 tool_reply("t", "task", {{"agent", "bare"}, {"description", "d"}, {"prompt", "hi"}}),
                                 text_reply("child answer"), text_reply("skill done"), text_reply("top done")}));
  auto result = runtime::block_on(skill_session()->send("go"));
  EXPECT_EQ(result.text, "top done");
  auto sent = bodies();
  // The skill runs at depth 1 and the task's child at depth 2, which the limit still permits.
  // Request 3 is the skill's second and holds the child's answer.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(last_content(sent[3]), "child answer");
}

TEST_F(SkillRun, CancellingTheParentEndsTheNestedRun) {
  auto s = skill_session();
  Json endless = endless_text();
  provider().script(Json::array({skill_call(Json{{"skill_name", "closed"}}), endless}));
  PromptStream stream = runtime::block_on(s->stream("go"));
  // The second request is the nested run's model call. Cancelling before it arrives could stop the
  // parent with no nested run to observe.
  provider().wait_for_requests([](const Json& r) { return r.size() >= 2; });
  EXPECT_TRUE(runtime::block_on(s->cancel()));
  drain(std::move(stream));
  // Entry 1 is the nested call; its dropped connection shows that the nested run itself ended, not
  // just the wait for it.
  provider().wait_for_requests([](const Json& r) { return r.size() >= 2 && r[1]["client_gone"].get<bool>(); });
}

}  // namespace
}  // namespace uruz::testing
