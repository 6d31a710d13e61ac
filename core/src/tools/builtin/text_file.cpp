#include "tools/builtin/text_file.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

TextFile read_workspace_text(const ToolContext& ctx, const std::string& file_path) {
  TextFile file;
  try {
    file.path = ctx.resolve_path(file_path);
  } catch (const Error& e) {
    file.error = fmt::format("Failed to resolve path: {}", e.message());
    return file;
  }
  try {
    file.text = read_text_file(file.path);
  } catch (const FileError& e) {
    file.error = fmt::format("Failed to read file {}: {}", file.path.string(), e.what());
  }
  return file;
}

}  // namespace uruz
