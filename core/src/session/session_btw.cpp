// Side questions: one model call over the history and a description of what the
// session is doing now, without tools; nothing of it is stored.
#include <fmt/format.h>

#include "error.hpp"
#include "llm/client.hpp"
#include "session/agent_session.hpp"
#include "store/session_data.hpp"
#include "store/session_store.hpp"
#include "text/unicode_space.hpp"

namespace uruz {

asio::awaitable<BtwResult> AgentSession::btw(std::string question) {
  // Same call with no extra context from the caller.
  co_return co_await btw_with_context(std::move(question), std::nullopt);
}

asio::awaitable<BtwResult> AgentSession::btw_with_context(std::string question,
                                                          std::optional<std::string> runtime_context) {
  // The trimmed text is what the model is asked and what the result carries back. A question made
  // only of white space fails here, before any state is gathered or a model call is made.
  std::string trimmed(text::trim_space(question));
  if (trimmed.empty()) throw CodeError::session("btw: question cannot be empty");
  std::vector<Message> snapshot = paired_for_request(history(), false);
  std::string session_context = co_await build_btw_runtime_context();
  auto messages = btw_messages(std::move(snapshot), session_context, runtime_context, trimmed);
  std::optional<LlmResponse> response;
  std::string failure;
  try {
    // The empty last argument sends no tools. The optional lets the response outlive the try
    // block, and its being empty marks the failure, so an exception with an empty message is still
    // reported.
    response.emplace(co_await llm_client()->complete(std::move(messages), btw_system_prompt(), {}));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!response) throw CodeError::llm(fmt::format("btw: ephemeral LLM call failed: {}", failure));
  co_return BtwResult{std::move(trimmed), response->text(), response->usage};
}

// Gathers the state piece by piece. A missing confirmation manager, lane queue or store just
// leaves its part out. Only the store's exceptions are caught; one from another source ends the
// side question.
asio::awaitable<std::string> AgentSession::build_btw_runtime_context() {
  BtwRuntimeState state;
  state.running_tools = co_await tracking_->snapshot();
  state.now_ms = now_ms();
  if (parts_.config.confirmation_manager)
    state.confirmations = co_await parts_.config.confirmation_manager->pending_confirmations();
  if (parts_.lane_queue) {
    SessionQueueStats stats = co_await parts_.lane_queue->stats();
    BtwQueueState queue;
    queue.total_active = stats.total_active;
    queue.total_pending = stats.total_pending;
    queue.external_pending = stats.external_pending;
    for (const auto& [name, lane] : stats.lanes)
      queue.lanes.push_back({std::string(session_lane_name(lane.lane)), lane.active, lane.pending,
                             std::string(task_handler_mode_name(lane.handler_mode))});
    state.queue = std::move(queue);
    // Pending external tasks are listed one by one, besides the count in external_pending. Only
    // the payload is moved out of each task, after the other values have been read.
    for (auto& task : co_await parts_.lane_queue->pending_external_tasks())
      state.external_tasks.push_back(
          {task.command_type, std::string(session_lane_name(task.lane)), task.remaining_ms(), std::move(task.payload)});
  }
  if (parts_.session_store) {
    try {
      // The tasks come from the stored record, not from live state; with no record for this
      // session the list stays empty.
      if (auto saved = co_await parts_.session_store->load(parts_.session_id))
        state.tracked_tasks = std::move(saved->tasks);
    } catch (const std::exception&) {
      // A record that cannot be read only leaves the tracked tasks out.
    }
  }
  co_return format_btw_runtime_context(state);
}

}  // namespace uruz
