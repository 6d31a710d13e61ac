// What a prompt needs before it runs: its agent loop, the snapshot slash commands
// read, and the start of the cron scheduler.
#include "commands/command_context.hpp"
#include "hooks/engine.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "session/agent_session.hpp"
#include "session/session_commands.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"
#include "utc_time.hpp"

namespace uruz {

std::shared_ptr<HookExecutor> AgentSession::run_hooks() const {
  if (parts_.hook_executor) return parts_.hook_executor;
  return parts_.hook_engine;
}

AgentLoop AgentSession::build_agent_loop() const {
  AgentConfig config = parts_.config;
  config.hook_executor = run_hooks();
  // The tools registered now, also those added after the session was made.
  config.tools = parts_.tool_executor->registry()->definitions();
  return AgentLoop(std::move(config), parts_.tool_context, llm_client(), parts_.tool_executor, parts_.lane_queue);
}

CommandContext AgentSession::build_command_context() {
  SessionCommands commands(*this);
  return snapshot_context(commands);
}

void AgentSession::ensure_cron_started() {
  if (!cron_started_.exchange(true, std::memory_order_relaxed)) CronScheduler::start(parts_.cron_scheduler);
}

asio::awaitable<void> AgentSession::clear_runtime_tracking() { co_await tracking_->clear(); }

TokenUsage AgentSession::total_usage() const { return totals_->total(); }

uint64_t AgentSession::now_ms() { return unix_now_ms(); }

}  // namespace uruz
