// The first step of read, edit and patch: resolve the path inside the workspace and
// read the file whole as UTF-8 text. Blocking: call from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/tool_context.hpp"

namespace uruz {

struct TextFile {
  std::filesystem::path path;  // the canonical path
  std::string text;
  std::string error;           // "Failed to resolve path: …" or "Failed to read file …: …"; empty on success

  bool ok() const { return error.empty(); }
};

TextFile read_workspace_text(const ToolContext& ctx, const std::string& file_path);

}  // namespace uruz
