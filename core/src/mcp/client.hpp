// The MCP client over one open transport: speaks the protocol with one server,
// keeps what the server announced and the tools it listed. It opens, retries and
// reopens nothing; the caller keeps the order (initialize, list_tools, then calls).
// Request ids come from a counter of its own, starting at 1 and never reused.
#pragma once

#include <atomic>
#include <mutex>

#include "mcp/mcp_client.hpp"
#include "mcp/transport/transport.hpp"

namespace uruz {

class McpClientImpl final : public McpClient {
 public:
  // `name` is the server's name as the engine registered it.
  McpClientImpl(std::string name, McpTransportPtr transport);

  // Announces protocol version "2024-11-05" as "rir-uruz" "1.5.8" with no
  // capabilities; accepts whatever version the server answers. Fails with "MCP
  // initialize error: {message} ({code})" or "No result in response".
  boost::asio::awaitable<void> initialize() override;
  // Follows "nextCursor" for at most 100 pages. A failure ("MCP list_tools error:
  // {} ({})", "No result") leaves the earlier list in place.
  boost::asio::awaitable<std::vector<McpTool>> list_tools() override;
  boost::asio::awaitable<std::vector<McpTool>> get_cached_tools() const override;
  // Fails with "MCP call_tool error: {} ({})" or "No result"; bounded only by the
  // transport's time-out.
  boost::asio::awaitable<CallToolResult> call_tool(std::string name, std::optional<Json> arguments) override;
  bool is_connected() const override;
  boost::asio::awaitable<void> close() override;

  // What the server announced in the handshake (nothing before it).
  ServerCapabilities capabilities() const;
  bool initialized() const;

 private:
  // One request: the result value of its response, or the operation's error.
  boost::asio::awaitable<Json> exchange(std::string method, std::optional<Json> params, std::string operation,
                                        std::string no_result);

  const std::string name_;
  const McpTransportPtr transport_;
  // Each member below is replaced whole under the mutex, never held across a request.
  mutable std::mutex mutex_;
  ServerCapabilities capabilities_;
  std::vector<McpTool> tools_;
  bool initialized_ = false;
  std::atomic<uint64_t> request_id_{1};
};

}  // namespace uruz
