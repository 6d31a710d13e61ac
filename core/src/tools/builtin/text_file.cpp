/*
 * Turns the exceptions of the workspace file functions into failure texts, so callers test a
 * result instead of catching. Both ways in map the same three exception types alike: a refusal
 * keeps its own words, the other two gain a prefix. Exceptions of other types pass through to the
 * caller.
 */
#include "tools/builtin/text_file.hpp"

#include <fmt/format.h>

#include "path_rules.hpp"

namespace uruz {

std::string read_failure_text(const FileError& error) {
  return fmt::format("Failed to read file {}: {}", error.path().string(), error.what());
}

TextFile read_workspace_text(const std::filesystem::path& workspace, const std::string& file_path,
                             const OpenedCheck& check) {
  TextFile file;
  // ok() looks only at whether `error` is empty, so each handler has to set it.
  try {
    file.text = read_text_file_in_workspace(workspace, file_path, &file.path, check);
  } catch (const AccessRefused& e) {
    file.error = e.what();
  } catch (const PathRuleError& e) {
    file.error = fmt::format("Failed to resolve path: {}", e.what());
  } catch (const FileError& e) {
    file.error = read_failure_text(e);
  }
  return file;
}

std::optional<OpenedEntry> open_workspace_text(const std::filesystem::path& workspace, const std::string& file_path,
                                               std::string& error, const OpenedCheck& check) {
  try {
    return open_in_workspace(workspace, file_path, OpenFor::File, check);
  } catch (const AccessRefused& e) {
    error = e.what();
  } catch (const PathRuleError& e) {
    error = fmt::format("Failed to resolve path: {}", e.what());
  } catch (const FileError& e) {
    error = read_failure_text(e);
  }
  // Reached only after a handler has set `error`.
  return std::nullopt;
}

}  // namespace uruz
