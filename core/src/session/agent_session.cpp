#include "session/agent_session.hpp"

#include "agent/event.hpp"
#include "commands/command_registry.hpp"
#include "config/code_config.hpp"
#include "llm/client.hpp"
#include "llm/factory.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "subagent/agent_definition.hpp"
#include "tools/executor.hpp"

namespace uruz {

AgentSession::AgentSession(Parts parts)
    : code_config_(std::move(parts.code_config)),
      config_(std::move(parts.config)),
      tool_context_(std::move(parts.tool_context)),
      workspace_(std::move(parts.workspace)),
      session_id_(std::move(parts.session_id)),
      model_(std::move(parts.model)),
      init_warning_(std::move(parts.init_warning)),
      tool_executor_(std::move(parts.tool_executor)),
      mcp_manager_(std::move(parts.mcp_manager)),
      agent_registry_(std::move(parts.agent_registry)),
      cron_scheduler_(std::move(parts.cron_scheduler)),
      fires_(std::move(parts.fires)),
      command_registry_(std::move(parts.command_registry)),
      memory_(std::move(parts.memory)),
      lane_queue_(std::move(parts.lane_queue)),
      session_store_(std::move(parts.session_store)),
      auto_save_(parts.auto_save),
      hook_engine_(std::move(parts.hook_engine)),
      hook_executor_(std::move(parts.hook_executor)),
      event_tx_(std::move(parts.event_tx)) {}

AgentSession::~AgentSession() = default;

std::string AgentSession::model_name() const { return read_or_recover(model_)->name; }

std::optional<ModelPrice> AgentSession::model_price() const {
  if (!code_config_) return std::nullopt;
  const std::string name = model_name();
  auto cost = code_config_->model_cost(name);
  if (!cost) return std::nullopt;
  return ModelPrice{*cost, !is_anthropic_provider(std::string_view(name).substr(0, name.find('/')))};
}

std::shared_ptr<LlmClient> AgentSession::llm_client() const { return read_or_recover(model_)->client; }

std::vector<Message> AgentSession::history() const { return *read_or_recover(history_); }

void AgentSession::replace_history(std::vector<Message> messages) { *write_or_recover(history_) = std::move(messages); }

}  // namespace uruz
