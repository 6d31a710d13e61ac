// A live connection to one MCP server as the rest of the engine sees it: whether
// its transport is connected, and the tools it listed when it connected. The MCP
// client implements it over its transports; shared by reference count, any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"

namespace uruz {

// One tool offered by an MCP server, as it listed it.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();
};

class McpClient {
 public:
  virtual ~McpClient() = default;
  // The transport's connected flag; sends nothing.
  virtual bool is_connected() const = 0;
  // A copy of the tool list fetched at connection; sends nothing.
  virtual boost::asio::awaitable<std::vector<McpTool>> get_cached_tools() const = 0;
};

using McpClientPtr = std::shared_ptr<McpClient>;

}  // namespace uruz
