// Cancelling a session's running prompts, and writing the session to its store.
#include <chrono>

#include "log.hpp"
#include "session/agent_session.hpp"
#include "store/session_data.hpp"
#include "store/session_store.hpp"
#include "utf8_text.hpp"

namespace uruz {

asio::awaitable<bool> AgentSession::cancel() {
  const bool cancelled = running_prompts_.cancel_all();
  if (cancelled) log::info("Cancelled ongoing operation session_id={}", parts_.session_id);
  else log::debug("No ongoing operation to cancel session_id={}", parts_.session_id);
  co_return cancelled;
}

asio::awaitable<void> AgentSession::save() {
  if (!parts_.session_store) co_return;
  SessionData data;
  data.id = parts_.session_id;
  data.config.name = "";
  data.config.workspace = utf8::to_lossy(workspace_text());
  data.config.system_prompt = parts_.config.prompt_slots.build();
  data.config.max_context_length = 200000;
  data.config.auto_compact = false;
  data.config.auto_compact_threshold = 0.8f;
  data.config.storage_type = StorageBackend::File;
  data.config.planning_enabled = parts_.config.planning_enabled;
  data.config.goal_tracking = parts_.config.goal_tracking;
  data.state = SessionState::Active;
  data.messages = history();
  data.context_usage = ContextUsage{0, 200000, 0.0f, 0};
  data.total_usage = totals_->total();
  data.total_cost = totals_->cost();
  data.model_name = model_name();
  for (const auto& tool : parts_.config.tools) data.tool_names.push_back(tool.name);
  data.created_at = created_at_.load();
  data.updated_at = static_cast<int64_t>(now_ms() / 1000);
  std::optional<Error> failure;
  try {
    co_await parts_.session_store->save(std::move(data));
  } catch (const std::exception& e) {
    failure = Error::from(e);
  }
  if (failure) throw CodeError::internal(*failure);
  log::debug("Session {} saved", parts_.session_id);
}

}  // namespace uruz
