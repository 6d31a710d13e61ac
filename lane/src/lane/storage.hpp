// Persistence of the commands a queue accepted and of the commands it gave up on,
// in "commands.json" and "dead_letters.json" of one directory: pretty-printed JSON
// arrays, timestamps as RFC 3339 UTC text. `LocalStorage` keeps both collections in
// memory (the files are read only when it is made) and rewrites a collection's file
// after every change. A rewrite goes to a temporary sibling that is synced and
// renamed over the file, one rewrite of a file at a time, so the file always holds
// the whole content of the last rewrite, even when the process dies part-way.
// Shared by reference count; any task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "lane/dlq.hpp"
#include "runtime/async_lock.hpp"
#include "sync/rw_lock.hpp"
#include "utc_time.hpp"

namespace uruz {
class FileDescriptor;
class JsonNode;
}  // namespace uruz

namespace uruz::lane {

// Only Json's destructor can throw: it allocates the stack it frees nested values from.
struct StoredCommand {  // NOLINT(bugprone-exception-escape)
  std::string id;
  std::string command_type;
  std::string lane_id;
  Json payload;
  uint32_t retry_count = 0;
  UtcTime created_at;
  std::optional<UtcTime> last_attempt_at;

  bool operator==(const StoredCommand&) const = default;
};

// A dead letter as stored: the same six fields, the same JSON form.
using StoredDeadLetter = DeadLetter;

// Every key in field order; an absent last_attempt_at as null.
void to_json(OrderedJson& out, const StoredCommand& command);
// Throw JsonReadError. Every key is required except "last_attempt_at".
StoredCommand stored_command_from_json(const JsonNode& node);
StoredDeadLetter stored_dead_letter_from_json(const JsonNode& node);

// Operations complete, or throw LaneError.
class Storage {
 public:
  virtual ~Storage() = default;
  // Inserts (replacing a command with the same id), then rewrites the commands file.
  virtual boost::asio::awaitable<void> save_command(StoredCommand command) = 0;
  virtual boost::asio::awaitable<std::vector<StoredCommand>> load_commands() = 0;
  // Removes the command if there is one; rewrites the commands file either way.
  virtual boost::asio::awaitable<void> remove_command(std::string id) = 0;
  // Appends, then rewrites the dead-letters file.
  virtual boost::asio::awaitable<void> save_dead_letter(StoredDeadLetter letter) = 0;
  // Oldest first.
  virtual boost::asio::awaitable<std::vector<StoredDeadLetter>> load_dead_letters() = 0;
  // Empties the dead letters; the file then holds "[]".
  virtual boost::asio::awaitable<void> clear_dead_letters() = 0;
  // Empties both collections and deletes both files; never fails.
  virtual boost::asio::awaitable<void> clear_all() = 0;
};

class LocalStorage final : public Storage {
 public:
  // Makes `directory` (and missing parents) and loads what its files hold; a file
  // that is missing, unreadable or damaged leaves its collection empty. Throws
  // LaneError "Failed to create storage directory: {os text}".
  static boost::asio::awaitable<std::shared_ptr<LocalStorage>> create(std::filesystem::path directory);

  // The files, directly in the directory.
  std::filesystem::path commands_path() const;
  std::filesystem::path dead_letters_path() const;

  boost::asio::awaitable<void> save_command(StoredCommand command) override;
  boost::asio::awaitable<std::vector<StoredCommand>> load_commands() override;
  boost::asio::awaitable<void> remove_command(std::string id) override;
  boost::asio::awaitable<void> save_dead_letter(StoredDeadLetter letter) override;
  boost::asio::awaitable<std::vector<StoredDeadLetter>> load_dead_letters() override;
  boost::asio::awaitable<void> clear_dead_letters() override;
  boost::asio::awaitable<void> clear_all() override;

 private:
  LocalStorage(std::filesystem::path directory, std::shared_ptr<const FileDescriptor> dir)
      : directory_(std::move(directory)), dir_(std::move(dir)) {}
  boost::asio::awaitable<void> persist_commands();
  boost::asio::awaitable<void> persist_dead_letters();

  const std::filesystem::path directory_;
  // The directory, open; blocking jobs hold it as long as they run.
  const std::shared_ptr<const FileDescriptor> dir_;
  RwLock<std::map<std::string, StoredCommand>> commands_;
  RwLock<std::vector<StoredDeadLetter>> dead_letters_;
  // One rewrite of each file at a time.
  runtime::AsyncMutex commands_file_;
  runtime::AsyncMutex dead_letters_file_;
};

}  // namespace uruz::lane
