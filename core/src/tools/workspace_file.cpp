#include "tools/workspace_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "path_rules.hpp"
#include "tools/git_directory.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

// Links followed in one walk before it fails with ELOOP, as the system does.
constexpr int kMaxLinks = 40;
// Directories one walk may make: a walk whose new directories keep vanishing ends.
constexpr int kMaxCreations = 4096;
// Times an open is tried again when what was resolved changed before it opened.
constexpr int kMaxAttempts = 8;

std::string errno_text(int err) { return std::strerror(err); }

// The components of `path` with "." and empty ones dropped ("..", kept).
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    std::string text = part.string();
    if (!text.empty() && text != ".") out.push_back(std::move(text));
  }
  return out;
}

// The components of the absolute `path` below `workspace`, or nullopt when it does
// not lie inside: first as written, else once made canonical (a path that reaches
// the workspace through another name). Only chooses what to walk; the walk itself
// stays confined.
std::optional<std::vector<std::string>> inside_part(const fs::path& workspace, const fs::path& path) {
  auto below = [&](const fs::path& p) -> std::optional<std::vector<std::string>> {
    if (!path_within(p, workspace)) return std::nullopt;
    return components(p.lexically_relative(workspace));
  };
  if (auto parts = below(path)) return parts;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return below(canonical);
}

// Why a walk stopped.
struct WalkError {
  enum class Kind { Escapes, Unresolved, Create } kind;
  int err;
};

// Where a walk ended.
struct Walked {
  FileDescriptor parent;  // the directory holding the entry; none for the workspace itself
  std::string name;       // the entry's name in it; empty for the workspace itself
  FileDescriptor entry;   // O_PATH of the entry; none when it does not exist
  struct stat st {};      // the entry's, when it exists
  fs::path path;          // canonical
  bool exists() const { return static_cast<bool>(entry); }
};

std::string read_link(int link_fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(link_fd, "", buf, PATH_MAX);
  if (n < 0) throw WalkError{WalkError::Kind::Unresolved, errno};
  return std::string(buf, static_cast<size_t>(n));
}

fs::path joined(const fs::path& workspace, const std::vector<std::string>& names) {
  fs::path path = workspace;
  for (const auto& name : names) path /= name;
  return path;
}

// Walks `parts` below the canonical `workspace`, following every link; with
// `create_missing`, each missing component is made as a directory. With `missing`,
// a walk that meets a component that does not exist ends at the directory before
// it, and `missing` holds that component and every one after it. Throws WalkError.
Walked walk_path(const fs::path& workspace, const std::vector<std::string>& parts, bool create_missing = false,
                 std::vector<std::string>* missing = nullptr) {
  std::vector<FileDescriptor> dirs;  // dirs[0] is the workspace; dirs[k] is named names[k - 1]
  std::vector<std::string> names;
  dirs.emplace_back(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirs.back()) throw WalkError{WalkError::Kind::Unresolved, errno};
  std::deque<std::string> todo(parts.begin(), parts.end());
  int links = 0, creations = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (dirs.size() == 1) throw WalkError{WalkError::Kind::Escapes, EXDEV};
      dirs.pop_back();
      names.pop_back();
      continue;
    }
    const bool last = todo.empty();
    int fd = open_entry(dirs.back().get(), part, O_PATH);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && create_missing) {
        // Nothing is made for a path that would climb back out of what it makes.
        if (std::find(todo.begin(), todo.end(), "..") != todo.end()) throw WalkError{WalkError::Kind::Escapes, EXDEV};
        if (++creations > kMaxCreations) throw WalkError{WalkError::Kind::Create, err};
        if (::mkdirat(dirs.back().get(), part.c_str(), 0777) != 0 && errno != EEXIST)
          throw WalkError{WalkError::Kind::Create, errno};
        todo.push_front(std::move(part));
        continue;
      }
      if (err == ENOENT && missing) {
        missing->assign({std::move(part)});
        missing->insert(missing->end(), todo.begin(), todo.end());
        todo.clear();
        break;
      }
      if (err == ENOENT && last) {
        Walked end;
        end.path = joined(workspace, names) / part;
        end.parent = std::move(dirs.back());
        end.name = std::move(part);
        return end;
      }
      throw WalkError{create_missing ? WalkError::Kind::Create : WalkError::Kind::Unresolved, err};
    }
    FileDescriptor entry(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw WalkError{WalkError::Kind::Unresolved, errno};
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) throw WalkError{WalkError::Kind::Unresolved, ELOOP};
      fs::path target = read_link(fd);
      std::vector<std::string> expansion;
      if (target.is_absolute()) {
        auto inside = inside_part(workspace, target);
        if (!inside) throw WalkError{WalkError::Kind::Escapes, EXDEV};
        dirs.resize(1);
        names.clear();
        expansion = std::move(*inside);
      } else {
        expansion = components(target);
      }
      todo.insert(todo.begin(), expansion.begin(), expansion.end());
      continue;
    }
    if (last) {
      Walked end;
      end.path = joined(workspace, names) / part;
      end.parent = std::move(dirs.back());
      end.name = std::move(part);
      end.entry = std::move(entry);
      end.st = st;
      return end;
    }
    if (!S_ISDIR(st.st_mode))
      throw WalkError{create_missing ? WalkError::Kind::Create : WalkError::Kind::Unresolved, ENOTDIR};
    dirs.push_back(std::move(entry));
    names.push_back(std::move(part));
  }
  // The path ends at a directory already walked: the workspace, or one reached by
  // ".." (or the last that exists, for `missing`).
  Walked end;
  end.path = joined(workspace, names);
  if (::fstat(dirs.back().get(), &end.st) != 0) throw WalkError{WalkError::Kind::Unresolved, errno};
  end.entry = std::move(dirs.back());
  if (!names.empty()) {
    end.name = names.back();
    end.parent = std::move(dirs[dirs.size() - 2]);
  }
  return end;
}

// The components below the workspace of `path` as a tool argument: relative to the
// workspace, or absolute; nullopt when it is outside.
std::optional<std::vector<std::string>> argument_parts(const fs::path& workspace, std::string_view path) {
  fs::path given{std::string(path)};
  if (given.is_absolute()) return inside_part(workspace, given);
  return components(given);
}

// The same as the path rules' failure texts.
PathRuleError rule_error(const WalkError& e, std::string_view path) {
  if (e.kind == WalkError::Kind::Escapes) return PathRuleError("Path escapes workspace: " + std::string(path), EXDEV);
  return PathRuleError("Failed to resolve path: " + errno_text(e.err), e.err);
}

// The path the open descriptor `fd` names now, by the system's record of it: a
// directory renamed after it was walked is named where it is. `walked` where the
// system does not tell (no /proc).
fs::path descriptor_path(int fd, const fs::path& walked) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return walked;
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

void check_kind(const struct stat& st, OpenFor want, const fs::path& path) {
  if (S_ISDIR(st.st_mode)) {
    if (want == OpenFor::File) throw FileError(errno_text(EISDIR), path, EISDIR);
    return;
  }
  if (want == OpenFor::Directory) throw FileError(errno_text(ENOTDIR), path, ENOTDIR);
  if (!S_ISREG(st.st_mode)) throw FileError("not a regular file: " + file_kind_text(st.st_mode), path);
}

}  // namespace

OpenedEntry open_in_workspace(const fs::path& workspace, std::string_view path, OpenFor want,
                              const OpenedCheck& check) {
  if (has_nul(path)) throw PathRuleError(nul_path_text(path), EINVAL);
  auto parts = argument_parts(workspace, path);
  if (!parts) throw PathRuleError("Path escapes workspace: " + std::string(path), EXDEV);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Walked end;
    try {
      end = walk_path(workspace, *parts);
    } catch (const WalkError& e) {
      throw rule_error(e, path);
    }
    if (!end.exists()) throw PathRuleError("Failed to resolve path: " + errno_text(ENOENT), ENOENT);
    check_kind(end.st, want, end.path);
    const bool is_dir = S_ISDIR(end.st.st_mode);
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (is_dir ? O_DIRECTORY : 0);
    // The entry is opened again by its name in the directory that holds it: an O_PATH
    // descriptor cannot be read. What is opened must be what was checked.
    int fd = end.name.empty() ? ::openat(end.entry.get(), ".", flags | O_CLOEXEC)
                              : open_entry(end.parent.get(), end.name, flags);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) continue;
      throw FileError(errno_text(errno), end.path, errno);
    }
    FileDescriptor opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileError(errno_text(errno), end.path, errno);
    if (st.st_dev != end.st.st_dev || st.st_ino != end.st.st_ino) continue;
    if (check) check(descriptor_path(fd, end.path));
    return OpenedEntry{std::move(opened), std::move(end.path), is_dir, static_cast<uint64_t>(st.st_size)};
  }
  throw FileError("the file kept changing while it was opened", joined(workspace, *parts));
}

std::string read_text_file_in_workspace(const fs::path& workspace, std::string_view path, fs::path* canonical,
                                        const OpenedCheck& check) {
  OpenedEntry file = open_in_workspace(workspace, path, OpenFor::File, check);
  if (canonical) *canonical = file.path;
  std::string text;
  try {
    text = read_descriptor(file.fd.get());
  } catch (const FileError& e) {
    throw FileError(e.what(), file.path);
  }
  if (!utf8::is_valid(text)) throw FileError("stream did not contain valid UTF-8", file.path);
  return text;
}

fs::path reached_path(const fs::path& workspace, std::string_view path) {
  if (has_nul(path)) throw PathRuleError(nul_path_text(path), EINVAL);
  auto parts = argument_parts(workspace, path);
  if (!parts) throw PathRuleError("Path escapes workspace: " + std::string(path), EXDEV);
  std::vector<std::string> missing;
  Walked end;
  try {
    end = walk_path(workspace, *parts, false, &missing);
  } catch (const WalkError& e) {
    throw rule_error(e, path);
  }
  fs::path reached = end.path;
  for (const auto& part : missing) reached /= part;
  reached = reached.lexically_normal();
  if (!path_within(reached, workspace)) throw PathRuleError("Path escapes workspace: " + std::string(path), EXDEV);
  return reached;
}

ParentDirectory open_parent_directory(const fs::path& workspace, std::string_view path) {
  if (has_nul(path)) throw PathRuleError(nul_path_text(path), EINVAL);
  const std::string invalid = "Invalid path or parent directory doesn't exist: " + std::string(path);
  auto parts = argument_parts(workspace, path);
  if (!parts) throw PathRuleError("Path escapes workspace: " + std::string(path), EXDEV);
  if (parts->empty() || parts->back() == "..") throw PathRuleError(invalid, EINVAL);
  std::string name = std::move(parts->back());
  parts->pop_back();
  Walked end;
  try {
    end = walk_path(workspace, *parts, true);
  } catch (const WalkError& e) {
    if (e.kind == WalkError::Kind::Escapes) throw rule_error(e, path);
    throw FileError(errno_text(e.err));
  }
  if (!S_ISDIR(end.st.st_mode)) throw FileError(errno_text(ENOTDIR), end.path);
  return ParentDirectory{std::move(end.entry), name, end.path / name};
}

namespace {

// ".{name}.{16 hex digits}.tmp", with as much of the name as leaves the whole within
// the longest name a directory entry may have; a cut name is moved back to the
// start of a UTF-8 character.
std::string temp_name(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  constexpr size_t kAdded = 22;  // two dots, the digits and ".tmp"
  size_t keep = std::min(name.size(), static_cast<size_t>(NAME_MAX) - kAdded);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format(".{}.{:016x}.tmp", std::string_view(name).substr(0, keep), rng());
}

void write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno_text(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void replace_file_in_workspace(const fs::path& workspace, std::string_view target, std::string_view content,
                               const OpenedCheck& check) {
  if (has_nul(target)) throw FileError(nul_path_text(target));
  auto parts = argument_parts(workspace, target);
  if (!parts) throw FileError("path leaves the workspace");
  Walked end;
  try {
    end = walk_path(workspace, *parts);
  } catch (const WalkError& e) {
    if (e.kind == WalkError::Kind::Escapes) throw FileError("path leaves the workspace through a symbolic link");
    throw FileError(errno_text(e.err));
  }
  if (end.name.empty()) throw FileError(errno_text(EISDIR));
  const bool exists = end.exists();
  if (exists && S_ISDIR(end.st.st_mode)) throw FileError(errno_text(EISDIR));
  if (exists && !S_ISREG(end.st.st_mode)) throw FileError("not a regular file: " + file_kind_text(end.st.st_mode));

  const int parent = end.parent.get();
  const std::string& name = end.name;
  // Judged on what the write reaches: the directory as the system now names it.
  const fs::path reached = descriptor_path(parent, end.path.parent_path()) / name;
  if (!path_within(reached, workspace)) throw FileError("path leaves the workspace");
  if (auto refusal = git_directory_refusal(workspace, reached)) throw AccessRefused(std::move(*refusal));
  if (check) check(reached);
  mode_t mode = exists ? (end.st.st_mode & 07777) : 0666;
  std::string tmp = temp_name(name);
  FileDescriptor out(::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) throw FileError(errno_text(errno));
  try {
    write_all(out.get(), content);
    if (::fsync(out.get()) != 0) throw FileError(errno_text(errno));
    if (exists) {
      // The new file is created under the umask; an existing one keeps its mode,
      // and its owner where the process may set it.
      if (::fchmod(out.get(), mode) != 0) throw FileError(errno_text(errno));
      // Refused to an unprivileged process: the file then keeps the writer's owner.
      (void)::fchown(out.get(), end.st.st_uid, end.st.st_gid);
    }
    if (::renameat(parent, tmp.c_str(), parent, name.c_str()) != 0) throw FileError(errno_text(errno));
  } catch (...) {
    ::unlinkat(parent, tmp.c_str(), 0);
    throw;
  }
  // An O_PATH descriptor cannot be synced; the directory is opened for it.
  FileDescriptor dir(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

int open_directory_below(int base_fd, std::string_view relative, int mode) {
  std::string rel(relative);
  if (rel.empty()) rel = ".";
  const int flags = mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open_beneath_no_links(base_fd, rel.c_str(), flags);
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Without openat2: one component at a time, each not followed when it is a link.
  const auto parts = components(fs::path(rel));
  FileDescriptor dir(::openat(base_fd, ".", parts.empty() ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!dir) return -1;
    if (parts[k] == "..") {
      errno = EXDEV;
      return -1;
    }
    const int step = k + 1 == parts.size() ? flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    dir = FileDescriptor(::openat(dir.get(), parts[k].c_str(), step));
  }
  return dir ? dir.release() : -1;
}

int open_entry_for_reading(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
}

std::optional<std::string> read_regular_file(int dir_fd, const std::string& name, bool follow_links) {
  if (has_nul(name)) return std::nullopt;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  FileDescriptor fd(::openat(dir_fd, name.c_str(), flags));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    return read_descriptor(fd.get());
  } catch (const FileError&) {
    return std::nullopt;
  }
}

}  // namespace uruz
