#include "mcp/tools.hpp"

#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "held_secrets.hpp"
#include "tools/registry.hpp"

namespace uruz {

namespace {

// What a server's result may put before the model, as the built-in tools bound
// their output.
constexpr size_t kResultLimit = 102400;
constexpr std::string_view kCutMarker = "\n... (output truncated)";

// `text` cut to kResultLimit bytes, on a character boundary, and marked as cut.
std::string bounded(std::string text) {
  if (text.size() <= kResultLimit) return text;
  size_t end = kResultLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kCutMarker;
  return text;
}

}  // namespace

McpToolWrapper::McpToolWrapper(std::string server_name, McpTool tool, McpManagerPtr manager)
    : name_(fmt::format("mcp__{}__{}", server_name, tool.name)),
      tool_(std::move(tool)),
      server_name_(std::move(server_name)),
      manager_(std::move(manager)) {}

std::string McpToolWrapper::name() const { return name_; }

std::string McpToolWrapper::description() const { return tool_.description.value_or("MCP tool"); }

Json McpToolWrapper::parameters() const {
  if (tool_.input_schema.is_object()) return tool_.input_schema;
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

asio::awaitable<ToolOutput> McpToolWrapper::execute(Json args, ToolContext) {
  std::string failure;
  try {
    CallToolResult result = co_await manager_->call_tool(name_, std::move(args));
    // Masked before the cut, which could leave the start of a secret unmatched.
    ToolOutput output = ToolOutput::ok(bounded(mask_held_secrets(tool_result_to_string(result))));
    output.success = !result.is_error;
    co_return output;
  } catch (const std::exception& error) {
    failure = Error::from(error).message();
  }
  // A refusal quotes what the server was sent (its bearer token among it).
  co_return ToolOutput::error(mask_held_secrets(fmt::format("MCP tool error: {}", failure)));
}

std::vector<ToolPtr> create_mcp_tools(const std::string& server_name, std::vector<McpTool> tools,
                                      const McpManagerPtr& manager) {
  std::vector<ToolPtr> out;
  out.reserve(tools.size());
  for (auto& tool : tools) out.push_back(std::make_shared<McpToolWrapper>(server_name, std::move(tool), manager));
  return out;
}

void register_mcp_tools(ToolRegistry& registry, std::vector<std::pair<std::string, McpTool>> tools,
                        const McpManagerPtr& manager) {
  std::map<std::string, std::vector<McpTool>> by_server;
  for (auto& [server, tool] : tools) by_server[server].push_back(std::move(tool));
  for (auto& [server, server_tools] : by_server)
    for (auto& tool : create_mcp_tools(server, std::move(server_tools), manager))
      registry.register_tool(std::move(tool));
}

}  // namespace uruz
