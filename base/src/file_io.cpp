/*
 * Wraps Linux file calls so that failures carry their errno, either left in place by the open
 * functions or thrown as a FileError by the rest. Opening goes through openat2 first and falls
 * back to openat once the kernel has answered ENOSYS, which one process-wide flag remembers.
 * Listing a directory and replacing an entry both open their files through open_entry, relative to
 * a directory descriptor that remains the caller's.
 */
#include "file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace uruz {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Set once openat2 has failed with ENOSYS and never cleared. Relaxed order is enough because no
// other data depends on it; threads that race here merely repeat the failing call.
std::atomic<bool> g_no_openat2{false};

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other is taken over; the check above keeps a
    // self-move from closing its own descriptor.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int open_beneath_no_links(int dir_fd, const char* path, int flags, mode_t mode) {
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    // Gives the same errno as the kernel would, so open_entry falls back whether or not the call
    // was made.
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL unless a file may be created. O_TMPFILE includes
  // the O_DIRECTORY bit, so the whole mask is compared; a plain O_DIRECTORY must not match.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

int open_beneath(int dir_fd, const char* path, int flags) {
  flags |= O_CLOEXEC;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    // Only ENOSYS leads on to openat. Any other failure, such as a path that leaves the directory,
    // is the final answer.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return ::openat(dir_fd, path, flags | O_NOFOLLOW);
}

int open_entry(int dir_fd, const std::string& name, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  int fd = open_beneath_no_links(dir_fd, name.c_str(), flags, mode);
  if (fd < 0 && errno == ENOSYS) fd = ::openat(dir_fd, name.c_str(), flags, mode);
  return fd;
}

std::vector<std::string> list_directory_names(int dir_fd) {
  // Opens the directory anew because closedir() closes the descriptor given to fdopendir();
  // `dir_fd` stays open and keeps its own read position.
  int fd = open_entry(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw FileError(errno_text(errno), {}, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int code = errno;
    ::close(fd);
    throw FileError(errno_text(code), {}, code);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir() returns null both at the end and on failure, and only errno tells them apart, so
    // it is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir(), which may change errno.
  int code = errno;
  ::closedir(dir);
  if (code != 0) throw FileError(errno_text(code), {}, code);
  return names;
}

std::string read_descriptor(int fd, size_t limit, bool* more) {
  constexpr size_t kChunk = 65536;
  // A regular file's size (and a byte more, to meet its end) as the first buffer,
  // read into directly: no copy from a bounce buffer, no regrowth, and no more
  // zeroed than the file fills.
  size_t want = kChunk;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  std::string out;
  size_t used = 0;
  if (more) *more = false;
  while (used < limit) {
    // Grows by `want` or by doubling, whichever is more, up to `limit`: 65536, 131072, 262144 for
    // a pipe. A 100-byte file gets 101 bytes, so the read that finds the end needs no regrowth.
    if (used == out.size()) out.resize(std::min(limit, used + std::max(want, used)));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno_text(errno), {}, errno);
    }
    if (n == 0) {
      out.resize(used);
      return out;
    }
    used += static_cast<size_t>(n);
  }
  // Here the buffer is exactly `limit` bytes long and needs no trimming. The probe takes one byte
  // off the descriptor, so a later read would start after it.
  if (more) {
    char probe;
    ssize_t n;
    do n = ::read(fd, &probe, 1);
    while (n < 0 && errno == EINTR);
    *more = n > 0;
  }
  return out;
}

void write_descriptor(int fd, std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    // write() may accept only part of the data; the loop goes on from the first byte not yet
    // written.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno_text(errno), {}, errno);
    }
    written += static_cast<size_t>(n);
  }
}

void make_directories(const std::filesystem::path& path, mode_t mode) {
  FileDescriptor at(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) throw FileError(errno_text(errno), path, errno);
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // EEXIST is also reported for an entry that is not a directory; the O_DIRECTORY open below
    // then fails with ENOTDIR.
    if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      throw FileError(errno_text(errno), path, errno);
    FileDescriptor next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) throw FileError(errno_text(errno), path, errno);
    // Closes the parent just left, so a deep path holds at most two descriptors at a time.
    at = std::move(next);
  }
}

void replace_entry(int dir_fd, const std::string& name, std::string_view data, mode_t mode) {
  static std::atomic<uint64_t> serial{0};
  std::string temporary;
  FileDescriptor file;
  // A temporary left behind by a process that had this one's id is stepped over.
  for (int tries = 0; !file && tries < 100; ++tries) {
    // For "a.txt" in process 42 the first name is ".a.txt.42.1.tmp". The serial is shared by the
    // process, so threads replacing the same entry never pick the same temporary.
    temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".tmp";
    file = FileDescriptor(open_entry(dir_fd, temporary, O_WRONLY | O_CREAT | O_EXCL, mode));
    // Another name helps only when this one is taken; for any other error errno is kept for the
    // throw below.
    if (!file && errno != EEXIST) break;
  }
  if (!file) throw FileError(errno_text(errno), {}, errno);
  try {
    write_descriptor(file.get(), data);
    // Synced before the rename, so that the entry never names a file whose data has yet to reach
    // the disk.
    if (::fsync(file.get()) != 0) throw FileError(errno_text(errno), {}, errno);
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) throw FileError(errno_text(errno), {}, errno);
  } catch (...) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    throw;
  }
  // The rename is kept once the directory is synced; a directory that cannot be
  // synced still holds the new file.
  (void)::fsync(dir_fd);
}

// A regular file's mode also ends at the last return, so callers should rule that out first.
std::string file_kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  return "a special file";
}

}  // namespace uruz
