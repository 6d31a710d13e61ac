#include "tools/workspace_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "path_rules.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::atomic<bool> g_no_openat2{false};

// openat2 beneath `dirfd`; -1 with errno set on failure (ENOSYS when unavailable).
int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0) {
  if (!g_no_openat2.load()) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2.store(true);
  }
  errno = ENOSYS;
  return -1;
}

// Opens the directory `rel` (relative, no ".." and no links allowed) beneath
// `root` one component at a time with O_NOFOLLOW: the fallback for kernels
// without openat2.
int open_dir_nofollow(int root, const fs::path& rel) {
  int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : rel) {
    if (fd < 0) return -1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

fs::path relative_inside(const fs::path& workspace, const fs::path& path) {
  if (!path_within(path, workspace)) throw FileError("path leaves the workspace");
  return path.lexically_relative(workspace);
}

// The real file a target names: the target itself, or where a link in its place
// points, which must stay in the workspace. Sets `existing` when there is a file.
fs::path final_target(int wsfd, const fs::path& workspace, const fs::path& rel, struct stat* existing, bool* exists) {
  *exists = false;
  int fd = open_beneath(wsfd, rel.string(), O_PATH);
  if (fd < 0 && errno == ENOSYS) {
    // Fallback: a link in the target's place is followed only when its canonical
    // target stays inside the workspace.
    struct stat st;
    if (::fstatat(wsfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return rel;
      throw FileError(errno_text(errno));
    }
    fs::path real = rel;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path canonical = fs::canonical(workspace / rel, ec);
      if (ec) return rel;  // a dangling link is replaced by the file
      real = relative_inside(workspace, canonical);
      if (::fstatat(wsfd, real.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw FileError(errno_text(errno));
    }
    *existing = st;
    *exists = true;
    return real;
  }
  if (fd < 0) {
    if (errno == ENOENT) return rel;  // nothing there yet (or a dangling link, replaced)
    if (errno == EXDEV || errno == ELOOP) throw FileError("path leaves the workspace through a symbolic link");
    throw FileError(errno_text(errno));
  }
  Fd held(fd);
  if (::fstat(fd, existing) != 0) throw FileError(errno_text(errno));
  *exists = true;
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) throw FileError(errno_text(errno));
  return relative_inside(workspace, fs::path(std::string(buf, static_cast<size_t>(n))));
}

std::string temp_name(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", name, rng());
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

namespace {

std::string read_all_text(Fd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw FileError(errno_text(errno));
  if (S_ISDIR(st.st_mode)) throw FileError(errno_text(EISDIR));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!utf8::is_valid(out)) throw FileError("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

std::string read_text_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw FileError(errno_text(errno));
  return read_all_text(std::move(fd));
}

std::string read_text_file_in_workspace(const fs::path& workspace, const fs::path& target) {
  Fd wsfd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!wsfd) throw FileError(errno_text(errno));
  fs::path rel = relative_inside(workspace, target);
  int fd = open_beneath(wsfd.get(), rel.string(), O_RDONLY);
  if (fd < 0 && errno == ENOSYS) {
    struct stat st;
    bool exists = false;
    rel = final_target(wsfd.get(), workspace, rel, &st, &exists);
    if (!exists) throw FileError(errno_text(ENOENT));
    Fd dir(open_dir_nofollow(wsfd.get(), rel.parent_path()));
    if (!dir) throw FileError(errno_text(errno));
    fd = ::openat(dir.get(), rel.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == EXDEV || errno == ELOOP) throw FileError("path leaves the workspace through a symbolic link");
    throw FileError(errno_text(errno));
  }
  return read_all_text(Fd(fd));
}

void replace_file_in_workspace(const fs::path& workspace, const fs::path& target, std::string_view content) {
  Fd wsfd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!wsfd) throw FileError(errno_text(errno));
  struct stat existing{};
  bool exists = false;
  fs::path rel = final_target(wsfd.get(), workspace, relative_inside(workspace, target), &existing, &exists);
  if (exists && S_ISDIR(existing.st_mode)) throw FileError(errno_text(EISDIR));
  if (exists && !S_ISREG(existing.st_mode)) throw FileError("not a regular file");

  fs::path parent_rel = rel.parent_path();
  std::string name = rel.filename().string();
  if (name.empty() || name == "." || name == "..") throw FileError(errno_text(EISDIR));
  std::string parent_text = parent_rel.empty() ? "." : parent_rel.string();
  int pfd = open_beneath(wsfd.get(), parent_text, O_RDONLY | O_DIRECTORY);
  if (pfd < 0 && errno == ENOSYS) pfd = open_dir_nofollow(wsfd.get(), parent_rel);
  if (pfd < 0) {
    if (errno == EXDEV || errno == ELOOP) throw FileError("path leaves the workspace through a symbolic link");
    throw FileError(errno_text(errno));
  }
  Fd parent(pfd);

  mode_t mode = exists ? (existing.st_mode & 07777) : 0666;
  std::string tmp = temp_name(name);
  Fd out(::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) throw FileError(errno_text(errno));
  try {
    write_all(out.get(), content);
    if (::fsync(out.get()) != 0) throw FileError(errno_text(errno));
    if (exists) {
      // The new file is created under the umask; an existing one keeps its mode,
      // and its owner where the process may set it.
      if (::fchmod(out.get(), mode) != 0) throw FileError(errno_text(errno));
      // Refused to an unprivileged process: the file then keeps the writer's owner.
      (void)::fchown(out.get(), existing.st_uid, existing.st_gid);
    }
    if (::renameat(parent.get(), tmp.c_str(), parent.get(), name.c_str()) != 0) throw FileError(errno_text(errno));
  } catch (...) {
    ::unlinkat(parent.get(), tmp.c_str(), 0);
    throw;
  }
  ::fsync(parent.get());
}

}  // namespace uruz
