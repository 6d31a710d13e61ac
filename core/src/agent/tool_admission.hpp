// Whether one tool call the model asked for may run. Every such call passes the
// same checks in the same order: the active skills' allow-lists, the pre_tool_use
// hook, the permission checker and, when the checker says "ask", the confirmation
// policy. The loop's gate, the calls a tool makes on the model's behalf (the batch
// tool's inner calls) and the choice of a parallel write batch all ask here; what
// each does with the verdict (the events it sends, how it waits for the user) is
// its own. Every refusal's text is made here and nowhere else. Any task may ask;
// the guards are shared objects, safe to call from several tasks at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "permissions/checker.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

class ToolAllowList;
class HookExecutor;
class ConfirmationManager;
struct AgentConfig;
struct OpenedPathRules;
struct PathSpellings;
struct JudgedArgs;

// The guard rails of a run as its settings hold them; any of them may be absent.
// A run started by a tool of another run (a sub-agent's, a skill's) also holds the
// guard rails of that run, `enclosing`, which every one of its calls passes too:
// a nested run can only narrow what the run around it allows.
struct ToolCallGuards {
  std::shared_ptr<ToolAllowList> skills;
  std::shared_ptr<HookExecutor> hooks;
  PermissionCheckerPtr permissions;
  std::shared_ptr<ConfirmationManager> confirmations;
  std::shared_ptr<const ToolCallGuards> enclosing;
  // The id of the session the guarded run acts for, which its hook points carry
  // ("" for none); set for a run once it is known.
  std::string session_id;

  static ToolCallGuards of(const AgentConfig& config);

  // The session ids of the guarded run and of the runs around it, innermost first,
  // each once and without "".
  std::vector<std::string> session_chain() const;
};

// One call to admit, with what the pre_tool_use hook is shown of its run.
struct ToolCallToAdmit {
  std::string name;
  Json args;
  std::string session_id;  // empty when the run has none
  // The permission checker and the hook's path patterns see paths relative to it,
  // as written and as they reach a file once links are followed.
  std::filesystem::path workspace;
  std::vector<std::string> recent_tools;
  // What the tool runs the call with (a bash command's environment), which the
  // permission checker judges it in.
  CallSetting setting;
  // `workspace` as the session was given it, by which the hook's path patterns may
  // name it too; empty when it reads as `workspace`.
  std::filesystem::path given_workspace;
};

struct ToolAdmission {
  enum class Verdict { Allowed, Refused, NeedsConfirmation };
  // The check that gave the verdict.
  enum class Check { Skills, Hook, Permission, Confirmation };

  Verdict verdict = Verdict::Allowed;
  Check decided_by = Check::Permission;
  std::string refusal;  // when refused: the text the model is shown
};

// What the hook path patterns of a file tool's call match besides its arguments:
// the spellings of its path (`workspace` canonical), and the workspace's roots.
std::shared_ptr<const JudgedArgs> judged_args(PathSpellings paths, const std::filesystem::path& workspace,
                                              const std::filesystem::path& given_workspace);

// The checks in order, the first that decides ending it:
//  1. skills: a tool that no active skill allows is refused;
//  2. hook: a pre_tool_use block is refused; any other outcome goes on, and the
//     call keeps its own arguments;
//  3. permission: allow admits, deny refuses, ask (and no checker) goes on;
//  4. confirmation: refused without a confirmation manager; admitted when the
//     manager does not ask about the tool; otherwise the call needs the user's answer.
asio::awaitable<ToolAdmission> admit_tool_call(ToolCallGuards guards, ToolCallToAdmit call);

// The checks of `admit_tool_call`, then, for a call that needs the user's answer,
// the confirmation exchange without events, under the confirmation policy's time
// limit. A refusal throws an Error whose message is its text. For the calls a tool
// makes itself (the batch tool's inner calls). `enclosing` is not looked at.
asio::awaitable<void> authorize_call(ToolCallGuards guards, ToolCallToAdmit call);

// The permission checkers of the run and of every run around it, which a file tool
// asks again about the path its opened descriptor names; none without checkers.
std::shared_ptr<const OpenedPathRules> opened_path_rules(const ToolCallGuards& guards,
                                                         const std::filesystem::path& workspace);

// The refusal of the runs around a nested run for one of its calls, or nothing
// when each of them lets the call run: the skills, permission checker and
// confirmation of every enclosing run, innermost first, as `authorize_call` asks
// them. Their hooks are not fired again: a nested run fires its hook points on the
// hook executor of the run around it.
asio::awaitable<std::optional<std::string>> enclosing_refusal(ToolCallGuards guards, ToolCallToAdmit call);

// Whether a refusal of the confirmation exchange tells the model what to do next:
// the loop's answers do; a tool's inner calls, reported inside its output, do not.
enum class RetryAdvice { Omitted, Given };

// The refusals of the confirmation exchange, which the caller runs for a call that
// needs the user's answer. A missing reason reads "No reason provided".
std::string rejected_by_user_text(const std::string& tool, const std::optional<std::string>& reason,
                                  RetryAdvice advice);
std::string confirmation_closed_text(const std::string& tool);
std::string confirmation_timed_out_text(const std::string& tool, uint64_t timeout_ms, RetryAdvice advice);

// The skills' refusal, which a queued call hears again when its skills changed
// before it started.
std::string skill_refusal_text(const std::string& tool);

}  // namespace uruz
