// How a user approves a tool call that the permission checker answered with "ask".
// The engine defines only the interface; an embedding application supplies the
// implementation (how it reaches the user and keeps pending confirmations). Shared
// by every run of a session; implementations must be safe to call from several
// tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hitl/confirmation_policy.hpp"
#include "json/json.hpp"
#include "runtime/oneshot.hpp"

namespace uruz {

struct ConfirmationResponse {
  bool approved = false;
  std::optional<std::string> reason;
};

// A tool call waiting for the user's answer.
struct PendingConfirmationInfo {
  std::string tool_id;
  std::string tool_name;
  Json args;
  uint64_t remaining_ms = 0;  // left before the confirmation times out
};

class ConfirmationManager {
 public:
  virtual ~ConfirmationManager() = default;

  // Whether a call of this tool must be confirmed at all.
  virtual boost::asio::awaitable<bool> requires_confirmation(std::string tool_name) = 0;

  // Registers a pending confirmation; the answer arrives on the returned receiver,
  // which ends without a value when the manager drops the request.
  virtual boost::asio::awaitable<runtime::OneshotReceiver<ConfirmationResponse>> request_confirmation(
      std::string tool_id, std::string tool_name, Json args) = 0;

  // Answers a pending confirmation; false when none waits under that id.
  virtual boost::asio::awaitable<bool> confirm(std::string tool_id, ConfirmationResponse response) = 0;

  // The current policy; the gate reads its time-out and time-out action.
  virtual boost::asio::awaitable<ConfirmationPolicy> policy() = 0;

  // The calls waiting for an answer.
  virtual boost::asio::awaitable<std::vector<PendingConfirmationInfo>> pending_confirmations() = 0;

  // Settles confirmations whose time ran out; returns how many it settled.
  virtual boost::asio::awaitable<size_t> check_timeouts() = 0;
};

using ConfirmationManagerPtr = std::shared_ptr<ConfirmationManager>;

}  // namespace uruz
