// Cancelling a session's running prompts, and writing the session to its store.
#include <chrono>

#include "log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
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

namespace {

// Writes `data` and reports how it went; `held` (the session's save lock) is let go
// only once the store is done, whether or not anyone still waits for the outcome.
asio::awaitable<void> write_holding(std::shared_ptr<SessionStore> store, SessionData data,
                                    runtime::AsyncMutex::Guard held,
                                    runtime::OneshotSender<std::optional<Error>> outcome) {
  std::optional<Error> failure;
  try {
    co_await store->save(std::move(data));
  } catch (const std::exception& e) {
    failure = Error::from(e);
  }
  held.release();
  outcome.send(std::move(failure));
}

}  // namespace

asio::awaitable<void> AgentSession::save() {
  if (!parts_.session_store) co_return;
  // The state is taken and written under one lock, so saves reach the store in the
  // order they took their state and the file ends with the newest. The write runs
  // as a task of its own holding the lock: a caller that stops waiting cannot let
  // a later save overtake it.
  auto held = co_await save_lock_.lock();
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
  data.tool_names = tool_names();
  data.created_at = created_at_.load();
  data.updated_at = static_cast<int64_t>(now_ms() / 1000);
  auto [tx, rx] = runtime::oneshot<std::optional<Error>>();
  auto write = write_holding(parts_.session_store, std::move(data), std::move(held), std::move(tx));
  runtime::spawn(std::move(write));
  auto outcome = co_await rx.recv();
  if (!outcome) throw CodeError::internal(Error("the session write ended without an outcome"));
  if (*outcome) throw CodeError::internal(**outcome);
  log::debug("Session {} saved", parts_.session_id);
}

}  // namespace uruz
