#include "memory_store/file_memory_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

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
constexpr const char* kIndex = "index.json";
constexpr const char* kLockFile = "index.json.lock";

std::string errno_text(int code) { return std::strerror(code); }

// Counts the temporary files of this process, so no two writes share a name.
std::atomic<uint64_t> temp_counter{0};

// What index.json was when a store last read or wrote it: the same file unchanged
// has the same identity, size and modification time.
struct IndexFile {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;

  bool operator==(const IndexFile&) const = default;
  bool same_file(const IndexFile& other) const { return device == other.device && inode == other.inode; }
};

IndexFile index_file_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// The index file as it is now; nothing when there is none.
std::optional<IndexFile> look_at_index(int dir_fd) {
  struct stat st {};
  if (::fstatat(dir_fd, kIndex, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return index_file_of(st);
}

// The regular file `name` of `dir_fd` open for reading, checked on its descriptor;
// nothing when it does not exist. Throws Error with the system's text otherwise.
std::optional<FileDescriptor> open_regular(int dir_fd, const std::string& name, struct stat& st) {
  FileDescriptor fd(open_entry(dir_fd, name, O_RDONLY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(errno_text(errno));
  }
  if (::fstat(fd.get(), &st) != 0) throw Error(errno_text(errno));
  if (S_ISDIR(st.st_mode)) throw Error(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("not a regular file: {}", file_kind_text(st.st_mode)));
  return fd;
}

std::string read_utf8(int fd) {
  std::string text = read_descriptor(fd);
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

// The open regular file `name` of `dir_fd` read whole as UTF-8; nullopt when it
// does not exist. Throws Error with the system's text otherwise.
std::optional<std::string> read_entry(int dir_fd, const std::string& name) {
  struct stat st {};
  auto fd = open_regular(dir_fd, name, st);
  if (!fd) return std::nullopt;
  return read_utf8(fd->get());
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

template <class Texts>
std::string index_text(const Texts& entries) {
  size_t size = 2;
  for (const auto& e : entries) size += std::string_view(e).size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += e;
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
  if (::renameat(dir_fd, kIndex, dir_fd, aside.c_str()) != 0)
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

// Holds the lock file's exclusive lock: no other store on the directory, in this
// process or another, changes or reads the files meanwhile.
class DirectoryLock {
 public:
  explicit DirectoryLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw Error(errno_text(errno)).context("Failed to lock memory directory");
  }
  ~DirectoryLock() { ::flock(fd_, LOCK_UN); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

// One index entry and its compact JSON, so a rewrite of the index only joins texts.
struct Slot {
  IndexEntry entry;
  std::string text;
};

Slot slot_of(IndexEntry entry) {
  std::string text = index_entry_to_text(entry);
  return {std::move(entry), std::move(text)};
}

}  // namespace

struct FileMemoryStore::State {
  fs::path index_path;
  FileDescriptor dir;
  FileDescriptor items;
  FileDescriptor lock;
  // One job of the files at a time: a job whose waiter was cancelled may still run
  // when the next one starts.
  std::mutex jobs;
  // Guards `index` and `file`. Jobs change them only while holding `jobs` and
  // read them then without it; nobody holds it over file work.
  std::shared_mutex mutex;
  std::vector<Slot> index;
  std::optional<IndexFile> file;  // none: there was no index file

  // A temporary name no other write of any process uses.
  std::string temp_name(std::string_view target) {
    return fmt::format("{}.{}-{}.tmp", target, ::getpid(), temp_counter.fetch_add(1, std::memory_order_relaxed));
  }

  // The index as JSON, with the entry at `replace` (when given) swapped for `with`
  // and `add` (when given) at the end.
  std::string index_text_with(std::optional<size_t> replace, const Slot* with, const Slot* add) const {
    std::vector<std::string_view> texts;
    texts.reserve(index.size() + 1);
    for (size_t i = 0; i < index.size(); ++i) texts.push_back(replace == i ? with->text : index[i].text);
    if (add) texts.push_back(add->text);
    return index_text(texts);
  }

  // Replaces index.json by `text`; what the file now is.
  IndexFile rewrite_index(const std::string& text) {
    write_and_rename(dir.get(), temp_name(kIndex), kIndex, text, "Failed to write memory index temp file",
                     "Failed to rename memory index");
    auto now = look_at_index(dir.get());
    if (!now) throw Error(errno_text(errno)).context("Failed to rename memory index");
    return *now;
  }

  // Appends `slot` to index.json in place: its last byte, the array's closing
  // bracket, becomes the entry and a new bracket. Nothing when the file is not
  // the one this store wrote or read last, so the caller rewrites it instead.
  std::optional<IndexFile> append_to_index(const Slot& slot) {
    if (!file || file->size < 2) return std::nullopt;
    FileDescriptor fd(open_entry(dir.get(), kIndex, O_RDWR | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || index_file_of(st) != *file) return std::nullopt;
    const off_t at = file->size - 1;
    char last = 0;
    if (::pread(fd.get(), &last, 1, at) != 1 || last != ']') return std::nullopt;
    std::string tail = (index.empty() ? "" : ",") + slot.text + "]";
    size_t done = 0;
    while (done < tail.size()) {
      ssize_t n = ::pwrite(fd.get(), tail.data() + done, tail.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int code = n < 0 ? errno : EIO;
        // Put the array back as it was, so readers keep finding every entry.
        if (::pwrite(fd.get(), "]", 1, at) == 1) (void)::ftruncate(fd.get(), file->size);
        throw Error(errno_text(code)).context("Failed to append to memory index");
      }
      done += static_cast<size_t>(n);
    }
    if (::fstat(fd.get(), &st) != 0) throw Error(errno_text(errno)).context("Failed to append to memory index");
    return index_file_of(st);
  }

  // The entries another store appended since this one last looked: the bytes from
  // where its closing bracket stood. Nothing when they do not read as entries.
  std::optional<std::vector<IndexEntry>> read_appended(const IndexFile& now) {
    FileDescriptor fd(open_entry(dir.get(), kIndex, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || index_file_of(st) != now) return std::nullopt;
    const off_t from = file->size - 1;
    std::string tail(static_cast<size_t>(now.size - from), '\0');
    size_t done = 0;
    while (done < tail.size()) {
      ssize_t n = ::pread(fd.get(), tail.data() + done, tail.size() - done, from + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<size_t>(n);
    }
    if (tail.front() == ',') tail.front() = '[';
    else tail.insert(tail.begin(), '[');
    if (!utf8::is_valid(tail)) return std::nullopt;
    try {
      return index_from_text(tail);
    } catch (const JsonReadError&) {
      return std::nullopt;
    }
  }

  // The whole index as the file holds it (rebuilt from the items when it does not
  // parse), and what the file then is; nothing when there is no index file.
  std::optional<std::pair<std::vector<Slot>, IndexFile>> read_index() {
    struct stat st {};
    std::optional<FileDescriptor> fd;
    std::string text;
    try {
      fd = open_regular(dir.get(), kIndex, st);
      if (fd) text = read_utf8(fd->get());
    } catch (const std::exception& e) {
      throw Error::from(e).context(fmt::format("Failed to read memory index: {}", index_path.string()));
    }
    if (!fd) return std::nullopt;
    std::vector<IndexEntry> entries;
    std::vector<Slot> slots;
    try {
      entries = index_from_text(text);
    } catch (const JsonReadError& parse_error) {
      entries = rebuild_index(dir.get(), items.get(), index_path, parse_error.what());
      slots.reserve(entries.size());
      for (auto& entry : entries) slots.push_back(slot_of(std::move(entry)));
      std::vector<std::string_view> texts;
      for (const Slot& s : slots) texts.push_back(s.text);
      IndexFile written = rewrite_index(index_text(texts));
      return std::pair{std::move(slots), written};
    }
    slots.reserve(entries.size());
    for (auto& entry : entries) slots.push_back(slot_of(std::move(entry)));
    return std::pair{std::move(slots), index_file_of(st)};
  }

  // Takes in what other stores wrote since this one last read or wrote the index:
  // entries they appended, or the whole file when they rewrote it. An index file
  // that went away leaves the index as it is (the next change writes it again).
  // Called with `jobs` and the directory lock held.
  void catch_up() {
    auto now = look_at_index(dir.get());
    if (!now || now == file) return;
    if (file && now->same_file(*file) && file->size >= 2 && now->size > file->size) {
      if (auto added = read_appended(*now)) {
        std::unique_lock guard(mutex);
        for (auto& entry : *added) {
          auto it = std::find_if(index.begin(), index.end(), [&](const Slot& s) { return s.entry.id == entry.id; });
          if (it != index.end()) *it = slot_of(std::move(entry));
          else index.push_back(slot_of(std::move(entry)));
        }
        file = *now;
        return;
      }
    }
    auto read = read_index();
    if (!read) return;
    std::unique_lock guard(mutex);
    index = std::move(read->first);
    file = read->second;
  }
};

FileMemoryStore::FileMemoryStore(const fs::path& dir, std::shared_ptr<State> state)
    : items_dir_(dir / "items"), index_path_(dir / kIndex), state_(std::move(state)) {}

FileMemoryStore::~FileMemoryStore() = default;

asio::awaitable<std::shared_ptr<FileMemoryStore>> FileMemoryStore::create(fs::path dir) {
  auto open = [dir]() -> std::shared_ptr<State> {
    const fs::path items_dir = dir / "items";
    auto state = std::make_shared<State>();
    state->index_path = dir / kIndex;
    try {
      try {
        make_directories(items_dir, kDirMode);
      } catch (const FileError& e) {
        throw Error(e.what());
      }
      // The directory the host named, links and all: opening it is the job.
      state->dir = FileDescriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!state->dir) throw Error(errno_text(errno));
      state->items = FileDescriptor(open_entry(state->dir.get(), "items", O_RDONLY | O_DIRECTORY));
      if (!state->items) throw Error(errno_text(errno));
    } catch (const Error& e) {
      throw e.context(fmt::format("Failed to create memory directory: {}", items_dir.string()));
    }
    state->lock = FileDescriptor(open_entry(state->dir.get(), kLockFile, O_RDWR | O_CREAT | O_NONBLOCK, kFileMode));
    if (!state->lock)
      throw Error(errno_text(errno))
          .context(fmt::format("Failed to open memory lock file: {}", (dir / kLockFile).string()));
    DirectoryLock locked(state->lock.get());
    if (auto read = state->read_index()) {
      state->index = std::move(read->first);
      state->file = read->second;
    }
    return state;
  };
  std::shared_ptr<State> state = co_await runtime::spawn_blocking(std::move(open));
  co_return std::shared_ptr<FileMemoryStore>(new FileMemoryStore(dir, std::move(state)));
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

template <class Work>
asio::awaitable<void> FileMemoryStore::change(Work work) {
  // Tasks queue here rather than blocking threads of the pool on `jobs`.
  auto serial = co_await changes_.lock();
  auto job = [state = state_, work = std::move(work)]() mutable {
    std::lock_guard one_at_a_time(state->jobs);
    DirectoryLock locked(state->lock.get());
    state->catch_up();
    work(*state);
  };
  co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<void> FileMemoryStore::catch_up() {
  // A status test on the calling thread: the common case, nothing changed, costs
  // no job.
  auto now = look_at_index(state_->dir.get());
  {
    std::shared_lock guard(state_->mutex);
    if (!now || now == state_->file) co_return;
  }
  auto nothing_more = [](State&) {};
  co_await change(nothing_more);
}

asio::awaitable<void> FileMemoryStore::store(MemoryItem item) {
  item.id = safe_id(item.id);
  std::string item_text = memory_item_to_text(item);
  Slot slot = slot_of(IndexEntry::from_item(item));
  auto work = [item_text = std::move(item_text), slot = std::move(slot)](State& s) mutable {
    const std::string& id = slot.entry.id;
    const std::string target = id + ".json";
    write_and_rename(s.items.get(), s.temp_name(target), target, item_text,
                     fmt::format("Failed to write memory item: {}", id),
                     fmt::format("Failed to rename memory item: {}", id));
    auto it = std::find_if(s.index.begin(), s.index.end(), [&](const Slot& e) { return e.entry.id == id; });
    if (it != s.index.end()) {
      const size_t at = static_cast<size_t>(it - s.index.begin());
      IndexFile written = s.rewrite_index(s.index_text_with(at, &slot, nullptr));
      std::unique_lock guard(s.mutex);
      s.index[at] = std::move(slot);
      s.file = written;
      return;
    }
    std::optional<IndexFile> written = s.append_to_index(slot);
    if (!written) written = s.rewrite_index(s.index_text_with(std::nullopt, nullptr, &slot));
    std::unique_lock guard(s.mutex);
    s.index.push_back(std::move(slot));
    s.file = *written;
  };
  co_await change(std::move(work));
}

asio::awaitable<std::optional<MemoryItem>> FileMemoryStore::retrieve(std::string id) {
  auto load = [state = state_, name = safe_id(id) + ".json"]() -> std::optional<MemoryItem> {
    auto text = read_entry(state->items.get(), name);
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
  co_await catch_up();
  std::vector<std::string> ids;  // the first `limit` chosen entries, best first
  {
    std::shared_lock guard(state_->mutex);
    std::vector<const IndexEntry*> chosen;
    for (const Slot& slot : state_->index)
      if (select(slot.entry)) chosen.push_back(&slot.entry);
    const UtcTime now = UtcTime::now();
    rank(chosen, [&](const IndexEntry* e) { return key(*e, now); });
    for (size_t i = 0; i < chosen.size() && i < limit; ++i) ids.push_back(chosen[i]->id);
  }
  std::vector<MemoryItem> items;
  items.reserve(ids.size());
  for (const std::string& id : ids) {
    // An item file that is gone or cannot be read (damaged, replaced by something
    // else) is passed over, and the result is that much shorter.
    std::optional<MemoryItem> item;
    try {
      item = co_await retrieve(id);
    } catch (const std::exception& error) {
      log::warn("Memory item {} skipped: {}", id, error.what());
      continue;
    }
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
  auto work = [safe = safe_id(id)](State& s) {
    const std::string name = safe + ".json";
    if (::unlinkat(s.items.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw Error(errno_text(errno));
    std::vector<std::string_view> kept;
    for (const Slot& slot : s.index)
      if (slot.entry.id != safe) kept.push_back(slot.text);
    IndexFile written = s.rewrite_index(index_text(kept));
    std::unique_lock guard(s.mutex);
    std::erase_if(s.index, [&](const Slot& slot) { return slot.entry.id == safe; });
    s.file = written;
  };
  co_await change(std::move(work));
}

asio::awaitable<void> FileMemoryStore::clear() {
  auto work = [](State& s) {
    for (const std::string& name : list_names(s.items.get()))
      if (is_item_file(name)) ::unlinkat(s.items.get(), name.c_str(), 0);
    IndexFile written = s.rewrite_index("[]");
    std::unique_lock guard(s.mutex);
    s.index.clear();
    s.file = written;
  };
  co_await change(std::move(work));
}

asio::awaitable<uint64_t> FileMemoryStore::count() {
  co_await catch_up();
  std::shared_lock guard(state_->mutex);
  co_return state_->index.size();
}

asio::awaitable<uint64_t> FileMemoryStore::prune(PrunePolicy policy) {
  const UtcTime now = UtcTime::now();
  const auto cutoff = now.plus_seconds(-static_cast<int64_t>(policy.max_age_days) * 86400);
  co_await catch_up();
  std::vector<std::string> old;
  if (cutoff) {
    std::shared_lock guard(state_->mutex);
    for (const Slot& slot : state_->index)
      if (slot.entry.importance < policy.min_importance_to_keep && slot.entry.timestamp < *cutoff)
        old.push_back(slot.entry.id);
  }
  uint64_t removed = old.size();
  for (std::string& id : old) co_await remove(std::move(id));
  if (policy.max_items == 0) co_return removed;
  std::vector<std::string> surplus;
  {
    std::shared_lock guard(state_->mutex);
    if (state_->index.size() > policy.max_items) {
      std::vector<const IndexEntry*> all;
      all.reserve(state_->index.size());
      for (const Slot& slot : state_->index) all.push_back(&slot.entry);
      rank(all, [&](const IndexEntry* e) { return by_relevance(*e, now); });
      for (size_t i = policy.max_items; i < all.size(); ++i) surplus.push_back(all[i]->id);
    }
  }
  removed += surplus.size();
  for (std::string& id : surplus) co_await remove(std::move(id));
  co_return removed;
}

}  // namespace uruz
