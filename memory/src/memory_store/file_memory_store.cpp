#include "memory_store/file_memory_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "file_io.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "text_case.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string errno_text(int code) { return std::strerror(code); }

// The open regular file `name` of `dir_fd` read whole as UTF-8; nullopt when it
// does not exist. Throws Error with the system's text otherwise.
std::optional<std::string> read_entry(int dir_fd, const std::string& name) {
  FileDescriptor fd(open_entry(dir_fd, name, O_RDONLY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(errno_text(errno));
  if (S_ISDIR(st.st_mode)) throw Error(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("not a regular file: {}", file_kind_text(st.st_mode)));
  std::string text = read_descriptor(fd.get());
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

// Writes `text` to a new file `tmp` of `dir_fd` (0600) and renames it over
// `target`; the failing step's message goes over the system's text.
void write_and_rename(int dir_fd, const std::string& tmp, const std::string& target, std::string_view text,
                      const std::string& write_failed, const std::string& rename_failed) {
  {
    FileDescriptor fd(open_entry(dir_fd, tmp, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    if (!fd) throw Error(errno_text(errno)).context(write_failed);
    try {
      write_descriptor(fd.get(), text);
    } catch (const std::exception& e) {
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      throw Error::from(e).context(write_failed);
    }
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) {
    int code = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    throw Error(errno_text(code)).context(rename_failed);
  }
}

// Whether a file name counts as an item file: its extension (after the last dot,
// unless that dot begins the name) is "json".
bool is_item_file(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// The names of the directory open as `dir_fd`, read from a descriptor of its own.
std::vector<std::string> list_names(int dir_fd) {
  try {
    return list_directory_names(dir_fd);
  } catch (const FileError& error) {
    throw Error(error.what());
  }
}

std::string index_text(const std::vector<std::string_view>& entries) {
  size_t size = 2;
  for (auto e : entries) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += entries[i];
  }
  out += ']';
  return out;
}

// Ranks `items` by `key`, highest first; equal keys keep their order.
template <class T, class Key>
void rank(std::vector<T>& items, Key key) {
  std::vector<std::pair<decltype(key(items.front())), size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key(items[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& [_, i] : keyed) out.push_back(std::move(items[i]));
  items = std::move(out);
}

// The index that did not parse moved aside, and entries for every item file that
// reads, oldest first. Throws Error when the index cannot be moved.
std::vector<IndexEntry> rebuild_index(int dir_fd, int items_fd, const fs::path& index_path, const std::string& why) {
  const std::string aside = fmt::format("index.json.corrupt-{}", UtcTime::now().seconds);
  if (::renameat(dir_fd, "index.json", dir_fd, aside.c_str()) != 0)
    throw Error(errno_text(errno)).context(fmt::format("Failed to read memory index: {}", index_path.string()));
  std::vector<IndexEntry> entries;
  size_t skipped = 0;
  for (const std::string& name : list_names(items_fd)) {
    if (!is_item_file(name)) continue;
    try {
      auto text = read_entry(items_fd, name);
      if (!text) continue;
      MemoryItem item = memory_item_from_text(*text);
      // Only an item its own id finds again: the file named by its safe id.
      if (FileMemoryStore::safe_id(item.id) + ".json" != name) throw Error("the file is not named by its id");
      item.id = FileMemoryStore::safe_id(item.id);
      entries.push_back(IndexEntry::from_item(item));
    } catch (const std::exception& e) {
      ++skipped;
      log::warn("Memory item {} left out of the rebuilt index: {}", name, e.what());
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.id < b.id;
  });
  log::warn("Memory index {} could not be parsed ({}) — moved aside as {} and rebuilt from {} item files ({} skipped)",
            index_path.string(), why, aside, entries.size(), skipped);
  return entries;
}

}  // namespace

FileMemoryStore::FileMemoryStore(const fs::path& dir, std::shared_ptr<const Dirs> dirs)
    : items_dir_(dir / "items"), index_path_(dir / "index.json"), dirs_(std::move(dirs)) {}

FileMemoryStore::~FileMemoryStore() = default;

asio::awaitable<std::shared_ptr<FileMemoryStore>> FileMemoryStore::create(fs::path dir) {
  struct Opened {
    std::shared_ptr<Dirs> dirs = std::make_shared<Dirs>();
    std::vector<Slot> index;
    bool rebuilt = false;
  };
  auto open = [dir]() -> Opened {
    const fs::path items_dir = dir / "items";
    const fs::path index_path = dir / "index.json";
    Opened out;
    try {
      try {
        make_directories(items_dir, kDirMode);
      } catch (const FileError& e) {
        throw Error(e.what());
      }
      // The directory the host named, links and all: opening it is the job.
      out.dirs->dir = FileDescriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!out.dirs->dir) throw Error(errno_text(errno));
      out.dirs->items = FileDescriptor(open_entry(out.dirs->dir.get(), "items", O_RDONLY | O_DIRECTORY));
      if (!out.dirs->items) throw Error(errno_text(errno));
    } catch (const Error& e) {
      throw e.context(fmt::format("Failed to create memory directory: {}", items_dir.string()));
    }
    std::optional<std::string> text;
    try {
      text = read_entry(out.dirs->dir.get(), "index.json");
    } catch (const Error& e) {
      throw e.context(fmt::format("Failed to read memory index: {}", index_path.string()));
    }
    if (!text) return out;
    std::vector<IndexEntry> entries;
    try {
      entries = index_from_text(*text);
    } catch (const JsonReadError& parse_error) {
      entries = rebuild_index(out.dirs->dir.get(), out.dirs->items.get(), index_path, parse_error.what());
      out.rebuilt = true;
    }
    out.index.reserve(entries.size());
    for (auto& entry : entries) {
      std::string entry_text = index_entry_to_text(entry);
      out.index.push_back({std::move(entry), std::move(entry_text)});
    }
    return out;
  };
  Opened opened = co_await runtime::spawn_blocking(std::move(open));
  std::shared_ptr<FileMemoryStore> store(new FileMemoryStore(dir, std::move(opened.dirs)));
  store->index_ = std::move(opened.index);
  if (opened.rebuilt) co_await store->save_index();
  co_return store;
}

std::string FileMemoryStore::safe_id(std::string_view id) {
  std::string slashes(id);
  std::replace_if(
      slashes.begin(), slashes.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  std::string out;
  out.reserve(slashes.size());
  for (size_t i = 0; i < slashes.size();) {
    if (slashes.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += slashes[i++];
    }
  }
  return out;
}

fs::path FileMemoryStore::item_path(std::string_view id) const { return items_dir_ / (safe_id(id) + ".json"); }

std::string FileMemoryStore::temp_name(std::string_view target) {
  return fmt::format("{}.{}-{}.tmp", target, ::getpid(), temp_counter_.fetch_add(1, std::memory_order_relaxed));
}

asio::awaitable<void> FileMemoryStore::save_item(const MemoryItem& item) {
  std::string text = memory_item_to_text(item);
  std::string target = item.id + ".json";
  std::string tmp = temp_name(target);
  auto write = [dirs = dirs_, text = std::move(text), target, tmp, id = item.id] {
    write_and_rename(dirs->items.get(), tmp, target, text, fmt::format("Failed to write memory item: {}", id),
                     fmt::format("Failed to rename memory item: {}", id));
  };
  co_await runtime::spawn_blocking(std::move(write));
}

asio::awaitable<void> FileMemoryStore::save_index() {
  // One rewrite at a time, each from a snapshot taken after the one before it
  // landed: the file never ends with an older index than the last change.
  auto serial = co_await save_mutex_.lock();
  std::string text;
  {
    auto guard = co_await index_lock_.read();
    std::vector<std::string_view> texts;
    texts.reserve(index_.size());
    for (const Slot& slot : index_) texts.push_back(slot.text);
    text = index_text(texts);
  }
  auto write = [dirs = dirs_, text = std::move(text), tmp = temp_name("index.json")] {
    write_and_rename(dirs->dir.get(), tmp, "index.json", text, "Failed to write memory index temp file",
                     "Failed to rename memory index");
  };
  co_await runtime::spawn_blocking(std::move(write));
}

asio::awaitable<void> FileMemoryStore::store(MemoryItem item) {
  item.id = safe_id(item.id);
  co_await save_item(item);
  IndexEntry entry = IndexEntry::from_item(item);
  std::string text = index_entry_to_text(entry);
  {
    auto guard = co_await index_lock_.write();
    auto it = std::find_if(index_.begin(), index_.end(), [&](const Slot& s) { return s.entry.id == entry.id; });
    if (it != index_.end()) {
      *it = {std::move(entry), std::move(text)};
    } else {
      index_.push_back({std::move(entry), std::move(text)});
    }
  }
  co_await save_index();
}

asio::awaitable<std::optional<MemoryItem>> FileMemoryStore::retrieve(std::string id) {
  auto load = [dirs = dirs_, name = safe_id(id) + ".json"]() -> std::optional<MemoryItem> {
    auto text = read_entry(dirs->items.get(), name);
    if (!text) return std::nullopt;
    MemoryItem item = memory_item_from_text(*text);
    item.content_lower = lower_case(item.content);
    return item;
  };
  co_return co_await runtime::spawn_blocking(std::move(load));
}

template <class Select, class Key>
asio::awaitable<std::vector<MemoryItem>> FileMemoryStore::query(uint64_t limit, Select select, Key key) {
  if (limit == 0) co_return std::vector<MemoryItem>{};
  std::vector<std::string> ids;
  {
    auto guard = co_await index_lock_.read();
    std::vector<const IndexEntry*> chosen;
    for (const Slot& slot : index_)
      if (select(slot.entry)) chosen.push_back(&slot.entry);
    const UtcTime now = UtcTime::now();
    rank(chosen, [&](const IndexEntry* e) { return key(*e, now); });
    for (size_t i = 0; i < chosen.size() && i < limit; ++i) ids.push_back(chosen[i]->id);
  }
  std::vector<MemoryItem> items;
  items.reserve(ids.size());
  for (std::string& id : ids) {
    auto item = co_await retrieve(std::move(id));
    if (item) items.push_back(std::move(*item));
  }
  const UtcTime now = UtcTime::now();
  rank(items, [&](const MemoryItem& item) { return key(item, now); });
  co_return items;
}

namespace {
// The ranking keys, for index entries and items alike.
constexpr auto by_relevance = [](const auto& x, UtcTime now) { return relevance(x.importance, x.timestamp, now); };
constexpr auto by_time = [](const auto& x, UtcTime) { return x.timestamp; };
constexpr auto by_importance = [](const auto& x, UtcTime) { return x.importance; };
}  // namespace

asio::awaitable<std::vector<MemoryItem>> FileMemoryStore::search(std::string query_text, uint64_t limit) {
  const std::string needle = lower_case(query_text);
  // glibc's memmem scans long texts several times faster than a find that
  // compares at every occurrence of the first character.
  auto select = [&needle](const IndexEntry& e) {
    return ::memmem(e.content_lower.data(), e.content_lower.size(), needle.data(), needle.size()) != nullptr;
  };
  co_return co_await query(limit, select, by_relevance);
}

asio::awaitable<std::vector<MemoryItem>> FileMemoryStore::search_by_tags(std::vector<std::string> tags,
                                                                         uint64_t limit) {
  auto select = [&tags](const IndexEntry& e) {
    return std::any_of(e.tags.begin(), e.tags.end(),
                       [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); });
  };
  co_return co_await query(limit, select, by_relevance);
}

asio::awaitable<std::vector<MemoryItem>> FileMemoryStore::get_recent(uint64_t limit) {
  co_return co_await query(
      limit, [](const IndexEntry&) { return true; }, by_time);
}

asio::awaitable<std::vector<MemoryItem>> FileMemoryStore::get_important(float threshold, uint64_t limit) {
  auto select = [threshold](const IndexEntry& e) { return e.importance >= threshold; };
  co_return co_await query(limit, select, by_importance);
}

asio::awaitable<void> FileMemoryStore::remove(std::string id) {
  const std::string safe = safe_id(id);
  auto unlink = [dirs = dirs_, name = safe + ".json"] {
    if (::unlinkat(dirs->items.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw Error(errno_text(errno));
  };
  co_await runtime::spawn_blocking(std::move(unlink));
  {
    auto guard = co_await index_lock_.write();
    std::erase_if(index_, [&](const Slot& s) { return s.entry.id == safe; });
  }
  co_await save_index();
}

asio::awaitable<void> FileMemoryStore::clear() {
  auto remove_files = [dirs = dirs_] {
    for (const std::string& name : list_names(dirs->items.get()))
      if (is_item_file(name)) ::unlinkat(dirs->items.get(), name.c_str(), 0);
  };
  co_await runtime::spawn_blocking(std::move(remove_files));
  {
    auto guard = co_await index_lock_.write();
    index_.clear();
  }
  co_await save_index();
}

asio::awaitable<uint64_t> FileMemoryStore::count() {
  auto guard = co_await index_lock_.read();
  co_return index_.size();
}

asio::awaitable<uint64_t> FileMemoryStore::prune(PrunePolicy policy) {
  const UtcTime now = UtcTime::now();
  const auto cutoff = now.plus_seconds(-static_cast<int64_t>(policy.max_age_days) * 86400);
  std::vector<std::string> old;
  if (cutoff) {
    auto guard = co_await index_lock_.read();
    for (const Slot& slot : index_)
      if (slot.entry.importance < policy.min_importance_to_keep && slot.entry.timestamp < *cutoff)
        old.push_back(slot.entry.id);
  }
  uint64_t removed = old.size();
  for (std::string& id : old) co_await remove(std::move(id));
  if (policy.max_items == 0) co_return removed;
  std::vector<std::string> surplus;
  {
    auto guard = co_await index_lock_.read();
    if (index_.size() > policy.max_items) {
      std::vector<const IndexEntry*> all;
      all.reserve(index_.size());
      for (const Slot& slot : index_) all.push_back(&slot.entry);
      rank(all, [&](const IndexEntry* e) { return by_relevance(*e, now); });
      for (size_t i = policy.max_items; i < all.size(); ++i) surplus.push_back(all[i]->id);
    }
  }
  removed += surplus.size();
  for (std::string& id : surplus) co_await remove(std::move(id));
  co_return removed;
}

}  // namespace uruz
