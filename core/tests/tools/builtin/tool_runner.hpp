// Runs a tool call to its end from a test thread.
#pragma once

#include "runtime/runtime.hpp"
#include "tools/tool.hpp"

namespace uruz::testing {

inline ToolOutput run_tool(Tool& tool, Json args, const ToolContext& ctx) {
  return runtime::block_on(tool.execute(std::move(args), ctx));
}

}  // namespace uruz::testing
