/*
 * Decides whether a tool call may run. One pass takes the call through the skills, the pre-tool
 * hook, the permission rules and the confirmation policy, and the first check that settles the
 * matter ends it. A second layer turns that verdict into a plain return or a thrown error, asking
 * the user and waiting where needed, and can repeat the checks for each run that encloses the
 * current one. The guards hold everything consulted, linked from the inner run outwards, and the
 * functions keep no state between calls.
 */
#include "agent/tool_admission.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/config.hpp"
#include "hitl/confirmation_manager.hpp"
#include "hooks/engine.hpp"
#include "hooks/events.hpp"
#include "permissions/path_args.hpp"
#include "runtime/time.hpp"
#include "skills/tool_allow_list.hpp"
#include "tools/path_permissions.hpp"
#include "uuid.hpp"

namespace uruz {

namespace {

ToolAdmission refused(ToolAdmission::Check check, std::string text) {
  return ToolAdmission{ToolAdmission::Verdict::Refused, check, std::move(text)};
}

ToolAdmission allowed(ToolAdmission::Check check) { return ToolAdmission{ToolAdmission::Verdict::Allowed, check, {}}; }

}  // namespace

// Takes over the config's checks and the link to the enclosing run. The session id is not set
// here, so whoever starts the run has to fill it in.
ToolCallGuards ToolCallGuards::of(const AgentConfig& config) {
  ToolCallGuards guards;
  guards.skills = config.skill_registry;
  guards.hooks = config.hook_executor;
  guards.permissions = config.permission_checker;
  guards.confirmations = config.confirmation_manager;
  guards.enclosing = config.enclosing_guards;
  return guards;
}

// Session ids from this run outwards, without empty ones and repeats: a chain of "a", "", "a", "b"
// gives "a", "b".
std::vector<std::string> ToolCallGuards::session_chain() const {
  std::vector<std::string> ids;
  for (const ToolCallGuards* run = this; run; run = run->enclosing.get())
    if (!run->session_id.empty() && std::find(ids.begin(), ids.end(), run->session_id) == ids.end())
      ids.push_back(run->session_id);
  return ids;
}

std::string skill_refusal_text(const std::string& tool) {
  return fmt::format("Tool '{}' is not allowed by any active skill.", tool);
}

// Collects the path spellings for the hook, the written one first. The reached spelling and the
// given workspace are added only when they differ.
std::shared_ptr<const JudgedArgs> judged_args(PathSpellings paths, const std::filesystem::path& workspace,
                                              const std::filesystem::path& given_workspace) {
  auto judged = std::make_shared<JudgedArgs>();
  judged->spellings.push_back(std::move(paths.written));
  // Compared with the stored entry because paths.written has just been moved from.
  if (paths.reached != judged->spellings.front()) judged->spellings.push_back(std::move(paths.reached));
  judged->workspace = workspace.string();
  if (given_workspace != workspace) judged->given_workspace = given_workspace.string();
  return judged;
}

// The order decides who wins: a hook's block comes before a permission rule's allow, and an allow
// skips the confirmation. Both parameters are taken by value, so they last across the suspensions.
asio::awaitable<ToolAdmission> admit_tool_call(ToolCallGuards guards, ToolCallToAdmit call) {
  using Check = ToolAdmission::Check;
  if (guards.skills && !guards.skills->is_tool_allowed(call.name))
    co_return refused(Check::Skills, skill_refusal_text(call.name));

  // Path rules see one spelling of a path ("./x" and "<workspace>/x" are "x"), as
  // written and as it reaches a file through links; hook path patterns see these
  // besides the path as given.
  PathSpellings paths{call.args, call.args};
  // Paths are worked out only if a hook or permission check will look at them and the tool takes a
  // path. Otherwise both spellings remain the arguments as given.
  const bool spelled = (guards.hooks || guards.permissions) && has_path_argument(call.name);
  if (spelled) {
    // Following links touches the file system, so it is handed to a blocking thread. The closure
    // owns copies of its inputs and shares nothing with the call.
    auto spell = [name = call.name, args = call.args, workspace = call.workspace] {
      return spell_paths(name, args, workspace);
    };
    paths = co_await runtime::spawn_blocking(std::move(spell));
  }

  if (guards.hooks) {
    PreToolUseEvent payload;
    // The session id and the recent tools are moved out of the call here; code added below must
    // not read them from it.
    payload.session_id = std::move(call.session_id);
    payload.tool = call.name;
    payload.args = call.args;
    payload.working_directory = call.workspace.string();
    payload.recent_tools = std::move(call.recent_tools);
    if (spelled) payload.judged_args = judged_args(paths, call.workspace, call.given_workspace);
    HookEvent event{std::move(payload)};
    HookResult hook = co_await guards.hooks->fire(std::move(event));
    if (hook.kind == HookResult::Kind::Block)
      co_return refused(Check::Hook, fmt::format("Tool '{}' blocked by hook: {}", call.name, hook.reason));
  }

  // Without a permission checker the judgement is Ask, which leaves the decision to the
  // confirmation policy instead of letting the call through.
  PermissionJudgement judgement =
      guards.permissions ? guards.permissions->judge_paths(call.name, paths.written, paths.reached, call.setting)
                         : PermissionJudgement{PermissionDecision::Ask, {}};
  if (judgement.decision == PermissionDecision::Allow) co_return allowed(Check::Permission);
  if (judgement.decision == PermissionDecision::Deny)
    co_return refused(Check::Permission,
                      judgement.reason.empty()
                          ? fmt::format("Permission denied: Tool '{}' is blocked by permission policy.", call.name)
                          : "Permission denied: " + judgement.reason);

  // A call that needs asking about is refused when there is no one to ask.
  if (!guards.confirmations)
    co_return refused(Check::Confirmation,
                      fmt::format("Tool '{}' requires confirmation but no HITL confirmation manager is configured. "
                                  "Configure a confirmation policy to enable tool execution.",
                                  call.name));
  if (!co_await guards.confirmations->requires_confirmation(call.name)) co_return allowed(Check::Confirmation);
  // Nobody has been asked yet; the caller has to obtain the answer, as authorize_call does.
  co_return ToolAdmission{ToolAdmission::Verdict::NeedsConfirmation, Check::Confirmation, {}};
}

// Gathers the permission checkers of this run and all enclosing ones, innermost first. Null means
// that no level has one.
std::shared_ptr<const OpenedPathRules> opened_path_rules(const ToolCallGuards& guards,
                                                         const std::filesystem::path& workspace) {
  auto rules = std::make_shared<OpenedPathRules>(OpenedPathRules{workspace, {}});
  for (const ToolCallGuards* level = &guards; level; level = level->enclosing.get())
    if (level->permissions) rules->checkers.push_back(level->permissions);
  if (rules->checkers.empty()) return nullptr;
  return rules;
}

// Returns when the call may run and throws an Error with the refusal text when it may not. It can
// wait for the user's answer up to the policy's timeout.
asio::awaitable<void> authorize_call(ToolCallGuards guards, ToolCallToAdmit call) {
  // Name and arguments are copied because the call is moved into the check, while the confirmation
  // request still needs them.
  std::string name = call.name;
  Json args = call.args;
  ToolAdmission admission = co_await admit_tool_call(guards, std::move(call));
  if (admission.verdict == ToolAdmission::Verdict::Allowed) co_return;
  if (admission.verdict == ToolAdmission::Verdict::Refused) throw Error(std::move(admission.refusal));
  // Set whenever this point is reached, since NeedsConfirmation is given only when a confirmation
  // manager exists.
  auto manager = guards.confirmations;
  ConfirmationPolicy policy = co_await manager->policy();
  auto receiver = co_await manager->request_confirmation("inner-" + new_uuid(), name, args);
  auto wait = receiver.recv();
  // The answer has two layers: the outer one is empty when the deadline passed, the inner one when
  // the channel closed without an answer.
  auto answer = co_await runtime::timeout_at(runtime::deadline_after_ms(policy.default_timeout_ms), std::move(wait));
  if (answer && *answer) {
    if ((*answer)->approved) co_return;
    throw Error(rejected_by_user_text(name, (*answer)->reason, RetryAdvice::Omitted));
  }
  if (answer) throw Error(confirmation_closed_text(name));
  co_await manager->check_timeouts();
  // On a timeout the policy decides: AutoApprove lets the call run, anything else refuses it.
  if (policy.timeout_action == TimeoutAction::AutoApprove) co_return;
  throw Error(confirmation_timed_out_text(name, policy.default_timeout_ms, RetryAdvice::Omitted));
}

// Asks each enclosing run in turn, from the nearest outwards, and returns the first refusal, or
// nothing when all agree. Only an Error counts as a refusal; other exceptions pass through to the
// caller.
asio::awaitable<std::optional<std::string>> enclosing_refusal(ToolCallGuards guards, ToolCallToAdmit call) {
  for (auto level = guards.enclosing; level; level = level->enclosing) {
    ToolCallGuards checks = *level;
    // Cleared on a copy of the level's guards, so the enclosing run's hooks are not fired for this
    // call while its own guards stay intact.
    checks.hooks = nullptr;
    std::optional<std::string> refusal;
    try {
      // The call is copied, not moved, because the next level needs it again.
      co_await authorize_call(std::move(checks), call);
    } catch (const Error& e) {
      refusal = e.message();
    }
    if (refusal) co_return refusal;
  }
  co_return std::nullopt;
}

// The advice against retrying is added only on request; authorize_call leaves it out.
std::string rejected_by_user_text(const std::string& tool, const std::optional<std::string>& reason,
                                  RetryAdvice advice) {
  return fmt::format(
      "Tool '{}' execution was REJECTED by the user. Reason: {}.{}", tool, reason.value_or("No reason provided"),
      advice == RetryAdvice::Given ? " DO NOT retry this tool call unless the user explicitly asks you to." : "");
}

std::string confirmation_closed_text(const std::string& tool) {
  return fmt::format("Tool '{}' confirmation failed: confirmation channel closed", tool);
}

std::string confirmation_timed_out_text(const std::string& tool, uint64_t timeout_ms, RetryAdvice advice) {
  return fmt::format("Tool '{}' execution was REJECTED: user confirmation timed out after {}ms.{}", tool, timeout_ms,
                     advice == RetryAdvice::Given
                         ? " DO NOT retry this tool call \xE2\x80\x94 the user did not approve it. Inform the user "
                           "that the operation requires their approval and ask them to try again."
                         : "");
}

}  // namespace uruz
