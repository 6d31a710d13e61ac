/*
 * Keeps the configured MCP servers, their live clients and their last connection errors, and
 * routes a tool call by its full name to the client of its server. A server is registered first,
 * then connected: that fetches a token if needed, opens the transport, does the handshake, lists
 * the tools and only then puts the client in the table. Configs, clients and errors each have
 * their own awaitable lock, and held secrets have a plain mutex that is never kept across a wait.
 * Calls copy the client handle out of the table, so a client replaced meanwhile lives until they
 * end.
 */
#include "mcp/mcp_manager.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "held_secrets.hpp"
#include "log.hpp"
#include "mcp/client.hpp"
#include "mcp/oauth.hpp"
#include "mcp/transport/http_common.hpp"
#include "mcp/transport/http_sse.hpp"
#include "mcp/transport/stdio.hpp"
#include "mcp/transport/streamable_http.hpp"
#include "runtime/runtime.hpp"
#include "text/unicode_space.hpp"

namespace uruz {

namespace {

constexpr std::string_view kToolPrefix = "mcp__";
constexpr std::string_view kSeparator = "__";

// A server name its tool names can be split back into: not empty, no "__", and no
// "_" at the end (which would join the separator as "___").
bool is_splittable_server_name(const std::string& name) {
  // With a server "a_" and a tool "x" the full name would be "mcp__a___x", which `parse_tool_name`
  // splits into "a" and "_x".
  return !name.empty() && name.find(kSeparator) == std::string::npos && name.back() != '_';
}

// The configured headers with "Authorization: Bearer {token}" in place of a
// configured authorization header (of any spelling, so only the token is sent).
std::map<std::string, std::string> with_bearer(std::map<std::string, std::string> headers,
                                               const std::optional<std::string>& token) {
  if (!token) return headers;
  // The map compares keys exactly, so a configured "authorization" would stay beside the new key
  // if it were not erased first.
  std::erase_if(headers, [](const auto& pair) { return same_header_name(pair.first, "Authorization"); });
  headers["Authorization"] = "Bearer " + *token;
  return headers;
}

// The transport of `config`, by kind. The HTTP kinds send the configured headers
// and the bearer token, when there is one.
asio::awaitable<McpTransportPtr> open_transport(McpServerConfig config, std::optional<std::string> token) {
  // The parameters are taken by value because the coroutine uses them across waits, when a
  // caller's own objects might be gone.
  McpPeer peer{config.name, config.max_message_bytes};
  if (const auto* stdio = std::get_if<McpTransportConfig::Stdio>(&config.transport.value))
    co_return co_await StdioTransport::spawn_with_timeout(stdio->command, stdio->args, config.env,
                                                          config.tool_timeout_secs, std::move(peer));
  if (const auto* http = std::get_if<McpTransportConfig::StreamableHttp>(&config.transport.value))
    co_return co_await StreamableHttpTransport::connect_with_timeout(http->url, with_bearer(http->headers, token),
                                                                     config.tool_timeout_secs, std::move(peer));
  const auto& http = std::get<McpTransportConfig::Http>(config.transport.value);
  co_return co_await HttpSseTransport::connect_with_timeout(http.url, with_bearer(http.headers, token),
                                                            config.tool_timeout_secs, std::move(peer));
}

// The handle the table keeps of `client`. Its last release closes the client in a
// task of its own when `close_on_release` is set by then; otherwise the client is
// just released (a stdio server released that way is killed). The token it was
// opened with stays held while the client lives.
McpClientPtr table_handle(McpClientPtr client, const std::shared_ptr<std::atomic<bool>>& close_on_release,
                          SecretHold token) {
  // The returned handle points at the client but has a count of its own; the deleter holds the
  // real owning pointer. The last release of the handle thus runs this code instead of destroying
  // the client directly.
  McpClient* raw = client.get();
  auto release = [client = std::move(client), close_on_release, token = std::move(token)](McpClient*) mutable {
    // The flag is read at the last release, not when the handle is made, so it can be set while
    // calls are still running.
    if (!close_on_release->load()) return;
    // The client is passed as a parameter, not captured: parameters live in the coroutine's frame,
    // while captures would go with the lambda object before the task is done.
    auto closing = [](McpClientPtr retired) -> asio::awaitable<void> { co_await retired->close(); };
    runtime::spawn(closing(std::move(client)));
  };
  return McpClientPtr(raw, std::move(release));
}

}  // namespace

SecretHold server_config_secrets(const McpServerConfig& config) {
  SecretHold out;
  if (config.oauth) {
    if (config.oauth->client_secret) out.add(*config.oauth->client_secret);
    if (config.oauth->access_token) out.add(*config.oauth->access_token);
  }
  std::visit(
      [&](const auto& transport) {
        // Decided at compile time for each transport kind; a kind without a `headers` member adds
        // nothing here.
        if constexpr (requires { transport.headers; })
          for (const auto& [name, value] : transport.headers) out.add_credential(name, value);
      },
      config.transport.value);
  for (const auto& [name, value] : config.env) out.add_credential(name, value);
  return out;
}

// Writes neither the name nor the enabled flag. The error key is present even when there is none,
// as null.
void to_json(OrderedJson& out, const McpServerStatus& status) {
  out = OrderedJson::object();
  out["connected"] = status.connected;
  out["tool_count"] = status.tool_count;
  out["error"] = status.error ? OrderedJson(*status.error) : OrderedJson(nullptr);
}

std::string tool_result_to_string(const CallToolResult& result) {
  std::string text;
  // Each item ends with a newline, which separates it from the next, and the tail is trimmed at
  // the end: texts "a" and "b" become "a\nb". A resource without text is named by its URI.
  for (const auto& item : result.content) {
    if (const auto* t = std::get_if<ToolContent::Text>(&item.value)) {
      text += t->text;
      text += '\n';
    } else if (const auto* image = std::get_if<ToolContent::Image>(&item.value)) {
      text += fmt::format("[Image: {}]\n", image->mime_type);
    } else if (const auto* resource = std::get_if<ToolContent::Resource>(&item.value)) {
      if (resource->resource.text) {
        text += *resource->resource.text;
        text += '\n';
      } else {
        text += fmt::format("[Resource: {}]\n", resource->resource.uri);
      }
    }
  }
  // The trimmed size is worked out before the resize, which then cuts the string in place.
  // Trailing space that belonged to the last item goes too.
  text.resize(text::trim_space_end(text).size());
  return text;
}

std::pair<std::string, std::string> McpManager::parse_tool_name(const std::string& full_name) {
  if (!full_name.starts_with(kToolPrefix)) throw Error(fmt::format("Invalid MCP tool name: {}", full_name));
  std::string_view rest = std::string_view(full_name).substr(kToolPrefix.size());
  // The first separator counts, so a tool's own name may contain "__": "mcp__files__read__all"
  // leaves "files__read__all", is split at 5, and gives "files" and "read__all". "mcp__files" has
  // no separator left and throws.
  size_t separator = rest.find(kSeparator);
  if (separator == std::string_view::npos) throw Error(fmt::format("Invalid MCP tool name format: {}", full_name));
  return {std::string(rest.substr(0, separator)), std::string(rest.substr(separator + kSeparator.size()))};
}

asio::awaitable<void> McpManager::register_server(McpServerConfig config) {
  std::string name = config.name;
  {
    // The secrets are gathered before the config is moved into the table. Only the `config` part
    // of the entry is replaced, so registering a name again does not drop the token held for its
    // connection.
    SecretHold held = server_config_secrets(config);
    std::lock_guard lock(secrets_mutex_);
    secrets_[name].config = std::move(held);
  }
  {
    auto guard = co_await configs_lock_.write();
    configs_.insert_or_assign(name, std::move(config));
  }
  log::info("Registered MCP server: {}", name);
}

asio::awaitable<void> McpManager::connect(std::string name) {
  // The failure is carried out of the handler because a coroutine cannot wait inside a catch
  // block, and recording the error needs the awaitable lock.
  std::exception_ptr failure;
  std::string message;
  try {
    co_await do_connect(name);
  } catch (const std::exception& error) {
    // The texts of the token endpoint, the transport and the server quote what
    // they were sent.
    failure = std::make_exception_ptr(mask_held_secrets(Error::from(error)));
    message = mask_held_secrets(Error::from(error).message());
  }
  auto guard = co_await errors_lock_.write();
  if (!failure) {
    // A successful connection clears the error of an earlier attempt.
    errors_.erase(name);
    co_return;
  }
  errors_.insert_or_assign(name, message);
  guard.release();
  std::rethrow_exception(failure);
}

asio::awaitable<void> McpManager::do_connect(std::string name) {
  // The config is copied out so that the lock is not held during the network work below. A
  // registration made meanwhile takes effect at the next connection.
  std::optional<McpServerConfig> config;
  {
    auto guard = co_await configs_lock_.read();
    auto it = configs_.find(name);
    if (it != configs_.end()) config = it->second;
  }
  if (!config) throw Error(fmt::format("MCP server not found: {}", name));
  // Tools of such a server would be looked up under another server's name.
  if (!is_splittable_server_name(name))
    throw Error(fmt::format("Invalid MCP server name '{}': it must not be empty, contain '__' or end in '_'", name));
  if (!config->enabled) throw Error(fmt::format("MCP server is disabled: {}", name));

  // A stdio server's token is fetched all the same, and sent nowhere.
  std::optional<std::string> token;
  if (config->oauth) {
    // A configured access token is used as it is; the client-credentials exchange runs only
    // without one.
    if (config->oauth->access_token) {
      token = config->oauth->access_token;
    } else {
      auto exchange = exchange_client_credentials(*config->oauth, config->tool_timeout_secs, config->max_message_bytes);
      token = co_await std::move(exchange);
    }
  }
  // Held under the name until the next connection's token takes its place, and by
  // the client while it lives.
  SecretHold token_hold;
  if (token) token_hold.add(*token);
  {
    // Done before the transport opens: if opening fails, the local hold is gone by the time
    // `connect` masks the error text, and this entry still holds the token.
    std::lock_guard lock(secrets_mutex_);
    secrets_[name].token = token_hold;
  }
  auto opening = open_transport(*config, std::move(token));
  McpTransportPtr transport = co_await std::move(opening);
  auto client = std::make_shared<McpClientImpl>(name, std::move(transport));
  // The handshake and the first listing finish before the table is touched. When either fails, an
  // earlier client of this name stays in place and keeps serving calls.
  co_await client->initialize();
  auto tools = co_await client->list_tools();
  log::info("MCP server '{}' connected with {} tools", name, tools.size());

  auto close_on_release = std::make_shared<std::atomic<bool>>(false);
  Entry entry{table_handle(std::move(client), close_on_release, std::move(token_hold)), close_on_release};
  // Declared outside the lock's scope so that the old handle is released after the write lock is
  // given up.
  std::optional<Entry> replaced;
  {
    auto guard = co_await clients_lock_.write();
    auto it = clients_.find(name);
    if (it != clients_.end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    } else {
      clients_.emplace(name, std::move(entry));
    }
  }
  // The replaced client closes when its last running call ends (now, if none runs).
  if (replaced) replaced->close_on_release->store(true);
}

asio::awaitable<void> McpManager::disconnect(std::string name) {
  // The entry leaves the table first and is closed without the lock, so new calls no longer find
  // it and a slow close does not block other servers. An unknown name is no error.
  std::optional<Entry> removed;
  {
    auto guard = co_await clients_lock_.write();
    auto it = clients_.find(name);
    if (it == clients_.end()) co_return;
    removed = std::move(it->second);
    clients_.erase(it);
  }
  // Closes at once, even while calls are running. The entry's flag stays false, so the last
  // release of the handle does not start a second close.
  co_await removed->client->close();
  log::info("MCP server '{}' disconnected", name);
}

asio::awaitable<std::vector<McpServerConfig>> McpManager::all_configs() const {
  auto guard = co_await configs_lock_.read();
  std::vector<McpServerConfig> out;
  for (const auto& [name, config] : configs_) out.push_back(config);
  co_return out;
}

asio::awaitable<std::vector<std::pair<std::string, McpTool>>> McpManager::get_all_tools() const {
  // The read lock stays held across the waits below to keep the table still while it is walked.
  // Those waits only copy cached tools and send nothing to a server.
  auto guard = co_await clients_lock_.read();
  std::vector<std::pair<std::string, McpTool>> out;
  for (const auto& [name, entry] : clients_) {
    for (auto& tool : co_await entry.client->get_cached_tools()) out.emplace_back(name, std::move(tool));
  }
  co_return out;
}

asio::awaitable<std::vector<McpTool>> McpManager::get_server_tools(std::string name) const {
  auto guard = co_await clients_lock_.read();
  auto it = clients_.find(name);
  // An unconnected server gives an empty list, the same answer as a connected one without tools.
  if (it == clients_.end()) co_return std::vector<McpTool>{};
  co_return co_await it->second.client->get_cached_tools();
}

asio::awaitable<std::map<std::string, McpServerStatus>> McpManager::get_status() const {
  // All three locks are held together so that the rows describe one moment. Code that needs more
  // than one of them must keep this order, configs, clients, errors, or two tasks could each wait
  // for the other.
  auto configs_guard = co_await configs_lock_.read();
  auto clients_guard = co_await clients_lock_.read();
  auto errors_guard = co_await errors_lock_.read();
  std::map<std::string, McpServerStatus> out;
  // The rows come from the configs, so a registered server that was never connected appears too,
  // with the default connection fields.
  for (const auto& [name, config] : configs_) {
    McpServerStatus status;
    status.name = name;
    status.enabled = config.enabled;
    auto client = clients_.find(name);
    if (client != clients_.end()) {
      status.connected = client->second.client->is_connected();
      status.tool_count = (co_await client->second.client->get_cached_tools()).size();
    }
    // An error can stand beside `connected` being true: a failed reconnection records its error
    // but leaves the earlier client in the table.
    auto error = errors_.find(name);
    if (error != errors_.end()) status.error = error->second;
    out.insert_or_assign(name, std::move(status));
  }
  errors_guard.release();
  clients_guard.release();
  configs_guard.release();
  co_return out;
}

asio::awaitable<CallToolResult> McpManager::call_tool(std::string full_name, std::optional<Json> arguments) {
  auto [server, tool] = parse_tool_name(full_name);
  // Copying the handle keeps the client alive for this call after the table lock is given up. A
  // long call therefore holds up no connection or disconnection, and a reconnection closes the old
  // client only after the call has let go of it.
  McpClientPtr client;
  {
    auto guard = co_await clients_lock_.read();
    auto it = clients_.find(server);
    if (it != clients_.end()) client = it->second.client;
  }
  if (!client) throw Error(fmt::format("MCP server not connected: {}", server));
  co_return co_await client->call_tool(std::move(tool), std::move(arguments));
}

}  // namespace uruz
