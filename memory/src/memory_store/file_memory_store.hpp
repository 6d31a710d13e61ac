// The long-term memory store of this system: one JSON file per item in
// `<dir>/items`, named by the item's safe id, and an index `<dir>/index.json` of
// one entry per item. Every search, listing, count and ranking works on the index,
// read once when the store is opened and held in memory; item files are read only
// for the items an operation returns. Every change rewrites the whole index file.
//
// Files are reached through descriptors of the two directories opened once (no
// name is looked up twice, no link followed below them), written to a temporary
// sibling of a name no other write uses and renamed over their target, created
// 0600 in directories made 0700. File work runs on the blocking pool.
//
// Shared by reference count; every operation may run from several tasks at once.
// Index rewrites are serialised, so the file always ends up holding the newest
// index. Changes made by anyone else to the files are not read back.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "file_io.hpp"
#include "memory_store/memory_store.hpp"
#include "runtime/async_lock.hpp"

namespace uruz {

class FileMemoryStore final : public MemoryStore {
 public:
  // Opens the store in `dir`, creating `dir/items` and its missing parents. An
  // index that cannot be parsed (empty, truncated) is moved aside as
  // "index.json.corrupt-<unix seconds>" and rebuilt from the item files, with a
  // warning. Throws Error "Failed to create memory directory: {}" (the items
  // directory) or "Failed to read memory index: {}" (the index path).
  static boost::asio::awaitable<std::shared_ptr<FileMemoryStore>> create(std::filesystem::path dir);

  // The file-name stem of an id: '/' and '\' become '_', then every ".." becomes
  // "_" (from the left, without overlap). Applied to its own result it changes
  // nothing.
  static std::string safe_id(std::string_view id);
  // items_dir / "<safe id>.json".
  std::filesystem::path item_path(std::string_view id) const;

  const std::filesystem::path& items_dir() const { return items_dir_; }
  const std::filesystem::path& index_path() const { return index_path_; }

  // The id is replaced by its safe form before anything is written.
  boost::asio::awaitable<void> store(MemoryItem item) override;
  boost::asio::awaitable<std::optional<MemoryItem>> retrieve(std::string id) override;
  // `query` lower-cased, as one contiguous piece of the item's lower-case text;
  // an empty query selects every item.
  boost::asio::awaitable<std::vector<MemoryItem>> search(std::string query, uint64_t limit) override;
  // Tags compared exactly (case-sensitive); no tags selects nothing.
  boost::asio::awaitable<std::vector<MemoryItem>> search_by_tags(std::vector<std::string> tags,
                                                                 uint64_t limit) override;
  boost::asio::awaitable<std::vector<MemoryItem>> get_recent(uint64_t limit) override;
  boost::asio::awaitable<std::vector<MemoryItem>> get_important(float threshold, uint64_t limit) override;
  // Removes the file and the index entry of the id's safe form.
  boost::asio::awaitable<void> remove(std::string id) override;
  // Removes every "*.json" file of the items directory (temporary files and other
  // names stay) and empties the index.
  boost::asio::awaitable<void> clear() override;
  boost::asio::awaitable<uint64_t> count() override;
  // First the items older than `max_age_days` whose importance is below
  // `min_importance_to_keep`, then, past `max_items` (when not 0), the least
  // relevant. A cutoff before the earliest representable time removes nothing by
  // age.
  boost::asio::awaitable<uint64_t> prune(PrunePolicy policy) override;

  ~FileMemoryStore() override;

 private:
  // One index entry and its compact JSON, so a rewrite of the index only joins texts.
  struct Slot {
    IndexEntry entry;
    std::string text;
  };

  // The memory directory and its items directory, open once. Blocking jobs hold a
  // reference, so a job that outlives its awaiting task never meets a closed (or
  // reused) descriptor.
  struct Dirs {
    FileDescriptor dir;
    FileDescriptor items;
  };
  FileMemoryStore(const std::filesystem::path& dir, std::shared_ptr<const Dirs> dirs);

  // Picks entries under the read lock, ranks them, loads the first `limit`.
  template <class Select, class Key>
  boost::asio::awaitable<std::vector<MemoryItem>> query(uint64_t limit, Select select, Key key);
  boost::asio::awaitable<void> save_item(const MemoryItem& item);
  boost::asio::awaitable<void> save_index();
  // A temporary name no other write of this process uses.
  std::string temp_name(std::string_view target);

  std::filesystem::path items_dir_;
  std::filesystem::path index_path_;
  std::shared_ptr<const Dirs> dirs_;
  runtime::AsyncRwLock index_lock_;
  std::vector<Slot> index_;  // guarded by index_lock_
  runtime::AsyncMutex save_mutex_;
  std::atomic<uint64_t> temp_counter_{0};
};

}  // namespace uruz
