/*
 * Speaks MCP over one transport by sending each request through `exchange`, which numbers it,
 * waits for the response and throws when that holds an error or no result. The raw result then
 * goes through `read_result`, which makes it a typed record. The handshake fills the capabilities
 * and a listing fills the tool cache; both are stored under the mutex only after their requests
 * have succeeded. Tool calls touch none of that state, so several can run at once.
 */
#include "mcp/client.hpp"

#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

namespace {

constexpr const char* kProtocolVersion = "2024-11-05";
constexpr const char* kClientName = "rir-uruz";
constexpr const char* kClientVersion = "1.5.8";
// A server whose listing goes on past this many pages is not followed further.
constexpr int kMaxToolPages = 100;

// Reads a result record; a value that does not fit is the error.
template <class F>
auto read_result(const Json& result, F read) {
  // Callers see a misfit result as the same `Error` type as a refused request.
  try {
    return read(JsonNode::from_value(result));
  } catch (const JsonReadError& error) {
    throw Error(error.what());
  }
}

}  // namespace

McpClientImpl::McpClientImpl(std::string name, McpTransportPtr transport)
    : name_(std::move(name)), transport_(std::move(transport)) {}

asio::awaitable<Json> McpClientImpl::exchange(std::string method, std::optional<Json> params, std::string operation,
                                              std::string no_result) {
  // The atomic step returns the value before the increment, so the first request gets 1 and
  // concurrent calls never share an id.
  const uint64_t id = request_id_.fetch_add(1);
  JsonRpcResponse response = co_await transport_->request(JsonRpcRequest(id, std::move(method), std::move(params)));
  // The error is looked at first, so a response with both an error and a result counts as failed.
  if (response.error)
    throw Error(fmt::format("MCP {} error: {} ({})", operation, response.error->message, response.error->code));
  if (!response.result) throw Error(std::move(no_result));
  co_return std::move(*response.result);
}

asio::awaitable<void> McpClientImpl::initialize() {
  InitializeParams params{kProtocolVersion, ClientCapabilities{}, ClientInfo{kClientName, kClientVersion}};
  Json result = co_await exchange("initialize", to_json(params), "initialize", "No result in response");
  // A result that does not fit throws here, before anything is stored and before the server is
  // told that the handshake is complete.
  InitializeResult init = read_result(result, initialize_result_from_json);
  {
    std::lock_guard lock(mutex_);
    capabilities_ = init.capabilities;
  }
  co_await transport_->notify(JsonRpcNotification("notifications/initialized"));
  {
    // Set only once the notification has gone out. If sending it throws, the flag stays false
    // although the capabilities are already stored.
    std::lock_guard lock(mutex_);
    initialized_ = true;
  }
  log::info("MCP client '{}' initialized with server '{}' v{}", name_, init.server_info.name, init.server_info.version);
}

asio::awaitable<std::vector<McpTool>> McpClientImpl::list_tools() {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    std::optional<Json> params;
    // The first page is asked for without params; each later one carries the cursor of the page
    // before.
    if (cursor) params = Json{{"cursor", *cursor}};
    Json result = co_await exchange("tools/list", std::move(params), "list_tools", "No result");
    ListToolsResult listed = read_result(result, list_tools_result_from_json);
    for (auto& tool : listed.tools) tools.push_back(std::move(tool));
    cursor = std::move(listed.next_cursor);
    if (!cursor) break;
  }
  // A cursor is left only when the loop used up its 100 pages; a listing that ends exactly on page
  // 100 gives no warning.
  if (cursor)
    log::warn("MCP server '{}' lists its tools over more than {} pages; the rest are left out", name_, kMaxToolPages);
  {
    // Reached only after the last page has been read, so a failure on page 3 loses pages 1 and 2
    // but keeps the earlier cache.
    std::lock_guard lock(mutex_);
    tools_ = tools;
  }
  co_return tools;
}

asio::awaitable<std::vector<McpTool>> McpClientImpl::get_cached_tools() const {
  std::lock_guard lock(mutex_);
  co_return tools_;
}

asio::awaitable<CallToolResult> McpClientImpl::call_tool(std::string name, std::optional<Json> arguments) {
  Json params = to_json(CallToolParams{std::move(name), std::move(arguments)});
  Json result = co_await exchange("tools/call", std::move(params), "call_tool", "No result");
  co_return read_result(result, call_tool_result_from_json);
}

bool McpClientImpl::is_connected() const { return transport_->is_connected(); }

asio::awaitable<void> McpClientImpl::close() { co_await transport_->close(); }

ServerCapabilities McpClientImpl::capabilities() const {
  std::lock_guard lock(mutex_);
  return capabilities_;
}

bool McpClientImpl::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

}  // namespace uruz
