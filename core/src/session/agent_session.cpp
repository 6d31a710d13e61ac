/*
 * Holds the session's state that can change under running prompts, the model name and the history,
 * behind read-write locks and hands out copies, so no caller keeps a reference into guarded data.
 */
#include "session/agent_session.hpp"

#include "agent/event.hpp"
#include "commands/command_registry.hpp"
#include "config/code_config.hpp"
#include "llm/client.hpp"
#include "llm/client_slot.hpp"
#include "llm/factory.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "subagent/agent_definition.hpp"
#include "tools/executor.hpp"

namespace uruz {

AgentSession::AgentSession(Parts parts, SessionModel model, ScheduledFireReceiver fires)
    : parts_(std::move(parts)),
      model_name_(std::move(model.name)),
      client_(std::move(model.client)),
      fires_(std::move(fires)) {}

AgentSession::~AgentSession() = default;

std::string AgentSession::model_name() const { return *read_or_recover(model_name_); }

std::optional<ModelPrice> AgentSession::model_price() const {
  if (!parts_.code_config) return std::nullopt;
  // One copy serves both the price lookup and the provider test, so a model switch in between
  // cannot mix two models.
  const std::string name = model_name();
  auto cost = parts_.code_config->model_cost(name);
  if (!cost) return std::nullopt;
  // The provider is the text before the first "/"; a name without one, such as "unknown", is
  // tested whole.
  return ModelPrice{*cost, !is_anthropic_provider(std::string_view(name).substr(0, name.find('/')))};
}

std::shared_ptr<LlmClient> AgentSession::llm_client() const { return client_->get(); }

std::vector<Message> AgentSession::history() const { return *read_or_recover(history_); }

void AgentSession::replace_history(std::vector<Message> messages) { *write_or_recover(history_) = std::move(messages); }

}  // namespace uruz
