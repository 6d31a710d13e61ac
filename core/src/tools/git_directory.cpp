#include "tools/git_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "file_io.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

enum class Kind { None, File, Directory, Link };

// What the entry `name` of the directory open as `dir_fd` is; a link is not
// followed (git follows it, and a link counts as what it may lead to).
Kind kind_of(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::None;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File;
}

bool file_or_link(Kind kind) { return kind == Kind::File || kind == Kind::Link; }
bool directory_or_link(Kind kind) { return kind == Kind::Directory || kind == Kind::Link; }

// Whether the directory open as `dir_fd` is a git directory by what it holds.
bool holds_git_directory(int dir_fd) {
  if (!file_or_link(kind_of(dir_fd, "HEAD"))) return false;
  if (file_or_link(kind_of(dir_fd, "commondir"))) return true;
  return directory_or_link(kind_of(dir_fd, "objects")) && directory_or_link(kind_of(dir_fd, "refs"));
}

}  // namespace

bool in_git_directory(const fs::path& workspace, const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == ".git") return true;
    parts.push_back(std::move(text));
  }
  FileDescriptor root(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return true;
  // Each directory that holds the target, from the workspace down. Those not made
  // yet hold nothing; one that cannot be looked into (a link put in its place)
  // cannot be told apart from a git directory, and counts as one.
  std::string below;
  for (size_t k = 0; k < parts.size(); ++k) {
    FileDescriptor dir(open_directory_below(root.get(), below, O_PATH));
    if (!dir) return errno != ENOENT;
    if (holds_git_directory(dir.get())) return true;
    below += (below.empty() ? "" : "/") + parts[k];
  }
  return false;
}

std::optional<std::string> git_directory_refusal(const fs::path& workspace, const fs::path& reached) {
  const fs::path relative = reached.lexically_relative(workspace);
  if (!in_git_directory(workspace, relative)) return std::nullopt;
  return fmt::format("Refused to write inside the repository's git directory: {}", relative.generic_string());
}

}  // namespace uruz
