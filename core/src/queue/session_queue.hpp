// What a run needs of a session's lane queue: submitting a tool call as a command
// and hearing its outcome, and the queue's own event broadcast, which a run relays
// to its event channel. The lane-queue subsystem implements it; tests use fakes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"

namespace uruz {

struct AgentEvent;

// One unit of work for the queue.
class SessionCommand {
 public:
  virtual ~SessionCommand() = default;
  // The command's result as JSON; throws on failure.
  virtual boost::asio::awaitable<Json> execute() = 0;
  virtual std::string command_type() const = 0;
  // The command's input as the host sees it; an empty object when there is nothing to show.
  virtual Json payload() const { return Json::object(); }
};

// The outcome of a queued command.
struct QueueOutcome {
  std::optional<Json> value;  // the command's result
  std::string error;          // when there is no value
  // Whether the command began to run: an outcome of a command that never started
  // (refused, dropped) lets the caller run the work another way.
  bool started = false;
};

class ToolCommandQueue {
 public:
  virtual ~ToolCommandQueue() = default;
  // Submits a tool call under the lane its tool name picks. The receiver closes
  // without a value when the queue drops the command before it starts. Cancelling
  // `cancel` stops the call as the run's cancellation stops a direct one: a waiting
  // command leaves its lane, a running one is cancelled and wound up, a task handed
  // to the host leaves the pending list; the receiver then carries an error, unless
  // the command finished with its value first.
  virtual boost::asio::awaitable<runtime::OneshotReceiver<QueueOutcome>> submit_by_tool(
      std::string tool_name, std::unique_ptr<SessionCommand> command, runtime::CancellationToken cancel) = 0;
  // A receiver of the queue's event broadcast.
  virtual runtime::BroadcastReceiver<AgentEvent> subscribe_events() = 0;
};

using ToolCommandQueuePtr = std::shared_ptr<ToolCommandQueue>;

}  // namespace uruz
