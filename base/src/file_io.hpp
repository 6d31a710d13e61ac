// Files reached through descriptors: an owned descriptor, opening one name beneath
// a directory descriptor with no symbolic link followed (openat2 with
// RESOLVE_BENEATH, or O_NOFOLLOW where the kernel lacks openat2), and whole reads
// and writes that go on after interruptions. Blocking calls: run them on the
// blocking pool, never on a runtime worker. Calls share nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace uruz {

// A failed file operation; what() is the system's text (for example "Is a
// directory"), code() its error number when there is one, path() the canonical path
// of the file concerned when it is known.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& text, std::filesystem::path path = {}, int code = 0)
      : std::runtime_error(text), path_(std::move(path)), code_(code) {}
  const std::filesystem::path& path() const { return path_; }
  int code() const { return code_; }

 private:
  std::filesystem::path path_;
  int code_;
};

// An open file descriptor, closed when the value goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  void reset();
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// openat2 of `path` beneath `dir_fd` with no link followed on the way (O_CLOEXEC
// added); -1 with errno set on failure, ENOSYS where the kernel lacks openat2.
int open_beneath_no_links(int dir_fd, const char* path, int flags, mode_t mode = 0);

// `path` beneath `dir_fd`, links followed only while they stay beneath it (no
// magic links; O_CLOEXEC added); where the kernel lacks openat2, openat with
// O_NOFOLLOW (a final link refused). -1 with errno set on failure.
int open_beneath(int dir_fd, const char* path, int flags);

// The one component `name` of the directory `dir_fd`, no link followed (a final
// link is ELOOP): openat2 beneath it, or openat with O_NOFOLLOW where the kernel
// lacks openat2. -1 with errno set on failure.
int open_entry(int dir_fd, const std::string& name, int flags, mode_t mode = 0);

// Everything the descriptor gives until its end, at most `limit` bytes; `more`
// (when given) tells whether bytes were left unread. A regular file is read into
// one buffer of its size. Throws FileError.
std::string read_descriptor(int fd, size_t limit = SIZE_MAX, bool* more = nullptr);

// Writes all of `data`. Throws FileError.
void write_descriptor(int fd, std::string_view data);

// `path` and its missing parents, one component at a time, each one made with
// `mode`; directories already there keep their modes, and links on the way are the
// caller's to name. Throws FileError with the system's text.
void make_directories(const std::filesystem::path& path, mode_t mode);

// Replaces the entry `name` of the directory `dir_fd` (open for reading) with a
// file holding `data`: a new temporary sibling (mode `mode` under the umask) is
// written, synced and renamed over it, then the directory is synced, so the entry
// holds either its old content or all of `data`, even when the process dies
// part-way. The temporary is removed on failure. Throws FileError.
void replace_entry(int dir_fd, const std::string& name, std::string_view data, mode_t mode);

// "a named pipe", "a socket", "a character device", ...: what a mode's file is, for
// messages.
std::string file_kind_text(mode_t mode);

}  // namespace uruz
