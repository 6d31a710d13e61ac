/*
 * Turns envelope structs into text and JSON nodes into envelope structs. Writing is left to
 * jsonrpc::envelope_text; reading goes through a record shape whose field positions select the
 * member to fill. from_json_rpc is a second, lenient stage on a notification already read: where
 * the envelope readers throw on a wrong type, it falls back to defaults or to `Unknown`.
 */
#include "mcp/protocol/json_rpc.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz {

namespace {

using json::Presence;
using json::RecordShape;

// Folds null into absence: after reading, "result": null and a missing "result" look the same.
std::optional<Json> optional_value(const JsonNode& node) {
  if (node.is_null()) return std::nullopt;
  return node.to_value();
}

// A JSON number as a double: integers to the nearest value, floats unchanged.
std::optional<double> number(const Json* value) {
  // Takes the null pointer `member` gives for a missing key, so the two calls can be nested
  // without a check between them.
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// The pointer leads into `params` and is good only while that value lives unchanged. Params that
// are not an object, such as an array, count as having no members.
const Json* member(const std::optional<Json>& params, const char* key) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}

}  // namespace

JsonRpcRequest::JsonRpcRequest(uint64_t id, std::string method, std::optional<Json> params)
    : id(id), method(std::move(method)), params(std::move(params)) {}

JsonRpcNotification::JsonRpcNotification(std::string method, std::optional<Json> params)
    : method(std::move(method)), params(std::move(params)) {}

std::string to_text(const JsonRpcRequest& request) {
  // A null pointer leaves "params" out. Params that hold a JSON null are still passed on as a
  // value.
  return jsonrpc::envelope_text(request.jsonrpc, std::to_string(request.id), request.method,
                                request.params ? &*request.params : nullptr);
}

std::string to_text(const JsonRpcNotification& notification) {
  // The empty id text marks a message without an "id", which is what makes it a notification.
  return jsonrpc::envelope_text(notification.jsonrpc, {}, notification.method,
                                notification.params ? &*notification.params : nullptr);
}

JsonRpcError json_rpc_error_from_json(const JsonNode& node) {
  return jsonrpc::error_object_from_json(node, "struct JsonRpcError");
}

JsonRpcResponse json_rpc_response_from_json(const JsonNode& node) {
  // The order of this list serves twice: as the index in the switch and as the member order when
  // the response comes as an array.
  static const RecordShape& shape = *new RecordShape{
      "struct JsonRpcResponse",
      {{"jsonrpc"}, {"id", Presence::Optional}, {"result", Presence::Optional}, {"error", Presence::Optional}}};
  JsonRpcResponse out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.jsonrpc = json::read_string(v); break;
      case 1: out.id = json::read_optional<uint64_t>(&v, json::read_u64); break;
      case 2: out.result = optional_value(v); break;
      case 3: out.error = json::read_optional<JsonRpcError>(&v, json_rpc_error_from_json); break;
    }
  });
  // A response with both "result" and "error", or with neither, is returned as it stands; judging
  // that is up to the caller.
  return out;
}

JsonRpcNotification json_rpc_notification_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct JsonRpcNotification", {{"jsonrpc"}, {"method"}, {"params", Presence::Optional}}};
  JsonRpcNotification out;
  // The default constructor fills in "2.0"; cleared so that the field holds just what the message
  // gave.
  out.jsonrpc.clear();
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.jsonrpc = json::read_string(v); break;
      case 1: out.method = json::read_string(v); break;
      case 2: out.params = optional_value(v); break;
    }
  });
  return out;
}

McpNotification McpNotification::from_json_rpc(const JsonRpcNotification& notification) {
  const std::string& method = notification.method;
  const auto& params = notification.params;
  if (method == "notifications/tools/list_changed") return {ToolsListChanged{}};
  if (method == "notifications/resources/list_changed") return {ResourcesListChanged{}};
  if (method == "notifications/prompts/list_changed") return {PromptsListChanged{}};
  if (method == "notifications/progress" && params) {
    // Each member is read on its own, so one of the wrong type does not spoil the others. Params
    // {"progressToken": 7, "progress": 3} give an empty token, 3.0 and no total.
    Progress progress;
    if (const Json* token = member(params, "progressToken"); token && token->is_string())
      progress.progress_token = token->get<std::string>();
    progress.progress = number(member(params, "progress")).value_or(0.0);
    progress.total = number(member(params, "total"));
    return {std::move(progress)};
  }
  if (method == "notifications/message" && params) {
    Log log;
    // A missing level, or one that is not a string, leaves the default "info" in place.
    if (const Json* level = member(params, "level"); level && level->is_string()) log.level = level->get<std::string>();
    if (const Json* logger = member(params, "logger"); logger && logger->is_string())
      log.logger = logger->get<std::string>();
    if (const Json* data = member(params, "data")) log.data = *data;
    return {std::move(log)};
  }
  // Keeps the method and params, so a caller can still handle or report the notification.
  return {Unknown{method, params}};
}

}  // namespace uruz
