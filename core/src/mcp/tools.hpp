// Each tool of a connected MCP server as an ordinary agent tool, named
// "mcp__{server}__{tool}". A call goes through the shared manager by that full name
// and always ends as a ToolOutput: a failure is one with `success` false. The
// adapter never changes after creation and does not keep its server connected;
// any task may call it, several at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mcp/mcp_manager.hpp"
#include "tools/tool.hpp"

namespace uruz {

class ToolRegistry;

class McpToolWrapper final : public Tool {
 public:
  McpToolWrapper(std::string server_name, McpTool tool, McpManagerPtr manager);

  std::string name() const override;
  // The server's description ("MCP tool" when it gave none).
  std::string description() const override;
  // The server's input schema as sent; a schema that is not a JSON object is
  // offered as an object schema without properties, since a provider refuses the
  // whole request over one malformed tool.
  Json parameters() const override;
  // The result's text, `success` unless the server flagged an error; any failure of
  // the call as "MCP tool error: {}" with its outermost message; either with the
  // held secrets masked. A text longer than 102,400 bytes is cut there and ends
  // with "\n... (output truncated)".
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  const std::string name_;
  const McpTool tool_;
  const std::string server_name_;
  const McpManagerPtr manager_;
};

// One adapter per tool of `server_name`, in the order of `tools`.
std::vector<ToolPtr> create_mcp_tools(const std::string& server_name, std::vector<McpTool> tools,
                                      const McpManagerPtr& manager);

// Wraps `tools` (server name and tool) server by server and registers each adapter
// in `registry` as an ordinary tool.
void register_mcp_tools(ToolRegistry& registry, std::vector<std::pair<std::string, McpTool>> tools,
                        const McpManagerPtr& manager);

}  // namespace uruz
