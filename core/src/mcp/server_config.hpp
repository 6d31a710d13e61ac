// One MCP server's settings: its name, how it is reached, whether it is enabled,
// extra environment variables for a stdio server, optional OAuth settings, the
// tool time-out and the bound on one message. Read from the configuration's `mcpServers` list; never written.
// `client_secret`, `access_token` and header values are secrets: they are kept
// unchanged and never put into logs or error texts. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jsonrpc/message_limit.hpp"

namespace uruz {

class JsonNode;

struct McpTransportConfig {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
  };
  struct Http {  // HTTP with server-sent events
    std::string url;
    std::map<std::string, std::string> headers;
  };
  struct StreamableHttp {
    std::string url;
    std::map<std::string, std::string> headers;
  };
  std::variant<Stdio, Http, StreamableHttp> value;
};

struct OAuthConfig {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::optional<std::string> access_token;  // used as the bearer token when present
};

struct McpServerConfig {
  std::string name;
  McpTransportConfig transport;
  bool enabled = true;
  std::map<std::string, std::string> env;
  std::optional<OAuthConfig> oauth;
  uint64_t tool_timeout_secs = 60;
  // The bound on one message read from the server (a line, a body, an event) and
  // on the token endpoint's answer; "max_message_bytes", 16 MiB by default.
  size_t max_message_bytes = jsonrpc::kDefaultMaxMessageBytes;
};

// One entry of the configuration's server list (snake_case keys; "transport" as a
// name with the entry's own "command"/"args" or "url"/"headers", or as an object
// tagged by "type"). Malformed optional parts take their defaults; throws
// JsonReadError for a missing or malformed name or transport, or an "enabled" that
// is not a boolean.
McpServerConfig mcp_server_config_from_json(const JsonNode& node);

// The object transport, tagged by "type" and read strictly.
McpTransportConfig mcp_transport_config_from_json(const JsonNode& node);

// Keys in snake_case or camelCase; one member under both is a duplicate.
OAuthConfig oauth_config_from_json(const JsonNode& node);

}  // namespace uruz
