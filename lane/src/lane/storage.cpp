/*
 * Keeps commands and dead letters in memory and mirrors each collection to a JSON file in one
 * directory. `create` reads both files once; after that, loads answer from memory. A change edits
 * the collection under its lock, drops that lock, then waits for the file's turn, snapshots the
 * whole collection and hands the text to a blocking job that rewrites the file. Turns are per
 * file, so commands and dead letters can be written at the same time. Only `clear_all` takes both
 * turns, and it deletes the files instead of rewriting them.
 */
#include "lane/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "file_io.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "lane/error.hpp"
#include "runtime/runtime.hpp"
#include "utf8_text.hpp"

namespace uruz::lane {

namespace asio = boost::asio;
using json::Presence;

namespace {

constexpr const char* kCommandsFile = "commands.json";
constexpr const char* kDeadLettersFile = "dead_letters.json";

std::string os_text(int code) { return std::system_category().message(code); }

// Text that parse_rfc3339 rejects becomes a JSON read error located at the node, so parse_list
// handles it like other malformed content.
UtcTime read_timestamp(const JsonNode& node) {
  return json::at_end_of(node, [&] {
    const std::string text = json::read_string(node);
    try {
      return parse_rfc3339(text);
    } catch (const std::invalid_argument&) {
      json::fail("invalid RFC 3339 date-time: " + text, node.begin);
    }
  });
}

// The whole regular file `name` of the directory `dir` as UTF-8 text; nullopt when
// it is missing, not a regular file, unreadable or not UTF-8.
std::optional<std::string> read_file(int dir, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type check runs on the opened descriptor, so
  // it judges the very file that is read.
  FileDescriptor file(open_entry(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    std::string text = read_descriptor(file.get());
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

using FileTurn = std::shared_ptr<runtime::AsyncMutex::Guard>;

// Runs replace_entry on the blocking pool. The job owns the file's turn and gives it
// up when the rewrite is over, even when the caller stops waiting for it, so no two
// rewrites of one file overlap.
asio::awaitable<void> rewrite(std::shared_ptr<const FileDescriptor> dir, const char* name, std::string text,
                              const char* what, FileTurn turn) {
  auto job = [dir = std::move(dir), name, text = std::move(text), what, turn] {
    try {
      replace_entry(dir->get(), name, text, 0666);
    } catch (const FileError& error) {
      // The caller's coroutine still holds a copy of the guard, so dropping the job's copy would
      // not free the file; each exit has to release it explicitly.
      turn->release();
      throw LaneError::other(std::string(what) + ": " + error.what());
    } catch (...) {
      turn->release();
      throw;
    }
    turn->release();
  };
  co_await runtime::spawn_blocking(std::move(job));
}

// One bad item discards the whole list: of three commands where the second lacks "lane_id", none
// is loaded. Missing text and malformed text both give nullopt, so `create` leaves the collection
// empty.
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
  // An entry's position here is the index the switch below receives, so both must change together.
  // The shape is allocated once and never freed, which keeps it usable while other statics are
  // destroyed at exit.
  static const json::RecordShape& shape = *new json::RecordShape{"struct StoredCommand",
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
  // Positions pair with the switch as in stored_command_from_json, but no entry is optional, so a
  // letter without "failed_at" is rejected.
  static const json::RecordShape& shape =
      *new json::RecordShape{"struct StoredDeadLetter",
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
    // Made absolute so that commands_path and dead_letters_path keep naming the same place if the
    // working directory changes later.
    std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
    if (!ec) std::filesystem::create_directories(absolute, ec);
    if (ec) throw LaneError::other("Failed to create storage directory: " + ec.message());
    // The directory the host named, links and all: opening it is the job. Every
    // file is then reached beneath this descriptor.
    auto dir = std::make_shared<const FileDescriptor>(::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*dir) throw LaneError::other("Failed to create storage directory: " + os_text(errno));
    std::shared_ptr<LocalStorage> storage(new LocalStorage(absolute, dir));
    if (auto commands = parse_list<StoredCommand>(read_file(dir->get(), kCommandsFile), stored_command_from_json)) {
      auto map = storage->commands_.write();
      // A repeated id keeps the last entry in the file.
      for (auto& command : *commands) (*map)[command.id] = std::move(command);
    }
    if (auto letters =
            parse_list<StoredDeadLetter>(read_file(dir->get(), kDeadLettersFile), stored_dead_letter_from_json))
      *storage->dead_letters_.write() = std::move(*letters);
    return storage;
  };
  co_return co_await runtime::spawn_blocking(std::move(open));
}

std::filesystem::path LocalStorage::commands_path() const { return directory_ / kCommandsFile; }
std::filesystem::path LocalStorage::dead_letters_path() const { return directory_ / kDeadLettersFile; }

// The snapshot is taken after the turn is won, not before. If saves of a and b overlap, whichever
// rewrites second sees both in memory, so an older list never replaces a newer one.
asio::awaitable<void> LocalStorage::persist_commands() {
  auto guard = std::make_shared<runtime::AsyncMutex::Guard>(co_await commands_file_.lock());
  OrderedJson list = OrderedJson::array();
  {
    auto commands = commands_.read();
    for (const auto& [id, command] : *commands) list.push_back(command);
  }
  co_await rewrite(dir_, kCommandsFile, to_pretty_text(list), "Failed to write commands file", guard);
}

asio::awaitable<void> LocalStorage::persist_dead_letters() {
  auto guard = std::make_shared<runtime::AsyncMutex::Guard>(co_await dead_letters_file_.lock());
  OrderedJson list = OrderedJson::array();
  {
    auto letters = dead_letters_.read();
    for (const auto& letter : *letters) list.push_back(letter);
  }
  co_await rewrite(dir_, kDeadLettersFile, to_pretty_text(list), "Failed to write dead letters file", guard);
}

// Memory changes before the file does. If the rewrite throws, the command stays in the map and the
// next successful rewrite writes it.
asio::awaitable<void> LocalStorage::save_command(StoredCommand command) {
  {
    auto map = commands_.write();
    std::string id = command.id;
    (*map)[std::move(id)] = std::move(command);
  }
  co_await persist_commands();
}

// Copies come out in id order, compared as text, not in order of creation: "10" precedes "9".
asio::awaitable<std::vector<StoredCommand>> LocalStorage::load_commands() {
  std::vector<StoredCommand> out;
  {
    auto commands = commands_.read();
    for (const auto& [id, command] : *commands) out.push_back(command);
  }
  co_return out;
}

asio::awaitable<void> LocalStorage::remove_command(std::string id) {
  // The temporary write lock ends with this statement, before the rewrite asks for a read lock on
  // the same map.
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
  // Holding both turns means no rewrite already under way can rename a file back into place after
  // the deletion. No other method waits for one turn while holding the other, so this order cannot
  // deadlock.
  auto commands_turn = std::make_shared<runtime::AsyncMutex::Guard>(co_await commands_file_.lock());
  auto letters_turn = std::make_shared<runtime::AsyncMutex::Guard>(co_await dead_letters_file_.lock());
  // The results of unlinkat are ignored, so a file that was never written is no obstacle.
  auto remove = [dir = dir_, commands_turn, letters_turn] {
    ::unlinkat(dir->get(), kCommandsFile, 0);
    ::unlinkat(dir->get(), kDeadLettersFile, 0);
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
