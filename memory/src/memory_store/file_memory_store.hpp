// The long-term memory store of this system: one JSON file per item in
// `<dir>/items`, named by the item's safe id, and an index `<dir>/index.json` of
// one entry per item. Every search, listing, count and ranking works on the index,
// held in memory; item files are read only for the items an operation returns.
//
// Any number of stores may share one directory, in one process or in several:
// every change of the files is made under an exclusive lock of the lock file
// `<dir>/index.json.lock`, after taking in what other stores wrote since this one
// last looked, and every query first takes that in too when `index.json` is no
// longer as this store left it. Storing a new id appends its entry to the index
// file in place, so its cost does not grow with the store; storing an id again,
// removing and clearing rewrite the index (a temporary sibling renamed over it).
// The file stays one compact JSON array of entries either way.
//
// A query returns the items it chooses whose files read; one that does not (damaged,
// or something else in its place) is skipped with a warning, and the next chosen
// item takes its place. retrieve() reports such a file as its error.
//
// Files are reached through descriptors of the two directories opened once (no
// name is looked up twice, no link followed below them), written to a temporary
// sibling of a name no other write uses and renamed over their target, created
// 0600 in directories made 0700. File work runs on the blocking pool.
//
// Shared by reference count; every operation may run from several tasks at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory_store/memory_store.hpp"
#include "runtime/async_lock.hpp"

namespace uruz {

class FileMemoryStore final : public MemoryStore {
 public:
  // Opens the store in `dir`, creating `dir/items` and its missing parents. An
  // index that cannot be parsed (empty, truncated) is moved aside as
  // "index.json.corrupt-<unix seconds>" and rebuilt from the item files, with a
  // warning; so is one found so when taking in other stores' changes. Throws Error
  // "Failed to create memory directory: {}" (the items directory), "Failed to
  // open memory lock file: {}" or "Failed to read memory index: {}" (the index
  // path).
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
  // The descriptors, the index and what index.json was when this store last read
  // or wrote it; shared with the blocking jobs, which may outlive their waiters.
  struct State;

  FileMemoryStore(const std::filesystem::path& dir, std::shared_ptr<State> state);

  // Runs `work` on the blocking pool with the directory locked and this store up
  // to date with the index file; one such job of this store at a time.
  template <class Work>
  boost::asio::awaitable<void> change(Work work);
  // Takes in what other stores wrote when index.json is not as this store left it.
  boost::asio::awaitable<void> catch_up();
  // Picks entries, ranks them, loads the first `limit`.
  template <class Select, class Key>
  boost::asio::awaitable<std::vector<MemoryItem>> query(uint64_t limit, Select select, Key key);

  std::filesystem::path items_dir_;
  std::filesystem::path index_path_;
  std::shared_ptr<State> state_;
  runtime::AsyncMutex changes_;
};

}  // namespace uruz
