#include "lane/storage.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "lane/error.hpp"
#include "runtime/runtime.hpp"
#include "text/rfc3339.hpp"
#include "utf8_text.hpp"

namespace uruz::lane {

namespace asio = boost::asio;
using json::Presence;

namespace {

constexpr const char* kCommandsFile = "commands.json";
constexpr const char* kDeadLettersFile = "dead_letters.json";

std::string os_text(int code) { return std::system_category().message(code); }

UtcTime read_timestamp(const JsonNode& node) {
  return json::at_end_of(node, [&] {
    const std::string text = json::read_string(node);
    auto when = parse_rfc3339(text);
    if (!when) json::fail("invalid RFC 3339 date-time: " + text, node.begin);
    return *when;
  });
}

// An open descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the entry `name` directly beneath the directory open as `dir`, following no
// link; -1 with errno set on failure.
int open_beneath(int dir, const char* name, int flags, mode_t mode = 0) {
  static std::atomic<bool> no_openat2{false};
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  // A single component opened with O_NOFOLLOW is held to the same rules.
  return ::openat(dir, name, flags, mode);
}

int open_directory(const std::filesystem::path& directory) {
  return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The whole regular file `name` of `directory` as UTF-8 text; nullopt when it is
// missing, not a regular file, unreadable or not UTF-8.
std::optional<std::string> read_file(const std::filesystem::path& directory, const char* name) {
  Fd dir(open_directory(directory));
  if (dir.fd < 0) return std::nullopt;
  Fd file(open_beneath(dir.fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Replaces `name` in `directory` with `text`: a temporary sibling is written,
// synced and renamed over it. Throws LaneError "{what}: {os text}".
void replace_file(const std::filesystem::path& directory, const char* name, const std::string& text, const char* what) {
  static std::atomic<uint64_t> serial{0};
  auto fail = [&](int code) { throw LaneError::other(std::string(what) + ": " + os_text(code)); };
  Fd dir(open_directory(directory));
  if (dir.fd < 0) fail(errno);
  const std::string temporary =
      "." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".tmp";
  Fd file(open_beneath(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (file.fd < 0) fail(errno);
  auto abandon = [&](int code) {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    fail(code);
  };
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon(errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0) abandon(errno);
  if (::renameat(dir.fd, temporary.c_str(), dir.fd, name) != 0) abandon(errno);
  ::fsync(dir.fd);
}

using FileTurn = std::shared_ptr<runtime::AsyncMutex::Guard>;

// Runs replace_file on the blocking pool. The job owns the file's turn and gives it
// up when the rewrite is over, even when the caller stops waiting for it, so no two
// rewrites of one file overlap.
asio::awaitable<void> rewrite(std::filesystem::path directory, const char* name, std::string text, const char* what,
                              FileTurn turn) {
  auto job = [directory = std::move(directory), name, text = std::move(text), what, turn] {
    try {
      replace_file(directory, name, text, what);
    } catch (...) {
      turn->release();
      throw;
    }
    turn->release();
  };
  co_await runtime::spawn_blocking(std::move(job));
}

template <class T, class F>
std::optional<std::vector<T>> parse_list(const std::optional<std::string>& text, F read_item) {
  if (!text) return std::nullopt;
  try {
    JsonNode node = parse_json(*text);
    return json::read_list(node, read_item);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

}  // namespace

void to_json(OrderedJson& out, const StoredCommand& command) {
  out = OrderedJson::object();
  out["id"] = command.id;
  out["command_type"] = command.command_type;
  out["lane_id"] = command.lane_id;
  out["payload"] = to_ordered(command.payload);
  out["retry_count"] = command.retry_count;
  out["created_at"] = format_rfc3339(command.created_at);
  out["last_attempt_at"] =
      command.last_attempt_at ? OrderedJson(format_rfc3339(*command.last_attempt_at)) : OrderedJson(nullptr);
}

StoredCommand stored_command_from_json(const JsonNode& node) {
  static const json::RecordShape shape{"struct StoredCommand",
                                       {{"id"},
                                        {"command_type"},
                                        {"lane_id"},
                                        {"payload"},
                                        {"retry_count"},
                                        {"created_at"},
                                        {"last_attempt_at", Presence::Optional}}};
  StoredCommand out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.id = json::read_string(v); break;
      case 1: out.command_type = json::read_string(v); break;
      case 2: out.lane_id = json::read_string(v); break;
      case 3: out.payload = v.to_value(); break;
      case 4: out.retry_count = json::read_u32(v); break;
      case 5: out.created_at = read_timestamp(v); break;
      case 6: out.last_attempt_at = json::read_optional<UtcTime>(&v, read_timestamp); break;
    }
  });
  return out;
}

StoredDeadLetter stored_dead_letter_from_json(const JsonNode& node) {
  static const json::RecordShape shape{
      "struct StoredDeadLetter",
      {{"command_id"}, {"command_type"}, {"lane_id"}, {"error"}, {"attempts"}, {"failed_at"}}};
  StoredDeadLetter out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.command_id = json::read_string(v); break;
      case 1: out.command_type = json::read_string(v); break;
      case 2: out.lane_id = json::read_string(v); break;
      case 3: out.error = json::read_string(v); break;
      case 4: out.attempts = json::read_u32(v); break;
      case 5: out.failed_at = read_timestamp(v); break;
    }
  });
  return out;
}

asio::awaitable<std::shared_ptr<LocalStorage>> LocalStorage::create(std::filesystem::path directory) {
  auto open = [directory = std::move(directory)] {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
    if (!ec) std::filesystem::create_directories(absolute, ec);
    if (ec) throw LaneError::other("Failed to create storage directory: " + ec.message());
    std::shared_ptr<LocalStorage> storage(new LocalStorage(absolute));
    if (auto commands = parse_list<StoredCommand>(read_file(absolute, kCommandsFile), stored_command_from_json)) {
      auto map = storage->commands_.write();
      for (auto& command : *commands) (*map)[command.id] = std::move(command);
    }
    if (auto letters =
            parse_list<StoredDeadLetter>(read_file(absolute, kDeadLettersFile), stored_dead_letter_from_json))
      *storage->dead_letters_.write() = std::move(*letters);
    return storage;
  };
  co_return co_await runtime::spawn_blocking(std::move(open));
}

std::filesystem::path LocalStorage::commands_path() const { return directory_ / kCommandsFile; }
std::filesystem::path LocalStorage::dead_letters_path() const { return directory_ / kDeadLettersFile; }

asio::awaitable<void> LocalStorage::persist_commands() {
  auto guard = std::make_shared<runtime::AsyncMutex::Guard>(co_await commands_file_.lock());
  OrderedJson list = OrderedJson::array();
  {
    auto commands = commands_.read();
    for (const auto& [id, command] : *commands) list.push_back(command);
  }
  co_await rewrite(directory_, kCommandsFile, to_pretty_text(list), "Failed to write commands file", guard);
}

asio::awaitable<void> LocalStorage::persist_dead_letters() {
  auto guard = std::make_shared<runtime::AsyncMutex::Guard>(co_await dead_letters_file_.lock());
  OrderedJson list = OrderedJson::array();
  {
    auto letters = dead_letters_.read();
    for (const auto& letter : *letters) list.push_back(letter);
  }
  co_await rewrite(directory_, kDeadLettersFile, to_pretty_text(list), "Failed to write dead letters file", guard);
}

asio::awaitable<void> LocalStorage::save_command(StoredCommand command) {
  {
    auto map = commands_.write();
    std::string id = command.id;
    (*map)[std::move(id)] = std::move(command);
  }
  co_await persist_commands();
}

asio::awaitable<std::vector<StoredCommand>> LocalStorage::load_commands() {
  std::vector<StoredCommand> out;
  {
    auto commands = commands_.read();
    for (const auto& [id, command] : *commands) out.push_back(command);
  }
  co_return out;
}

asio::awaitable<void> LocalStorage::remove_command(std::string id) {
  commands_.write()->erase(id);
  co_await persist_commands();
}

asio::awaitable<void> LocalStorage::save_dead_letter(StoredDeadLetter letter) {
  dead_letters_.write()->push_back(std::move(letter));
  co_await persist_dead_letters();
}

asio::awaitable<std::vector<StoredDeadLetter>> LocalStorage::load_dead_letters() {
  std::vector<StoredDeadLetter> out = *dead_letters_.read();
  co_return out;
}

asio::awaitable<void> LocalStorage::clear_dead_letters() {
  dead_letters_.write()->clear();
  co_await persist_dead_letters();
}

asio::awaitable<void> LocalStorage::clear_all() {
  commands_.write()->clear();
  dead_letters_.write()->clear();
  auto commands_turn = std::make_shared<runtime::AsyncMutex::Guard>(co_await commands_file_.lock());
  auto letters_turn = std::make_shared<runtime::AsyncMutex::Guard>(co_await dead_letters_file_.lock());
  auto remove = [directory = directory_, commands_turn, letters_turn] {
    Fd dir(open_directory(directory));
    if (dir.fd >= 0) {
      ::unlinkat(dir.fd, kCommandsFile, 0);
      ::unlinkat(dir.fd, kDeadLettersFile, 0);
    }
    commands_turn->release();
    letters_turn->release();
  };
  try {
    co_await runtime::spawn_blocking(std::move(remove));
  } catch (const std::exception&) {
    // Deleting is best effort.
  }
}

}  // namespace uruz::lane
