/*
 * Starts sub-agents as background tasks and keeps a handle to each in a table under its id,
 * through which they are steered and queried. A spawn makes a control channel, an event log and
 * cells for state and activity; the running wrapper and the handle share them, the wrapper reading
 * control signals and the handle sending them. The concurrency limit rests on a separate list of
 * unfinished states. External tasks are reached through a session map shared with the wrappers.
 * `run_team` bypasses the table and the limit, and runs a team on sessions of the agent itself.
 */
#include "orchestrator/agent_orchestrator.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "path_rules.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "session/team_member_sessions.hpp"
#include "utc_time.hpp"

namespace uruz {

namespace {

CodeError orchestrator_error(std::string text) { return CodeError::internal(Error(std::move(text))); }

}  // namespace

AgentOrchestrator::AgentOrchestrator(OrchestratorConfig config, std::shared_ptr<Agent> agent)
    : config_(std::move(config)), agent_(std::move(agent)) {
  // Checked at construction, since the value first serves as a channel's capacity when a sub-agent
  // is spawned.
  if (config_.control_buffer == 0) throw orchestrator_error("control buffer must be greater than 0");
  // The first receiver goes at once: sends find a listener only while one subscribes.
  events_ = runtime::broadcast<OrchestratorEvent>(config_.event_capacity).first;
}

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::make(OrchestratorConfig config) {
  return std::shared_ptr<AgentOrchestrator>(new AgentOrchestrator(std::move(config), nullptr));
}

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::new_memory() { return make(OrchestratorConfig{}); }

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::from_agent(std::shared_ptr<Agent> agent) {
  return from_agent_with_config(std::move(agent), OrchestratorConfig{});
}

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::from_agent_with_config(std::shared_ptr<Agent> agent,
                                                                             OrchestratorConfig config) {
  return std::shared_ptr<AgentOrchestrator>(new AgentOrchestrator(std::move(config), std::move(agent)));
}

asio::awaitable<SubAgentHandle> AgentOrchestrator::spawn_subagent(SubAgentConfig config) {
  // The count, the id and the entry are taken under one lock, so spawns at the
  // same moment cannot pass the limit together.
  auto table = write_or_recover(subagents_);
  // With a limit of 2 and two unfinished sub-agents a third spawn throws before it takes an id;
  // once one of them ends, the next spawn succeeds. Nothing from here to the return awaits, so the
  // table's lock is never held across a suspension.
  if (count_active() >= config_.max_concurrent_subagents)
    throw orchestrator_error(
        fmt::format("Maximum concurrent subagents ({}) reached", config_.max_concurrent_subagents));
  std::string id = fmt::format("subagent-{}", next_id_++);

  auto [control_tx, control_rx] = runtime::channel<ControlSignal>(config_.control_buffer);
  auto events = std::make_shared<SubAgentEventLog>(runtime::broadcast<OrchestratorEvent>(config_.event_capacity).first);
  auto state = std::make_shared<SubAgentStateCell>(SubAgentState::initializing());
  auto activity = std::make_shared<SubAgentActivityCell>(SubAgentActivity::idle());

  OrchestratorEvent started{
      OrchestratorEvent::SubAgentStarted{id, config.agent_type, config.description, config.parent_id, config}};
  // Sent and recorded before the task is spawned, so that the start comes ahead of anything the
  // run itself reports.
  events_.send(started);
  events->record(std::move(started));

  // The wrapper gets copies of `config`, `id` and the shared pointers, because the handle below
  // still needs them; only the receiving end of the control channel is given away.
  SubAgentWrapper wrapper(
      SubAgentWrapper::Parts{config, id, events_, events, std::move(control_rx), state, activity, sessions_, agent_});
  auto task = std::make_shared<runtime::JoinHandle<SubAgentOutcome>>(
      runtime::spawn_joinable(SubAgentWrapper::execute(std::move(wrapper))));
  SubAgentHandle handle(std::move(config), id, std::move(control_tx), std::move(events), state, std::move(activity),
                        std::move(task));
  {
    std::lock_guard lock(unfinished_lock_);
    // The task may have ended already; that does no harm, as the next count drops its state.
    unfinished_.push_back(state);
  }
  table->insert_or_assign(id, handle);
  co_return handle;
}

asio::awaitable<SubAgentHandle> AgentOrchestrator::spawn(AgentSlot slot) {
  auto run = spawn_subagent(slot.to_config());
  co_return co_await std::move(run);
}

asio::awaitable<TeamRunResult> AgentOrchestrator::run_team(std::string goal, std::string workspace,
                                                           std::vector<AgentSlot> slots) {
  if (!agent_) throw orchestrator_error("run_team requires a real Agent (use from_agent())");
  std::vector<std::string> dirs;
  // The directories of all slots feed one registry, so an agent type found through one slot's
  // directories is open to the others as well.
  for (const auto& slot : slots) dirs.insert(dirs.end(), slot.agent_dirs.begin(), slot.agent_dirs.end());
  auto load = load_agent_registry(std::move(dirs));
  std::shared_ptr<AgentRegistry> registry = co_await std::move(load);

  AgentTeam team(fmt::format("team-{}", unix_now_ms()), TeamConfig{50, 128, 10, 200});
  std::vector<std::string> member_ids;
  for (size_t i = 0; i < slots.size(); ++i) {
    TeamRole role = slots[i].role.value_or(TeamRole::Worker);
    // The slot's index keeps the ids of members with the same role apart. `member_ids` stays in
    // step with `slots`, which the binding loop below relies on.
    member_ids.push_back(fmt::format("{}-{}", team_role_name(role), i));
    team.add_member(member_ids.back(), role);
  }
  // The team moves into the runner here, so all members must have been added by now.
  TeamRunner runner(std::move(team));
  auto sessions = member_sessions_of(agent_);
  for (size_t i = 0; i < slots.size(); ++i) {
    auto bind = runner.bind_agent(member_ids[i], sessions, workspace, slots[i].agent_type, registry);
    co_await std::move(bind);
  }
  auto run = runner.run_until_done(std::move(goal));
  co_return co_await std::move(run);
}

// Returns a copy of the handle, so the lock is gone when the caller goes on to wait on it.
std::optional<SubAgentHandle> AgentOrchestrator::find(const std::string& id) const {
  auto table = read_or_recover(subagents_);
  auto it = table->find(id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> AgentOrchestrator::send_control(std::string id, ControlSignal signal) {
  // The send waits outside the table's lock: a full control channel holds up
  // nobody but this caller.
  auto handle = find(id);
  if (!handle) throw orchestrator_error(fmt::format("SubAgent '{}' not found", shown_path(id)));
  auto send = handle->send_control(signal);
  co_await std::move(send);
  // Reached only when the send did not throw, so a failed send announces nothing. It tells that
  // the signal was sent, not that the sub-agent has acted on it.
  events_.send(OrchestratorEvent{OrchestratorEvent::ControlSignalReceived{std::move(id), std::move(signal)}});
}

asio::awaitable<void> AgentOrchestrator::pause_subagent(std::string id) {
  auto send = send_control(std::move(id), ControlSignal::pause());
  co_await std::move(send);
}

asio::awaitable<void> AgentOrchestrator::resume_subagent(std::string id) {
  auto send = send_control(std::move(id), ControlSignal::resume());
  co_await std::move(send);
}

asio::awaitable<void> AgentOrchestrator::cancel_subagent(std::string id) {
  auto send = send_control(std::move(id), ControlSignal::cancel());
  co_await std::move(send);
}

// Counting also prunes: states no longer active leave the list for good, so the work grows with
// the unfinished sub-agents and not with all ever spawned. `spawn_subagent` calls this while
// holding the table's lock, so code under `unfinished_lock_` must not take that lock.
size_t AgentOrchestrator::count_active() const {
  std::lock_guard lock(unfinished_lock_);
  std::erase_if(unfinished_, [](const auto& state) { return !state->get().is_active(); });
  return unfinished_.size();
}

asio::awaitable<size_t> AgentOrchestrator::active_count() const { co_return count_active(); }

asio::awaitable<std::map<std::string, SubAgentState>> AgentOrchestrator::get_all_states() const {
  std::map<std::string, SubAgentState> states;
  auto table = read_or_recover(subagents_);
  for (const auto& [id, handle] : *table) states.emplace(id, handle.state());
  co_return states;
}

// Polls, so it can return up to about 100 ms late: a sub-agent ending 30 ms after a check is
// noticed some 70 ms later. Sub-agents spawned during the wait are waited for too.
asio::awaitable<void> AgentOrchestrator::wait_all() const {
  for (;;) {
    auto count = active_count();
    if (co_await std::move(count) == 0) co_return;
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
}

SubAgentInfo AgentOrchestrator::info_of(const std::string& id, const SubAgentHandle& handle) {
  SubAgentInfo info;
  info.id = id;
  info.agent_type = handle.config.agent_type;
  info.description = handle.config.description;
  info.state = handle.state().to_text();
  info.parent_id = handle.config.parent_id;
  info.created_at = handle.created_at;
  // The moment of this call, not of the last change of state.
  info.updated_at = unix_now_ms();
  info.current_activity = handle.activity_now();
  return info;
}

asio::awaitable<std::vector<SubAgentInfo>> AgentOrchestrator::list_subagents() const {
  std::vector<SubAgentInfo> out;
  auto table = read_or_recover(subagents_);
  for (const auto& [id, handle] : *table) out.push_back(info_of(id, handle));
  co_return out;
}

asio::awaitable<std::optional<SubAgentInfo>> AgentOrchestrator::get_subagent_info(std::string id) const {
  auto handle = find(id);
  if (!handle) co_return std::nullopt;
  co_return info_of(id, *handle);
}

asio::awaitable<std::map<std::string, SubAgentActivity>> AgentOrchestrator::get_active_activities() const {
  std::map<std::string, SubAgentActivity> out;
  auto table = read_or_recover(subagents_);
  // State and activity are read one after the other, so a sub-agent that ends in between may still
  // be listed.
  for (const auto& [id, handle] : *table)
    if (handle.state().is_active()) out.emplace(id, handle.activity_now());
  co_return out;
}

// Gives null when no session is stored under the id. The shared pointer keeps the session alive
// after the lock is released.
std::shared_ptr<AgentSession> AgentOrchestrator::session_of(const std::string& id) const {
  auto table = read_or_recover(*sessions_);
  auto it = table->find(id);
  return it == table->end() ? nullptr : it->second;
}

asio::awaitable<std::vector<ExternalTask>> AgentOrchestrator::pending_external_tasks_for(std::string id) const {
  auto session = session_of(id);
  // An unknown id gives an empty list, the same as a session with nothing pending.
  if (!session) co_return std::vector<ExternalTask>{};
  auto pending = session->pending_external_tasks();
  co_return co_await std::move(pending);
}

asio::awaitable<bool> AgentOrchestrator::complete_external_task(std::string id, std::string task_id,
                                                                ExternalTaskResult result) const {
  auto session = session_of(id);
  // False here means there is no session for the id; otherwise the session's own answer is
  // returned.
  if (!session) co_return false;
  auto complete = session->complete_external_task(std::move(task_id), std::move(result));
  co_return co_await std::move(complete);
}

}  // namespace uruz
