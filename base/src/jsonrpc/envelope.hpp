// The JSON-RPC 2.0 envelope as every protocol on it shares it: what kind of message
// a parsed one is, the key its id matches under, the id of a message too large or
// too deep to parse, the compact text of an outgoing request or notification and
// the error object of a response. Plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace uruz {
class JsonNode;
}

namespace uruz::jsonrpc {

enum class MessageKind {
  Response,      // no "method"; "jsonrpc", "id", "result" or "error" present
  Request,       // "method" and an "id" that is not null
  Notification,  // "method" and no id
  Other,         // anything else: not an object, or neither of the above
};

MessageKind kind_of(const JsonNode& message);

// The key an id is matched under: an integer as its decimal digits, a string as
// its JSON text (so 1 and "1" differ). Nullopt for ids of other types.
std::optional<std::string> id_key(const JsonNode& id);
std::string id_key(uint64_t id);

// The key of the top-level "id" of a message that could not be parsed whole (cut
// at a size limit, nested past the reader's depth, broken further on), when the
// id stands before the fault. Linear in the text, with no nesting bound.
std::optional<std::string> salvage_id(std::string_view text);

// {"jsonrpc":..,"id":..,"method":..[,"params":..]}: `id_json` is the id's JSON
// text, empty for a notification; params are left out when absent.
std::string envelope_text(std::string_view jsonrpc, std::string_view id_json, std::string_view method,
                          const Json* params);

struct ErrorObject {
  int32_t code = 0;
  std::string message;
  std::optional<Json> data;
};

// Reads the "error" member of a response; `record` names it in read errors
// ("struct JsonRpcError"). Throws JsonReadError.
ErrorObject error_object_from_json(const JsonNode& node, const char* record);

}  // namespace uruz::jsonrpc
