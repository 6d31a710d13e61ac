// The first step of read, edit and patch: open the file inside the workspace and
// read it as UTF-8 text, with the tools' failure texts; what was opened passes the
// call's check first. Blocking: call from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/workspace_file.hpp"

namespace uruz {

struct TextFile {
  std::filesystem::path path;  // the canonical path
  std::string text;
  // "Failed to resolve path: …", "Failed to read file …: …" or the check's refusal;
  // empty on success.
  std::string error;

  bool ok() const { return error.empty(); }
};

// The whole file.
TextFile read_workspace_text(const std::filesystem::path& workspace, const std::string& file_path,
                             const OpenedCheck& check = {});

// The file open for reading in pieces; nullopt with `error` set as above.
std::optional<OpenedEntry> open_workspace_text(const std::filesystem::path& workspace, const std::string& file_path,
                                               std::string& error, const OpenedCheck& check = {});

// "Failed to read file {path}: {text}".
std::string read_failure_text(const FileError& error);

}  // namespace uruz
