// The interface every tool implements, and the records a call gives back.
// Tools are shared, immutable once made, and called from many tasks at once, so
// implementations must be safe to share between threads. A failure the model is
// meant to read is a ToolOutput with `success` false; `execute` throws an Error only
// for faults outside the tool's own work, and that error reaches the caller as is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_context.hpp"

namespace uruz {

struct Attachment;

struct ToolOutput {
  ToolOutput();
  ToolOutput(const ToolOutput&);
  ToolOutput(ToolOutput&&) noexcept;
  ToolOutput& operator=(const ToolOutput&);
  ToolOutput& operator=(ToolOutput&&) noexcept;
  ~ToolOutput();

  // A successful output showing `content`, with no images and no metadata.
  static ToolOutput ok(std::string content);
  // The same with `success` false.
  static ToolOutput error(std::string content);
  // This output with `metadata` set (metadata held before is dropped).
  ToolOutput with_metadata(Json value) &&;

  std::string content;             // what the model is shown
  std::vector<Attachment> images;  // images returned with the result
  std::optional<Json> metadata;    // structured data for callers
  bool success = false;
};

// What the registry and the executor give back for one call.
struct ToolResult {
  ToolResult();
  ToolResult(const ToolResult&);
  ToolResult(ToolResult&&) noexcept;
  ToolResult& operator=(const ToolResult&);
  ToolResult& operator=(ToolResult&&) noexcept;
  ~ToolResult();

  // A failed result of the framework: exit code 1, `message` as output.
  static ToolResult error(std::string name, std::string message);

  std::string name;                // the tool name as called
  std::string output;              // the tool's content, or the framework's failure text
  std::vector<Attachment> images;  // empty on framework failures
  std::optional<Json> metadata;
  int32_t exit_code = 0;  // 0 when the tool succeeded, 1 otherwise
};

class Tool {
 public:
  virtual ~Tool() = default;
  // The unique name the model calls the tool by ("read", "bash").
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // The JSON Schema of the arguments.
  virtual Json parameters() const = 0;
  virtual asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) = 0;
};

using ToolPtr = std::shared_ptr<Tool>;

}  // namespace uruz
