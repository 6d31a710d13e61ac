/*
 * Maps the MCP payloads inside the envelopes: the parameters of initialize and of tool calls to
 * JSON, and the results for initialize, tool listing and tool calls from JSON nodes. Each reader
 * gives read_record a shape and a callback that fills a member by the field's position in that
 * shape, and nested records are read by the same kind of function. Wrong input throws from the
 * innermost reader. Tool content differs: it is chosen by its "type" member first, and an unknown
 * type is turned into text rather than refused.
 */
#include "mcp/protocol/records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz {

namespace {

using json::Presence;
using json::RecordShape;

// An explicit null gives an empty optional, just like a member left out.
std::optional<std::string> optional_text(const JsonNode& node) {
  return json::read_optional<std::string>(&node, json::read_string);
}

// A capability holding nothing but boolean flags, each false when left out.
template <size_t N>
std::array<bool, N> flags(const JsonNode& node, std::string_view expecting, std::array<std::string_view, N> names) {
  // Built anew on each call because the field names come from the caller. Their order fixes the
  // order of the returned array.
  RecordShape shape{expecting, {}};
  for (auto name : names) shape.fields.push_back({name, Presence::Defaulted});
  // Value-initialized, so a flag the server does not send stays false.
  std::array<bool, N> out{};
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) { out[i] = json::read_bool(v); });
  return out;
}

// T appears in the return type alone, so a call has to name it; the reader's type is deduced.
template <class T, class F>
std::optional<T> optional_record(const JsonNode& node, F read) {
  return json::read_optional<T>(&node, read);
}

ServerCapabilities server_capabilities_from_json(const JsonNode& node) {
  // The presence of a capability is a signal of its own: {"tools": {}} gives a set `tools` with
  // its flag false, while leaving "tools" out gives an empty optional. Callers need to test the
  // optional before the flag.
  static const RecordShape& shape = *new RecordShape{"struct ServerCapabilities",
                                                     {{"tools", Presence::Optional},
                                                      {"resources", Presence::Optional},
                                                      {"prompts", Presence::Optional},
                                                      {"logging", Presence::Optional}}};
  ServerCapabilities out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        out.tools = optional_record<ToolsCapability>(v, [](const JsonNode& n) {
          return ToolsCapability{flags<1>(n, "struct ToolsCapability", {"listChanged"})[0]};
        });
        break;
      case 1:
        out.resources = optional_record<ResourcesCapability>(v, [](const JsonNode& n) {
          // The indexes follow the names given here: {"subscribe": true} yields {true, false}, so
          // subscribe is set and list_changed is not.
          auto f = flags<2>(n, "struct ResourcesCapability", {"subscribe", "listChanged"});
          return ResourcesCapability{f[0], f[1]};
        });
        break;
      case 2:
        out.prompts = optional_record<PromptsCapability>(v, [](const JsonNode& n) {
          return PromptsCapability{flags<1>(n, "struct PromptsCapability", {"listChanged"})[0]};
        });
        break;
      case 3:
        out.logging = optional_record<LoggingCapability>(v, [](const JsonNode& n) {
          static const RecordShape& logging = *new RecordShape{"struct LoggingCapability", {}};
          // With no fields there is nothing to store. The read is made for the checks of
          // read_record itself, and a value that passes gives a set but empty capability.
          json::read_record(n, logging, [](size_t, const JsonNode&) {});
          return LoggingCapability{};
        });
        break;
    }
  });
  return out;
}

ServerInfo server_info_from_json(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct ServerInfo", {{"name"}, {"version"}}};
  ServerInfo out;
  json::read_record(node, shape,
                    [&](size_t i, const JsonNode& v) { (i == 0 ? out.name : out.version) = json::read_string(v); });
  return out;
}

ResourceContent resource_content_from_json(const JsonNode& node) {
  // Only "uri" has to be there. A resource with both "text" and "blob", or with neither, is
  // accepted, so users must check which one they got.
  static const RecordShape& shape = *new RecordShape{
      "struct ResourceContent",
      {{"uri"}, {"mimeType", Presence::Optional}, {"text", Presence::Optional}, {"blob", Presence::Optional}}};
  ResourceContent out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.uri = json::read_string(v); break;
      case 1: out.mime_type = optional_text(v); break;
      case 2: out.text = optional_text(v); break;
      case 3: out.blob = optional_text(v); break;
    }
  });
  return out;
}

// The position of a tag is the case number in tool_content_from_json, and the array's size stands
// there for an unknown tag. A new tag needs its own case.
constexpr std::array<std::string_view, 3> kContentTags = {"text", "image", "resource"};

}  // namespace

Json to_json(const InitializeParams& params) {
  // Sent even when no capability is set, as an empty object. A capability without settings is an
  // empty object as well, its key alone saying that it is supported.
  Json capabilities = Json::object();
  if (params.capabilities.roots) capabilities["roots"] = Json{{"listChanged", params.capabilities.roots->list_changed}};
  if (params.capabilities.sampling) capabilities["sampling"] = Json::object();
  return Json{{"protocolVersion", params.protocol_version},
              {"capabilities", std::move(capabilities)},
              {"clientInfo", Json{{"name", params.client_info.name}, {"version", params.client_info.version}}}};
}

Json to_json(const CallToolParams& params) {
  Json out = Json::object();
  out["name"] = params.name;
  // Without arguments the key is left out rather than written as null.
  if (params.arguments) out["arguments"] = *params.arguments;
  return out;
}

InitializeResult initialize_result_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct InitializeResult", {{"protocolVersion"}, {"capabilities"}, {"serverInfo"}}};
  // The protocol version is stored as the server sent it; whether it is acceptable is not decided
  // here.
  InitializeResult out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.protocol_version = json::read_string(v); break;
      case 1: out.capabilities = server_capabilities_from_json(v); break;
      case 2: out.server_info = server_info_from_json(v); break;
    }
  });
  return out;
}

McpTool mcp_tool_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct McpTool", {{"name"}, {"description", Presence::Optional}, {"inputSchema"}}};
  McpTool out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.name = json::read_string(v); break;
      case 1: out.description = optional_text(v); break;
      // The schema is kept as plain JSON of whatever kind the server gave, with no check that it
      // is a valid schema.
      case 2: out.input_schema = v.to_value(); break;
    }
  });
  return out;
}

ListToolsResult list_tools_result_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct ListToolsResult", {{"tools"}, {"nextCursor", Presence::Optional}}};
  ListToolsResult out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // Reads a single page. The cursor is handed back in next_cursor, and asking for the next page
    // is left to the caller.
    if (i == 0) out.tools = json::read_list(v, mcp_tool_from_json);
    else out.next_cursor = optional_text(v);
  });
  return out;
}

ToolContent tool_content_from_json(const JsonNode& node) {
  // The tag is looked up by key, so the array form that other records allow is refused here.
  if (!node.is_object()) json::invalid_type(node, "internally tagged enum ToolContent");
  // The tag is found before any other member is read, so "type" may stand anywhere in the object.
  const JsonNode* tag = node.find("type");
  if (!tag) json::fail("missing field `type`", node.close);
  if (!tag->is_string()) json::invalid_type(*tag, "variant identifier");
  // Starts at 3, one past the last tag, which leads to the default case. "image" sets it to 1;
  // "audio" matches nothing and leaves it at 3.
  size_t variant = kContentTags.size();
  for (size_t i = 0; i < kContentTags.size(); ++i)
    if (kContentTags[i] == tag->string) variant = i;
  ToolContent out;
  switch (variant) {
    case 0: {
      static const RecordShape& shape = *new RecordShape{"struct variant ToolContent::Text", {{"text"}}};
      ToolContent::Text text;
      // The last argument names the tag member, which is in the object but not in the shape. The
      // other variants pass it too.
      json::read_record(
          node, shape, [&](size_t, const JsonNode& v) { text.text = json::read_string(v); }, "type");
      out.value = std::move(text);
      break;
    }
    case 1: {
      static const RecordShape& shape = *new RecordShape{"struct variant ToolContent::Image", {{"data"}, {"mimeType"}}};
      ToolContent::Image image;
      // The image data stays the string that was sent; it is not decoded here.
      json::read_record(
          node, shape,
          [&](size_t i, const JsonNode& v) { (i == 0 ? image.data : image.mime_type) = json::read_string(v); }, "type");
      out.value = std::move(image);
      break;
    }
    case 2: {
      static const RecordShape& shape = *new RecordShape{"struct variant ToolContent::Resource", {{"resource"}}};
      ToolContent::Resource resource;
      json::read_record(
          node, shape, [&](size_t, const JsonNode& v) { resource.resource = resource_content_from_json(v); }, "type");
      out.value = std::move(resource);
      break;
    }
    // An item of type "audio" becomes the text "[Unsupported content: audio]", its other members
    // unread. One unknown item thus does not cost the caller the rest of the result.
    default: out.value = ToolContent::Text{fmt::format("[Unsupported content: {}]", tag->string)};
  }
  return out;
}

CallToolResult call_tool_result_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct CallToolResult", {{"content"}, {"isError", Presence::Defaulted}}};
  CallToolResult out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // An unsupported item still takes its place in the list, so the items keep the server's order
    // and number. If "isError" is left out, is_error keeps the value CallToolResult starts with.
    if (i == 0) out.content = json::read_list(v, tool_content_from_json);
    else out.is_error = json::read_bool(v);
  });
  return out;
}

}  // namespace uruz
