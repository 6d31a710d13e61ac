/*
 * Tests the decision whether a tool call may run. admit_tool_call() takes the guards of a run and
 * the call, and asks the skills, the pre-tool hook, the permission checker and the confirmation
 * manager in that order, stopping at the first that settles the matter. The answer holds a
 * verdict, the check that decided and the refusal text for the model. The second test follows
 * paths through symbolic links, both when a call is admitted and when a tool later opens the file.
 */
#include "agent/tool_admission.hpp"

#include <set>

#include <gtest/gtest.h>

#include "../tools/temp_dir.hpp"
#include "loop_fakes.hpp"
#include "permissions/policy.hpp"
#include "skills/tool_allow_list.hpp"
#include "tools/path_permissions.hpp"

namespace uruz::testing {
namespace {

// Built from an empty set it refuses every tool, which is how the table below sets up the skills
// refusal.
class AllowOnly final : public ToolAllowList {
 public:
  explicit AllowOnly(std::set<std::string> tools) : tools_(std::move(tools)) {}
  bool is_tool_allowed(const std::string& tool) const override { return tools_.count(tool) != 0; }

 private:
  std::set<std::string> tools_;
};

// Answers with a fixed decision and counts how often it was asked.
class CountingChecker final : public PermissionChecker {
 public:
  explicit CountingChecker(PermissionDecision d) : decision(d) {}
  PermissionDecision check(const std::string&, const Json&) const override {
    ++asked;
    return decision;
  }
  PermissionDecision decision;
  // Mutable because check() is const yet has to count its calls.
  mutable int asked = 0;
};

// Besides the verdict, each case states whether the hook fired and whether the checker was asked.
// This shows that a check which decides also keeps the later ones from running: a tool refused by
// the skills causes no hook event.
TEST(ToolAdmission, ChecksRunInOrderAndTheFirstThatDecidesEndsIt) {
  using Verdict = ToolAdmission::Verdict;
  using Check = ToolAdmission::Check;
  struct Case {
    std::string name;
    bool skills_allow;
    bool hook_blocks;
    std::optional<PermissionDecision> permission;  // none: no checker
    std::optional<bool> manager_asks;              // none: no confirmation manager
    Verdict verdict;
    Check decided_by;
    std::string refusal;
    bool hook_fired, checker_asked;
  };
  const std::string no_manager =
      "Tool 'bash' requires confirmation but no HITL confirmation manager is configured. Configure a confirmation "
      "policy to enable tool execution.";
  const auto Deny = PermissionDecision::Deny, Allow = PermissionDecision::Allow, Ask = PermissionDecision::Ask;
  // The early cases make the later guards refuse as well, so a wrong order would show up as
  // another refusal text. In the "allow" case the manager would ask, but Allow from the checker
  // ends the matter before it is consulted. A missing checker acts like Ask: the decision passes
  // to the confirmation manager, and without one the call is refused.
  const Case cases[] = {
      {"skills", false, true, Deny, true, Verdict::Refused, Check::Skills,
       "Tool 'bash' is not allowed by any active skill.", false, false},
      {"hook", true, true, Deny, true, Verdict::Refused, Check::Hook, "Tool 'bash' blocked by hook: not today", true,
       false},
      {"deny", true, false, Deny, true, Verdict::Refused, Check::Permission,
       "Permission denied: Tool 'bash' is blocked by permission policy.", true, true},
      {"allow", true, false, Allow, true, Verdict::Allowed, Check::Permission, "", true, true},
      {"ask without manager", true, false, Ask, std::nullopt, Verdict::Refused, Check::Confirmation, no_manager, true,
       true},
      {"no checker, no manager", true, false, std::nullopt, std::nullopt, Verdict::Refused, Check::Confirmation,
       no_manager, true, false},
      {"manager does not ask", true, false, Ask, false, Verdict::Allowed, Check::Confirmation, "", true, true},
      {"manager asks", true, false, std::nullopt, true, Verdict::NeedsConfirmation, Check::Confirmation, "", true,
       false},
  };
  for (const auto& c : cases) {
    // New hooks and a new checker for each case, so their counts belong to that case alone.
    auto hooks = std::make_shared<RecordingHooks>();
    if (c.hook_blocks) hooks->block_tool = "bash";
    auto checker = c.permission ? std::make_shared<CountingChecker>(*c.permission) : nullptr;
    ToolCallGuards guards;
    guards.skills =
        std::make_shared<AllowOnly>(c.skills_allow ? std::set<std::string>{"bash"} : std::set<std::string>{});
    guards.hooks = hooks;
    guards.permissions = checker;
    // When the case has no value here, the guard stays null, which stands for a run without a
    // manager.
    if (c.manager_asks)
      guards.confirmations =
          std::make_shared<ScriptedConfirmations>(std::nullopt, 100, TimeoutAction::Reject, *c.manager_asks);
    ToolCallToAdmit call{"bash", Json{{"command", "ls"}}, "s-1", "/ws", {"read:{} => ok"}};
    ToolAdmission admission = runtime::block_on(admit_tool_call(guards, std::move(call)));
    EXPECT_EQ(admission.verdict, c.verdict) << c.name;
    EXPECT_EQ(admission.decided_by, c.decided_by) << c.name;
    EXPECT_EQ(admission.refusal, c.refusal) << c.name;
    std::lock_guard lock(hooks->mutex);
    ASSERT_EQ(hooks->events.size(), c.hook_fired ? 1u : 0u) << c.name;
    if (c.hook_fired) {
      const auto& payload = std::get<PreToolUseEvent>(hooks->events[0].payload);
      EXPECT_EQ(payload.session_id, "s-1");
      EXPECT_EQ(payload.working_directory, "/ws");
      EXPECT_EQ(payload.recent_tools, std::vector<std::string>{"read:{} => ok"});
      EXPECT_EQ(payload.args, (Json{{"command", "ls"}}));
    }
    // The pointer is tested first because some cases have no checker.
    EXPECT_EQ(checker && checker->asked > 0, c.checker_asked) << c.name;
  }
}

TEST(ToolAdmission, PathRulesAndTheHookSeeThePathAsWrittenAndAsItReachesAFile) {
  TempDir dir;
  dir.write("ws/secrets/key.txt", "k");
  // The link target is relative and is resolved from the link's own directory, so it means
  // ws/secrets.
  std::filesystem::create_directory_symlink("secrets", dir / "ws/pub");
  auto policy = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive().with_deny("read(secrets/**)"));
  auto hooks = std::make_shared<RecordingHooks>();
  ToolCallGuards guards;
  guards.hooks = hooks;
  guards.permissions = policy;
  struct Case {
    std::string path;
    std::vector<Json> judged;
    ToolAdmission::Verdict verdict;
  };
  // "pub/key.txt" gives two spellings, and only the second, "secrets/key.txt", meets the rule.
  // "./secrets/key.txt" gives one, since both forms are equal once the dot is gone.
  // "pub/../notes.txt" comes down to "notes.txt", which no rule denies.
  const Case cases[] = {
      {"pub/key.txt",
       {Json{{"file_path", "pub/key.txt"}}, Json{{"file_path", "secrets/key.txt"}}},
       ToolAdmission::Verdict::Refused},
      {"./secrets/key.txt", {Json{{"file_path", "secrets/key.txt"}}}, ToolAdmission::Verdict::Refused},
      {"pub/../notes.txt", {Json{{"file_path", "notes.txt"}}}, ToolAdmission::Verdict::Allowed},
  };
  for (const auto& c : cases) {
    ToolCallToAdmit call{"read", Json{{"file_path", c.path}}, "s-1", dir / "ws", {}};
    ToolAdmission admission = runtime::block_on(admit_tool_call(guards, std::move(call)));
    EXPECT_EQ(admission.verdict, c.verdict) << c.path;
    std::lock_guard lock(hooks->mutex);
    // The hooks are shared by all cases, so the newest event is the one for this case.
    const auto& payload = std::get<PreToolUseEvent>(hooks->events.back().payload);
    EXPECT_EQ(payload.args, (Json{{"file_path", c.path}})) << c.path;  // the model's own arguments
    ASSERT_TRUE(payload.judged_args) << c.path;
    EXPECT_EQ(payload.judged_args->spellings, c.judged) << c.path;
    EXPECT_EQ(payload.judged_args->workspace, (dir / "ws").string()) << c.path;
  }
  // What a tool opens is judged by the run's checkers and those of the runs around it.
  ToolCallGuards nested;
  // The inner guards have no checker of their own; the refusal below can only come from the policy
  // of the enclosing run.
  nested.enclosing = std::make_shared<const ToolCallGuards>(guards);
  auto rules = opened_path_rules(nested, dir / "ws");
  ASSERT_TRUE(rules);
  // The arguments name the link while the last parameter is the file really opened. The message
  // gives that file relative to the workspace, so the model can see why a harmless looking path
  // was refused.
  EXPECT_EQ(rules->refusal("read", Json{{"file_path", "pub/key.txt"}}, dir / "ws/secrets/key.txt"),
            "Permission denied: Tool 'read' is blocked by permission policy (the path reaches secrets/key.txt).");
  // Without a checker at any level there are no rules and the pointer is null, so callers must
  // test it.
  EXPECT_EQ(opened_path_rules(ToolCallGuards{}, dir / "ws"), nullptr);
}

}  // namespace
}  // namespace uruz::testing
