/*
 * Builds the outputs tools return and the results callers receive, setting success or exit code to
 * match the factory used.
 */
#include "tools/tool.hpp"

#include "llm/message.hpp"

namespace uruz {

// Defaulted here rather than in the header, where Attachment is only declared and the vector of it
// could not be copied or destroyed.
ToolOutput::ToolOutput() = default;
ToolOutput::ToolOutput(const ToolOutput&) = default;
ToolOutput::ToolOutput(ToolOutput&&) noexcept = default;
ToolOutput& ToolOutput::operator=(const ToolOutput&) = default;
ToolOutput& ToolOutput::operator=(ToolOutput&&) noexcept = default;
ToolOutput::~ToolOutput() = default;

ToolOutput ToolOutput::ok(std::string content) {
  ToolOutput out;
  out.content = std::move(content);
  out.success = true;
  return out;
}

ToolOutput ToolOutput::error(std::string content) {
  ToolOutput out;
  out.content = std::move(content);
  out.success = false;
  return out;
}

// Callable only on an rvalue, as in ToolOutput::error(text).with_metadata(value); content and
// success carry over into the returned object.
ToolOutput ToolOutput::with_metadata(Json value) && {
  metadata = std::move(value);
  return std::move(*this);
}

ToolResult::ToolResult() = default;
ToolResult::ToolResult(const ToolResult&) = default;
ToolResult::ToolResult(ToolResult&&) noexcept = default;
ToolResult& ToolResult::operator=(const ToolResult&) = default;
ToolResult& ToolResult::operator=(ToolResult&&) noexcept = default;
ToolResult::~ToolResult() = default;

ToolResult ToolResult::error(std::string name, std::string message) {
  ToolResult out;
  out.name = std::move(name);
  out.output = std::move(message);
  out.exit_code = 1;
  return out;
}

}  // namespace uruz
