#include "tools/git_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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

// What looking at the directories that hold `relative` found: whether one of them
// is a git directory, or the errno of the first that could not be opened (0 when
// each could; one not made yet holds nothing).
struct Look {
  bool inside = false;
  int err = 0;
};

Look look_at(const fs::path& workspace, const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == ".git") return Look{true, 0};
    parts.push_back(std::move(text));
  }
  FileDescriptor root(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Look{false, errno};
  // Each directory that holds the target, from the workspace down.
  std::string below;
  FileDescriptor above;  // the one before it
  for (size_t k = 0; k < parts.size(); ++k) {
    FileDescriptor dir(open_directory_below(root.get(), below, O_PATH));
    if (!dir) {
      const int err = errno;
      if (err == ENOENT) return Look{};
      // A link put in place of a directory is refused as one (ENOTDIR names it too).
      if (err == ENOTDIR && k > 0 && kind_of(above.get(), parts[k - 1].c_str()) == Kind::Link)
        return Look{false, ELOOP};
      return Look{false, err};
    }
    if (holds_git_directory(dir.get())) return Look{true, 0};
    below += (below.empty() ? "" : "/") + parts[k];
    above = std::move(dir);
  }
  return Look{};
}

// A directory on the way that is a link put in place of one: it cannot be told
// apart from a git directory.
bool link_in_place(int err) { return err == ELOOP || err == EXDEV; }

}  // namespace

bool in_git_directory(const fs::path& workspace, const fs::path& relative) {
  // One that cannot be looked into counts as one.
  const Look look = look_at(workspace, relative);
  return look.inside || look.err != 0;
}

std::optional<std::string> git_directory_refusal(const fs::path& workspace, const fs::path& reached) {
  const fs::path relative = reached.lexically_relative(workspace);
  const Look look = look_at(workspace, relative);
  if (look.err != 0 && !link_in_place(look.err))
    return fmt::format("Failed to write file {}: {}", reached.string(), std::strerror(look.err));
  if (!look.inside && look.err == 0) return std::nullopt;
  return fmt::format("Refused to write inside the repository's git directory: {}", relative.generic_string());
}

}  // namespace uruz
