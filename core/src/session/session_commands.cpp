// Slash commands on a session: the snapshot they read and the actions of /clear,
// /compact and /model.
#include "session/session_commands.hpp"

#include <fmt/format.h>

#include "agent/compaction.hpp"
#include "config/code_config.hpp"
#include "error.hpp"
#include "llm/client_slot.hpp"
#include "llm/factory.hpp"
#include "path_rules.hpp"
#include "session/agent_session.hpp"
#include "session/history_merge.hpp"
#include "utf8_text.hpp"

namespace uruz {

std::string SessionCommands::session_id() const { return session_.parts_.session_id; }

// The workspace path may hold bytes that are not valid UTF-8, so it is converted before commands
// show it.
std::string SessionCommands::workspace() const { return utf8::to_lossy(session_.workspace_text()); }

std::string SessionCommands::model() const { return session_.model_name(); }

// The definitions the session was made with: a server added later is offered to
// the model by the next loop, but /tools and /mcp do not list it.
std::vector<std::string> SessionCommands::tool_names() const {
  std::vector<std::string> names;
  names.reserve(session_.parts_.config.tools.size());
  for (const auto& definition : session_.parts_.config.tools) names.push_back(definition.name);
  return names;
}

uint64_t SessionCommands::history_len() const { return read_or_recover(session_.history_)->size(); }

uint64_t SessionCommands::total_tokens() const { return session_.totals_->total().total_tokens; }

double SessionCommands::total_cost() const { return session_.totals_->cost(); }

uint64_t SessionCommands::clear_history() { return session_.clear_history_now(); }

// Passes the session's own awaitable on, so the running coroutine refers to the session and not to
// this short-lived adapter.
asio::awaitable<CompactionOutcome> SessionCommands::compact() { return session_.compact_history(); }

asio::awaitable<void> SessionCommands::switch_model(std::string model) {
  return session_.switch_model(std::move(model));
}

uint64_t AgentSession::clear_history_now() {
  // Counting and clearing share one write lock, so the returned number is exactly what was
  // removed.
  auto guard = write_or_recover(history_);
  uint64_t removed = guard->size();
  guard->clear();
  return removed;
}

asio::awaitable<CompactionOutcome> AgentSession::compact_history() {
  // Works on a copy, as the history lock must not be held across the model call. before marks
  // where the copy ended. With 40 messages compacted to 5 while 2 more arrive, the outcome is 40
  // and 7.
  std::vector<Message> snapshot = history();
  const size_t before = snapshot.size();
  auto compacted = co_await compact_messages(parts_.session_id, std::move(snapshot), llm_client());
  // No compacted list means the history stays untouched, reported as equal counts.
  if (!compacted) co_return CompactionOutcome{before, before};
  auto guard = write_or_recover(history_);
  // Messages added while the summary was being made stay after it.
  *guard = merge_run_messages(std::move(*guard), before, std::move(*compacted), true);
  co_return CompactionOutcome{before, guard->size()};
}

asio::awaitable<void> AgentSession::switch_model(std::string model) {
  // Splits at the first slash, so "a/b/c" means provider "a" and model "b/c". A missing slash,
  // "/b" and "a/" are all rejected.
  const auto slash = model.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == model.size())
    throw CodeError::config("model format must be 'provider/model' (e.g., 'openai/gpt-4o')");
  const std::string provider = model.substr(0, slash);
  const std::string name = model.substr(slash + 1);
  std::optional<LlmConfig> settings;
  if (parts_.code_config) settings = parts_.code_config->llm_config(provider, name);
  if (!settings)
    throw CodeError::config(
        fmt::format("provider '{}' or model '{}' not found in config", shown_path(provider), shown_path(name)));
  // Built before anything changes: if this throws, the old client and name both stay.
  auto client = create_client_with_config(std::move(*settings));
  // Held while the client is replaced, so two switches at once cannot leave one's name with the
  // other's client.
  auto in_force = write_or_recover(model_name_);
  client_->set(std::move(client));
  *in_force = std::move(model);
  // Makes this a coroutine, so the checks above run, and throw, only once the result is awaited.
  co_return;
}

}  // namespace uruz
