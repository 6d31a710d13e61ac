// The JSON-RPC 2.0 envelopes of every MCP message: requests and notifications go
// to a server, responses (with their error objects) and notifications come back.
// Requests and notifications are written as compact JSON, members in declared
// order; responses and notifications are read from JSON nodes, from an object in
// any member order or from an array of the members in declared order. A received
// notification is typed by its method as an `McpNotification`. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/json.hpp"
#include "jsonrpc/envelope.hpp"

namespace uruz {

class JsonNode;

struct JsonRpcRequest {
  JsonRpcRequest(uint64_t id, std::string method, std::optional<Json> params = std::nullopt);

  std::string jsonrpc = "2.0";
  uint64_t id = 0;
  std::string method;
  std::optional<Json> params;
};

struct JsonRpcNotification {
  JsonRpcNotification() = default;
  JsonRpcNotification(std::string method, std::optional<Json> params = std::nullopt);

  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<Json> params;
};

using JsonRpcError = jsonrpc::ErrorObject;

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<uint64_t> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

// One line of text: {"jsonrpc":"2.0","id":N,"method":"..."[,"params":...]}.
std::string to_text(const JsonRpcRequest& request);
std::string to_text(const JsonRpcNotification& notification);

// Throw JsonReadError. A null "id", "result", "error", "params" or "data" is absent.
JsonRpcResponse json_rpc_response_from_json(const JsonNode& node);
JsonRpcNotification json_rpc_notification_from_json(const JsonNode& node);
JsonRpcError json_rpc_error_from_json(const JsonNode& node);

// A notification a server sent, by kind.
struct McpNotification {
  struct ToolsListChanged {};
  struct ResourcesListChanged {};
  struct PromptsListChanged {};
  struct Progress {
    std::string progress_token;  // empty unless the server gave a string
    double progress = 0.0;
    std::optional<double> total;
  };
  struct Log {
    std::string level = "info";
    std::optional<std::string> logger;
    Json data;  // null when the server gave none
  };
  struct Unknown {
    std::string method;
    std::optional<Json> params;
  };

  std::variant<ToolsListChanged, ResourcesListChanged, PromptsListChanged, Progress, Log, Unknown> value;

  // Never fails: a method it does not know (or a progress or log message without
  // params) is `Unknown`.
  static McpNotification from_json_rpc(const JsonRpcNotification& notification);
};

}  // namespace uruz
