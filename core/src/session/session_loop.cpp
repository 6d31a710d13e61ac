// What a prompt needs before it runs: its agent loop, the snapshot slash commands
// read, and the start of the cron scheduler.
#include "commands/command_context.hpp"
#include "hooks/engine.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "session/agent_session.hpp"
#include "session/session_commands.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace uruz {

AgentLoop AgentSession::build_agent_loop() const {
  AgentConfig config = config_;
  if (hook_executor_)
    config.hook_executor = hook_executor_;
  else
    config.hook_executor = hook_engine_;
  // The tools registered now, also those added after the session was made.
  config.tools = tool_executor_->registry()->definitions();
  return AgentLoop(std::move(config), tool_context_, llm_client(), tool_executor_, lane_queue_);
}

CommandContext AgentSession::build_command_context() {
  SessionCommands commands(*this);
  return snapshot_context(commands);
}

void AgentSession::ensure_cron_started() {
  if (!cron_started_.exchange(true, std::memory_order_relaxed)) CronScheduler::start(cron_scheduler_);
}

asio::awaitable<void> AgentSession::clear_runtime_tracking() { co_await tracking_->clear(); }

TokenUsage AgentSession::total_usage() const { return totals_->total(); }

uint64_t AgentSession::now_ms() { return unix_now_ms(); }

}  // namespace uruz
