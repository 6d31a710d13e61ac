// The hook server as a child process: one compact JSON message per line on its
// standard input, its responses one per line on its standard output, its standard
// error the host's. A reader task matches each response to the waiting request by
// id; a line past 16 MiB is never held whole and fails the request it names. Once
// the child's output has ended (it exited), requests fail at once. The child is
// never killed by the transport: releasing the transport closes the child's input,
// and the child is reaped once it exits. Any task may call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ekt/transport/transport_layer.hpp"

namespace uruz::jsonrpc {
class PendingRequests;
}

namespace uruz::ekt {

class EktStdioTransport final : public TransportLayer {
 public:
  // Starts `program` (looked up on PATH) with `args`, no shell, in the host's
  // environment and directory. Throws EktError::Transport "Failed to spawn
  // process: {}".
  static std::shared_ptr<EktStdioTransport> spawn(std::string program, std::vector<std::string> args);
  ~EktStdioTransport() override;

  // Throws EktError: Io when the child cannot be written to (it has exited),
  // Timeout after 10 s without a response, ConnectionClosed once the child's output
  // has ended.
  boost::asio::awaitable<EktResponse> send_request(EktRequest request) override;
  boost::asio::awaitable<void> send_notification(EktNotification notification) override;
  // Does nothing: the child runs until it ends by itself.
  boost::asio::awaitable<void> close() override;

  // Requests waiting for their responses.
  size_t pending_count() const;

  struct Input;

 private:
  EktStdioTransport(std::shared_ptr<Input> input, std::shared_ptr<jsonrpc::PendingRequests> pending);

  std::shared_ptr<Input> input_;
  std::shared_ptr<jsonrpc::PendingRequests> pending_;
};

}  // namespace uruz::ekt
