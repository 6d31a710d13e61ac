// The bodies of the MCP messages the client exchanges with a server (protocol
// version "2024-11-05"): the params and result of "initialize", the result of
// "tools/list", the params and result of "tools/call". The client writes the params
// records (as JSON values, whose objects list their keys in byte order) and reads
// the results; keys are the camel-case keys of the wire. Plain values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

// --- Written by the client. An absent optional member is left out.

struct RootsCapability {
  bool list_changed = false;
};

struct SamplingCapability {};

struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;
};

struct ClientInfo {
  std::string name;
  std::string version;
};

struct InitializeParams {
  std::string protocol_version;
  ClientCapabilities capabilities;
  ClientInfo client_info;
};

struct CallToolParams {
  std::string name;  // the tool's name as the server lists it
  std::optional<Json> arguments;
};

Json to_json(const InitializeParams& params);
Json to_json(const CallToolParams& params);

// --- Read by the client. Readers throw JsonReadError; nothing of a failed read
// is kept.

struct ToolsCapability {
  bool list_changed = false;
};

struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;
};

struct PromptsCapability {
  bool list_changed = false;
};

struct LoggingCapability {};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
};

struct ServerInfo {
  std::string name;
  std::string version;
};

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;
};

// One tool offered by an MCP server, as it listed it.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();  // any JSON value the server gave, null too
};

struct ListToolsResult {
  std::vector<McpTool> tools;
  std::optional<std::string> next_cursor;  // "nextCursor": where the next page starts
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};

// One item of a tool's result, tagged by "type" on the wire. An item of a type
// this client does not know becomes the text "[Unsupported content: {type}]", so
// the rest of the result still reaches the caller.
struct ToolContent {
  struct Text {
    std::string text;
  };
  struct Image {
    std::string data;
    std::string mime_type;
  };
  struct Resource {
    ResourceContent resource;
  };
  std::variant<Text, Image, Resource> value;
};

struct CallToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;
};

InitializeResult initialize_result_from_json(const JsonNode& node);
ListToolsResult list_tools_result_from_json(const JsonNode& node);
McpTool mcp_tool_from_json(const JsonNode& node);
CallToolResult call_tool_result_from_json(const JsonNode& node);
ToolContent tool_content_from_json(const JsonNode& node);

}  // namespace uruz
