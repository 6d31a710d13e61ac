// What slash commands need of the session they run on. The session implements it;
// `snapshot_context` reads it into a CommandContext before a command runs, and
// `run_command` carries out the actions that `compact`, `clear` and `model` ask for.
// Implementations must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace uruz {

namespace asio = boost::asio;

// How a compaction changed the history.
struct CompactionOutcome {
  uint64_t before_messages = 0;
  uint64_t after_messages = 0;
};

class CommandSession {
 public:
  virtual ~CommandSession() = default;

  virtual std::string session_id() const = 0;
  // The workspace directory as display text.
  virtual std::string workspace() const = 0;
  // The current model identifier ("provider/model").
  virtual std::string model() const = 0;
  // Names of the tool definitions offered to the model, in definition order.
  virtual std::vector<std::string> tool_names() const = 0;
  // Number of messages in the history, read under the history's read lock.
  virtual uint64_t history_len() const = 0;
  // Tokens and estimated cost in dollars used by the session so far.
  virtual uint64_t total_tokens() const = 0;
  virtual double total_cost() const = 0;

  // Empties the history under its write lock; gives the number of messages removed.
  virtual uint64_t clear_history() = 0;
  // Compacts the history now; throws when compaction fails.
  virtual asio::awaitable<CompactionOutcome> compact() = 0;
  // Checks `model` ("provider/model") and switches the session to it; throws (and
  // changes nothing) when the model cannot be used.
  virtual asio::awaitable<void> switch_model(std::string model) = 0;
};

}  // namespace uruz
