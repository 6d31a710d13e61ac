/*
 * Carries out each store operation in two halves: the coroutine copies what the work needs
 * (directory, file name, id or text) into a job, and `runtime::spawn_blocking` runs the job's file
 * calls while the coroutine waits. The jobs hold no reference to the store and share no state but
 * the counter behind temporary names. A missing file or directory is told apart from a real
 * failure by the error number, which has to be read straight after the failing call. Failures
 * leave a job as `Error` with a context naming the file, directory or session.
 */
#include "store/file_session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "error.hpp"
#include "file_io.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

// The error number `code` under the context `text`.
Error os_error(int code, std::string text) { return Error(errno_text(code)).context(std::move(text)); }

// What a missing directory or file gives: the one status that means "no record".
bool means_absent(int code) { return code == ENOENT || code == ENOTDIR; }

// The store's directory, opened for one operation; errno set when it cannot be.
// The directory the host named, links and all: opening it is the job.
FileDescriptor open_store_dir(const fs::path& dir) {
  // O_DIRECTORY makes a plain file at this path fail with ENOTDIR, which `means_absent` counts as
  // a missing store.
  return FileDescriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Nanoseconds since the Unix epoch, strictly increasing within the process, so two
// saves never pick one temporary name.
int64_t unique_nanos() {
  // Shared by concurrent saves on different threads, hence atomic.
  static std::atomic<int64_t> last{0};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t previous = last.load();
  int64_t next = 0;
  // A clock that stands still or steps back still gives a new value: with `last` at 100 and `now`
  // at 90, `next` is 101. When another thread wins the exchange, `previous` is reloaded with its
  // value and `next` is worked out again.
  do next = std::max(now, previous + 1);
  while (!last.compare_exchange_weak(previous, next));
  return next;
}

// Removes a temporary file unless it was moved into place.
class TemporaryName {
 public:
  // The descriptor is borrowed, not owned, so it must stay open until this object is destroyed.
  TemporaryName(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  ~TemporaryName() {
    if (dirfd_ >= 0) ::unlinkat(dirfd_, name_.c_str(), 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  // The value -1 is what the destructor tests, so after this call it removes nothing.
  void keep() { dirfd_ = -1; }

 private:
  int dirfd_;
  std::string name_;
};

// One save, ready to run away from the coroutine. It owns copies of everything it uses, so it
// depends on neither the store nor the caller's record.
struct SaveJob {
  fs::path dir;
  std::string name;      // "<id>.json"
  std::string tmp_name;  // "<id>.json.<nanos>.<pid>.tmp"
  std::string text;
  std::string id;

  void operator()() const {
    const std::string tmp_text = (dir / tmp_name).string();
    FileDescriptor d = open_store_dir(dir);
    if (!d) throw os_error(errno, fmt::format("Failed to create temp file: {}", tmp_text));
    // Exclusive and private: a session holds the conversation and tool outputs.
    FileDescriptor file(open_entry(d.get(), tmp_name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!file) throw os_error(errno, fmt::format("Failed to create temp file: {}", tmp_text));
    // Created only once the exclusive open has succeeded, so a name that was already taken is not
    // deleted on failure. Declared after `d`, it is destroyed first, while the directory
    // descriptor it borrows is still open.
    TemporaryName temporary(d.get(), tmp_name);
    try {
      write_descriptor(file.get(), text);
    } catch (const std::exception& error) {
      throw Error::from(error).context(fmt::format("Failed to write session data: {}", id));
    }
    // The contents must be on disk before the rename; otherwise a crash could leave the session's
    // name on a file whose data was not yet written.
    if (::fsync(file.get()) != 0) throw os_error(errno, fmt::format("Failed to sync session file: {}", id));
    file.reset();
    // Both names are in one directory, so the rename replaces an earlier record in a single step
    // and readers see either the old file or the new one.
    if (::renameat(d.get(), tmp_name.c_str(), d.get(), name.c_str()) != 0)
      throw os_error(errno, fmt::format("Failed to rename session file: {}", id));
    // The temporary name no longer exists. If the directory sync below fails, save throws although
    // the new record is already in place.
    temporary.keep();
    // The rename itself reaches the disk only with the directory.
    if (::fsync(d.get()) != 0) throw os_error(errno, fmt::format("Failed to sync session directory: {}", id));
  }
};

}  // namespace

boost::asio::awaitable<std::shared_ptr<FileSessionStore>> FileSessionStore::create(fs::path dir) {
  // Captures a copy of `dir`, because the original is still needed for the constructor after the
  // wait.
  auto make = [dir] {
    try {
      make_directories(dir, 0700);
    } catch (const FileError& error) {
      throw os_error(error.code(), fmt::format("Failed to create session directory: {}", dir.string()));
    }
  };
  co_await runtime::spawn_blocking(std::move(make));
  // The constructor is private, which rules out `std::make_shared`.
  co_return std::shared_ptr<FileSessionStore>(new FileSessionStore(std::move(dir)));
}

// Separators go first, then pairs of dots from left to right: "a/../b" becomes "a_.._b" and then
// "a___b.json". A single dot stays, so "v1.2" gives "v1.2.json".
std::string FileSessionStore::file_name(const std::string& id) {
  std::string safe = id;
  for (char& c : safe)
    if (c == '/' || c == '\\') c = '_';
  std::string out;
  for (size_t i = 0; i < safe.size();) {
    // At the last character `compare` sees one character against two, which is unequal, so the end
    // needs no test of its own.
    if (safe.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += safe[i++];
    }
  }
  return out + ".json";
}

fs::path FileSessionStore::session_path(const std::string& id) const { return dir_ / file_name(id); }

boost::asio::awaitable<void> FileSessionStore::save(SessionData data) {
  std::string text;
  try {
    // Runs in the coroutine itself, before any file is touched, so a record that cannot be
    // serialized leaves the stored one as it was.
    text = session_data_to_text(data);
  } catch (const std::exception& error) {
    throw Error::from(error).context(fmt::format("Failed to serialize session: {}", data.id));
  }
  SaveJob job{dir_, file_name(data.id), "", std::move(text), data.id};
  // Session "s1" gets "s1.json.<nanos>.<pid>.tmp": the counter separates saves within a process,
  // the process id those of different processes. The ".tmp" ending keeps a leftover out of `list`.
  job.tmp_name =
      fs::path(job.name).replace_extension(fmt::format("json.{}.{}.tmp", unique_nanos(), ::getpid())).string();
  // Worked out now, since `job` is moved away on the next line.
  const fs::path target = dir_ / job.name;
  co_await runtime::spawn_blocking(std::move(job));
  log::debug("Saved session {} to {}", data.id, target.string());
}

boost::asio::awaitable<std::optional<SessionData>> FileSessionStore::load(std::string id) {
  fs::path dir = dir_;
  std::string name = file_name(id);
  const fs::path path = dir / name;
  auto job = [dir, name, path, id]() -> std::optional<SessionData> {
    // Formatted up front, so that no formatting comes between a failing call below and the reading
    // of errno.
    const std::string read_failed = fmt::format("Failed to read session file: {}", path.string());
    FileDescriptor d = open_store_dir(dir);
    if (!d && means_absent(errno)) return std::nullopt;
    if (!d) throw os_error(errno, read_failed);
    // Non-blocking: a named pipe in its place must not hold the call.
    FileDescriptor file(open_entry(d.get(), name, O_RDONLY | O_NONBLOCK));
    if (!file && means_absent(errno)) return std::nullopt;
    if (!file) throw os_error(errno, read_failed);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw os_error(errno, read_failed);
    // Asked of the open descriptor rather than the name, so the file checked is the file read.
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file: " + file_kind_text(st.st_mode)).context(read_failed);
    std::string text;
    try {
      text = read_descriptor(file.get());
    } catch (const std::exception& error) {
      throw Error::from(error).context(read_failed);
    }
    if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8").context(read_failed);
    SessionData data;
    try {
      data = session_data_from_text(text);
    } catch (const std::exception& error) {
      throw Error::from(error).context(fmt::format("Failed to parse session file: {}", path.string()));
    }
    // A file copied or renamed from another session's must not be resumed as this
    // one: its next save would overwrite the other session.
    if (data.id != id) throw Error(fmt::format("Session file {} holds session '{}'", path.string(), data.id));
    return data;
  };
  auto data = co_await runtime::spawn_blocking(std::move(job));
  if (data) log::debug("Loaded session {} from {}", id, path.string());
  co_return data;
}

boost::asio::awaitable<void> FileSessionStore::remove(std::string id) {
  fs::path dir = dir_;
  std::string name = file_name(id);
  const fs::path path = dir / name;
  auto job = [dir, name, path]() -> bool {
    FileDescriptor d = open_store_dir(dir);
    // Zero stands for success. Both calls feed one code, so a missing directory and a missing file
    // end in the same answer, false, and just a real removal is logged.
    int code = d ? 0 : errno;
    if (d && ::unlinkat(d.get(), name.c_str(), 0) != 0) code = errno;
    if (means_absent(code)) return false;
    if (code) throw os_error(code, fmt::format("Failed to delete session file: {}", path.string()));
    return true;
  };
  if (co_await runtime::spawn_blocking(std::move(job))) log::debug("Deleted session {} from {}", id, path.string());
}

// Ids are taken from the file names; no record is opened or parsed.
boost::asio::awaitable<std::vector<std::string>> FileSessionStore::list() {
  fs::path dir = dir_;
  auto job = [dir] {
    FileDescriptor d = open_store_dir(dir);
    if (!d) throw os_error(errno, fmt::format("Failed to read session directory: {}", dir.string()));
    DIR* stream = ::fdopendir(d.get());
    if (!stream) throw os_error(errno, fmt::format("Failed to read session directory: {}", dir.string()));
    // The stream now owns the descriptor and `closedir` will close it. Released only after
    // `fdopendir` succeeded, so on failure `d` still closes it.
    d.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);
    std::vector<std::string> ids;
    while (true) {
      // `readdir` returns null both at the end and on an error; clearing errno before each call
      // lets the test after the loop tell the two apart.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (!entry) break;
      const fs::path name(entry->d_name);
      // "." and ".." have no extension, and neither has a name that is just ".json", so they are
      // passed over.
      if (name.extension() != ".json") continue;
      std::string stem = name.stem().string();
      if (utf8::is_valid(stem)) ids.push_back(std::move(stem));
    }
    if (errno) throw Error(errno_text(errno));
    return ids;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<bool> FileSessionStore::exists(std::string id) {
  fs::path dir = dir_;
  std::string name = file_name(id);
  auto job = [dir, name] {
    FileDescriptor d = open_store_dir(dir);
    // O_PATH needs no read permission on the file. Any failure to open, not just absence, gives
    // false.
    return d && FileDescriptor(open_entry(d.get(), name, O_PATH));
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<void> FileSessionStore::health_check() {
  fs::path dir = dir_;
  auto job = [dir] {
    const std::string failed = fmt::format("Store directory not writable: {}", dir.string());
    FileDescriptor d = open_store_dir(dir);
    if (!d) throw os_error(errno, failed);
    FileDescriptor probe(open_entry(d.get(), ".health_check", O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!probe) throw os_error(errno, failed);
    // Creating the file alone would not show a full disk, so two bytes are written. A short write
    // sets no errno, so it is reported as ENOSPC.
    const ssize_t wrote = ::write(probe.get(), "ok", 2);
    if (wrote < 0) throw os_error(errno, failed);
    if (wrote != 2) throw os_error(ENOSPC, failed);
    probe.reset();
    ::unlinkat(d.get(), ".health_check", 0);
  };
  co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace uruz
