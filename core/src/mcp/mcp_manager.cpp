#include "mcp/mcp_manager.hpp"

#include "error.hpp"

namespace uruz {

void to_json(OrderedJson& out, const McpServerStatus& status) {
  out = OrderedJson::object();
  out["connected"] = status.connected;
  out["tool_count"] = status.tool_count;
  out["error"] = status.error ? OrderedJson(*status.error) : OrderedJson(nullptr);
}

McpManager::McpManager(McpConnector connector) : connector_(std::move(connector)) {}

boost::asio::awaitable<void> McpManager::register_server(McpServerConfig config) {
  auto guard = co_await configs_lock_.write();
  std::string name = config.name;
  configs_.insert_or_assign(std::move(name), std::move(config));
}

boost::asio::awaitable<void> McpManager::connect(std::string name) {
  std::optional<McpServerConfig> config;
  {
    auto guard = co_await configs_lock_.read();
    auto it = configs_.find(name);
    if (it != configs_.end()) config = it->second;
  }
  if (!config) throw Error(fmt::format("MCP server not found: {}", name));
  if (!config->enabled) throw Error(fmt::format("MCP server is disabled: {}", name));
  std::optional<std::string> failure;
  McpClientPtr client;
  try {
    if (!connector_) throw Error("No MCP transport is available in this build");
    client = co_await connector_(*config);
  } catch (const std::exception& error) {
    failure = Error::from(error).long_text();
  }
  if (failure) {
    {
      auto guard = co_await errors_lock_.write();
      errors_.insert_or_assign(name, *failure);
    }
    throw Error(*failure);
  }
  {
    auto guard = co_await clients_lock_.write();
    clients_.insert_or_assign(name, std::move(client));
  }
  auto guard = co_await errors_lock_.write();
  errors_.erase(name);
}

boost::asio::awaitable<std::vector<McpServerConfig>> McpManager::all_configs() const {
  auto guard = co_await configs_lock_.read();
  std::vector<McpServerConfig> out;
  for (const auto& [name, config] : configs_) out.push_back(config);
  co_return out;
}

boost::asio::awaitable<std::vector<std::pair<std::string, McpTool>>> McpManager::get_all_tools() const {
  auto guard = co_await clients_lock_.read();
  std::vector<std::pair<std::string, McpTool>> out;
  for (const auto& [name, client] : clients_) {
    if (!client || !client->is_connected()) continue;
    for (auto& tool : co_await client->get_cached_tools()) out.emplace_back(name, std::move(tool));
  }
  co_return out;
}

boost::asio::awaitable<std::map<std::string, McpServerStatus>> McpManager::get_status() const {
  auto configs_guard = co_await configs_lock_.read();
  auto clients_guard = co_await clients_lock_.read();
  auto errors_guard = co_await errors_lock_.read();
  std::map<std::string, McpServerStatus> out;
  for (const auto& [name, config] : configs_) {
    McpServerStatus status;
    status.name = name;
    status.enabled = config.enabled;
    auto client = clients_.find(name);
    if (client != clients_.end() && client->second) {
      status.connected = client->second->is_connected();
      status.tool_count = (co_await client->second->get_cached_tools()).size();
    }
    auto error = errors_.find(name);
    if (error != errors_.end()) status.error = error->second;
    out.insert_or_assign(name, std::move(status));
  }
  errors_guard.release();
  clients_guard.release();
  configs_guard.release();
  co_return out;
}

}  // namespace uruz
