// One unit of work of the lane engine, and the record a lane keeps of it while it
// waits, runs and is retried. A command is handed over exclusively and then shared,
// so that a retry runs the same object again; it must be safe to run from any
// runtime thread. A submitter may give a cancellation token with the command: once
// it is cancelled the command leaves its lane, or its running attempt is cancelled
// and wound up, and it is never retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "lane/error.hpp"
#include "lane/retry.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "utc_time.hpp"

namespace uruz::lane {

class Command {
 public:
  virtual ~Command() = default;
  // One attempt: the command's value, or a thrown LaneError (any other exception
  // counts as LaneError::other with its text). Called again for every retry. A
  // time-out cancels the attempt, and the queue waits for it to wind up.
  virtual boost::asio::awaitable<Json> execute() = 0;
  // A short name of the kind of command; copied at submission, only reported.
  virtual std::string command_type() const = 0;
  // False for a command that must run at most once: its lane's retries are not
  // applied to it.
  virtual bool allows_retry() const { return true; }
};

// The final outcome of a command: its value or its error.
using CommandOutcome = std::variant<Json, LaneError>;
using OutcomeReceiver = runtime::OneshotReceiver<CommandOutcome>;

// A queued command. Move-only: it carries the one sender of the outcome.
struct CommandWrapper {
  runtime::OneshotSender<CommandOutcome> result_sender;
  std::string id;  // a random UUID, made at submission
  std::string lane_id;
  std::string command_type;
  RetryPolicy retry_policy;                         // the lane's, at submission
  std::optional<std::chrono::nanoseconds> timeout;  // the lane's, at submission
  std::shared_ptr<Command> command;
  UtcTime created_at;    // submission; kept across retries
  uint32_t attempt = 0;  // retries scheduled so far
  // The submitter's cancellation, when it gave one.
  std::optional<runtime::CancellationToken> cancel;
  // Keeps the lane's watch on `cancel` (the withdrawal of a waiting command) set
  // for as long as the command is in the engine.
  std::unique_ptr<runtime::CancellationToken::OnCancel> withdrawal;
};

}  // namespace uruz::lane
