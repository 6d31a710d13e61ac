// The orchestrator: a host starts sub-agents through it, each running in a task of
// its own (in a session of the parent agent, or as a placeholder run without one),
// then watches them (states, activities, snapshots, event streams), steers them
// with control signals, answers their external tasks and waits for them. It also
// runs a team of agents from a list of slots. Sub-agents stay listed after they
// end; dropping the orchestrator neither stops nor waits for them.
//
// Shared by std::shared_ptr; every operation may be called from any task at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_teams/team_runner.hpp"
#include "orchestrator/handle.hpp"
#include "orchestrator/wrapper.hpp"
#include "queue/queue_records.hpp"

namespace uruz {

struct OrchestratorConfig {
  std::string default_agent_type = "agent";  // kept with the settings; unused
  // Capacity of the orchestrator-wide and of every sub-agent's event channel.
  size_t event_capacity = 1000;
  size_t control_buffer = 100;  // capacity of each sub-agent's control channel
  // The most sub-agents that may be active when another is spawned.
  size_t max_concurrent_subagents = 50;
};

class AgentOrchestrator {
 public:
  // Without a parent agent: sub-agents run the placeholder run. Throws CodeError
  // "control buffer must be greater than 0".
  static std::shared_ptr<AgentOrchestrator> make(OrchestratorConfig config);
  static std::shared_ptr<AgentOrchestrator> new_memory();
  // Sub-agents run in sessions of `agent`.
  static std::shared_ptr<AgentOrchestrator> from_agent(std::shared_ptr<Agent> agent);
  static std::shared_ptr<AgentOrchestrator> from_agent_with_config(std::shared_ptr<Agent> agent,
                                                                   OrchestratorConfig config);

  // Starts a sub-agent with the next id ("subagent-{n}"). Throws CodeError
  // "Maximum concurrent subagents ({}) reached" when that many are active; a
  // refused spawn takes no id.
  asio::awaitable<SubAgentHandle> spawn_subagent(SubAgentConfig config);
  // As spawn_subagent with the slot's fields; its role is dropped.
  asio::awaitable<SubAgentHandle> spawn(AgentSlot slot);
  // Works `goal` through a team of the slots in `workspace`: member ids are
  // "{role}-{position}", an unset role is a worker. Throws CodeError "run_team
  // requires a real Agent (use from_agent())" without a parent agent; binding and
  // team errors pass through.
  asio::awaitable<TeamRunResult> run_team(std::string goal, std::string workspace, std::vector<AgentSlot> slots);

  // Throws CodeError "SubAgent '{}' not found", or the handle's send error.
  asio::awaitable<void> send_control(std::string id, ControlSignal signal);
  asio::awaitable<void> pause_subagent(std::string id);
  asio::awaitable<void> resume_subagent(std::string id);
  asio::awaitable<void> cancel_subagent(std::string id);

  // How many sub-agents are Initializing, Running or Paused.
  asio::awaitable<size_t> active_count() const;
  asio::awaitable<std::map<std::string, SubAgentState>> get_all_states() const;
  // Polls every 100 ms until no sub-agent is active.
  asio::awaitable<void> wait_all() const;
  // A snapshot of every sub-agent, in id order.
  asio::awaitable<std::vector<SubAgentInfo>> list_subagents() const;
  asio::awaitable<std::optional<SubAgentInfo>> get_subagent_info(std::string id) const;
  // The activities of the active sub-agents.
  asio::awaitable<std::map<std::string, SubAgentActivity>> get_active_activities() const;

  // The external tasks waiting in the sub-agent's session; empty for an unknown id
  // or a sub-agent without a session.
  asio::awaitable<std::vector<ExternalTask>> pending_external_tasks_for(std::string id) const;
  // The session's answer; false for an unknown id or a sub-agent without a session.
  asio::awaitable<bool> complete_external_task(std::string id, std::string task_id, ExternalTaskResult result) const;

  const OrchestratorConfig& config() const { return config_; }

 private:
  AgentOrchestrator(OrchestratorConfig config, std::shared_ptr<Agent> agent);
  std::optional<SubAgentHandle> find(const std::string& id) const;
  std::shared_ptr<AgentSession> session_of(const std::string& id) const;
  static SubAgentInfo info_of(const std::string& id, const SubAgentHandle& handle);
  // How many sub-agents are active; forgets the finished ones in `unfinished_`.
  size_t count_active() const;

  OrchestratorConfig config_;
  OrchestratorEventSender events_;
  // Entries are added by spawns and never removed.
  RwLock<std::map<std::string, SubAgentHandle>> subagents_;
  std::shared_ptr<SubAgentSessionTable> sessions_ = std::make_shared<SubAgentSessionTable>();
  uint64_t next_id_ = 1;  // guarded by subagents_' write lock
  // The states of the sub-agents not seen finished yet, so counting the active ones
  // costs what is running, not all that ever ran (a final state is never left).
  mutable std::mutex unfinished_lock_;
  mutable std::vector<std::shared_ptr<SubAgentStateCell>> unfinished_;
  std::shared_ptr<Agent> agent_;
};

}  // namespace uruz
