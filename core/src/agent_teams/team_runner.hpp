// Works one goal through a team: the lead splits it into tasks on the board, the
// workers claim and carry them out at once, and the reviewer approves or rejects
// each result; rejected tasks go back to the workers for another round. Every
// member's work goes through the AgentExecutor bound to its id: a session made for
// it from an agent definition, or any other executor.
//
// The runner owns its team. It is used by one task at a time: members are added and
// bound, then `run_until_done` runs (the runner must outlive the awaitables it
// gives). The board may be read from anywhere at any time, also during a run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_executor.hpp"
#include "agent/prompt_slots.hpp"
#include "agent_teams/agent_team.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

class AgentRegistry;
struct AgentDefinition;

// Settings of one member's session; each only when given.
struct TeamMemberOptions {
  std::optional<std::string> workspace;  // in place of the context's workspace
  std::optional<std::string> model;      // "provider/model"
  std::optional<SystemPromptSlots> prompt_slots;
  std::optional<uint64_t> max_tool_rounds;
};

// Opens the sessions team members work through (the session layer gives one over
// an Agent). Called from runtime tasks; opening never blocks a worker thread.
class MemberSessionMaker {
 public:
  virtual ~MemberSessionMaker() = default;
  // A new session on `workspace` for `definition`, with the model, prompt slots
  // and round limit of `options` where given. Throws CodeError.
  virtual asio::awaitable<std::shared_ptr<AgentExecutor>> session_for_agent(
      std::string workspace, AgentDefinition definition, std::optional<TeamMemberOptions> options) = 0;
};

// Where member sessions are made from.
struct DefaultAgentContext {
  std::string workspace;
  std::shared_ptr<MemberSessionMaker> agent;
  std::shared_ptr<AgentRegistry> registry;
};

struct TeamRunResult {
  std::vector<TeamTask> done_tasks;      // in posting order
  std::vector<TeamTask> rejected_tasks;  // in posting order
  uint64_t rounds = 0;                   // the reviewer's counts summed over the rounds
};

class TeamRunner {
 public:
  explicit TeamRunner(AgentTeam team);
  // A runner that makes its members' sessions from `agent`.
  static TeamRunner with_agent(AgentTeam team, std::shared_ptr<MemberSessionMaker> agent, std::string workspace,
                               std::shared_ptr<AgentRegistry> registry);

  // Make a session of the agent type `agent_name` and add it as the member "lead",
  // "worker-{n}" (n counts every call, a failed one too) or "reviewer". Throw
  // CodeError.
  asio::awaitable<void> add_lead(std::string agent_name, std::optional<TeamMemberOptions> options = std::nullopt);
  asio::awaitable<void> add_worker(std::string agent_name, std::optional<TeamMemberOptions> options = std::nullopt);
  asio::awaitable<void> add_reviewer(std::string agent_name, std::optional<TeamMemberOptions> options = std::nullopt);
  // A new session for a member from the default agent context. Throws "no default
  // agent context; use TeamRunner::with_agent", "agent '{}' not found in registry"
  // and the session's own errors.
  asio::awaitable<std::shared_ptr<AgentExecutor>> create_session_from_default(
      std::string agent_name, std::optional<TeamMemberOptions> options = std::nullopt) const;
  // Binds a new session of `agent` for the definition `agent_name` of `registry`.
  asio::awaitable<void> bind_agent(std::string member_id, std::shared_ptr<MemberSessionMaker> agent,
                                   std::string workspace, std::string agent_name,
                                   std::shared_ptr<AgentRegistry> registry);
  // Binds `executor` to a member, replacing the one bound before. Throws "member
  // '{}' not found in team '{}'".
  void bind_session(const std::string& member_id, std::shared_ptr<AgentExecutor> executor);

  // Runs the goal to its end. Throws "team has no Lead member", "no executor bound
  // for lead member '{}'", and the lead's and `parse_task_list`'s errors. Leaving
  // the wait early cancels the members still working.
  asio::awaitable<TeamRunResult> run_until_done(std::string goal);

  const AgentTeam& team() const { return team_; }
  const std::shared_ptr<TeamTaskBoard>& task_board() const { return team_.task_board(); }

 private:
  asio::awaitable<void> add(std::string member_id, TeamRole role, std::string agent_name,
                            std::optional<TeamMemberOptions> options);
  std::shared_ptr<AgentExecutor> executor_of(const std::string& member_id) const;

  AgentTeam team_;
  std::optional<DefaultAgentContext> context_;
  std::map<std::string, std::shared_ptr<AgentExecutor>> executors_;
  uint64_t worker_counter_ = 0;
};

// The lead's prompt for `goal`.
std::string lead_prompt(const std::string& goal);
// The reviewer's prompt for one task: "{task}" then "{result}" filled in turn, so a
// "{result}" in the description is filled as well.
std::string reviewer_prompt(const std::string& description, const std::string& result);
// Whether a reviewer's reply approves: trimmed, it begins with "APPROVED".
bool review_approves(const std::string& reply);

}  // namespace uruz
