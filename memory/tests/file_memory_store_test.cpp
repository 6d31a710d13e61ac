/*
 * Exercises the file store against real temporary directories, checking both what its operations
 * return and what they leave on disk. Most tests build items with fixed ids and ages, run each
 * coroutine to its end on the calling thread, then read the index and item files directly.
 * Concurrency is tested by spawning many operations on the runtime before waiting for them. Two
 * stores opened on one directory must see each other's changes through the files, since they share
 * no object.
 */
#include "memory_store/file_memory_store.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using Ids = std::vector<std::string>;

// An exception thrown while opening comes out of this call, which the tests of failed opens rely
// on.
std::shared_ptr<FileMemoryStore> open_store(const fs::path& dir) {
  return runtime::block_on(FileMemoryStore::create(dir));
}

// Starts from MemoryItem::create for the lower-case text, then overwrites its random id and
// current time so that results can be predicted. The importance passes through the clamp.
MemoryItem item(std::string id, std::string content, float importance, UtcTime when,
                std::vector<std::string> tags = {}) {
  MemoryItem out = MemoryItem::create(std::move(content)).with_importance(importance);
  out.id = std::move(id);
  out.timestamp = when;
  out.tags = std::move(tags);
  return out;
}

// One "now" for a whole test, so equal ages are equal.
UtcTime days_ago(int64_t days) {
  static const UtcTime now = UtcTime::now();
  // plus_seconds gives an optional; the few days used here stay well inside its range. days_ago(2)
  // is `now` minus 172800 seconds.
  return *now.plus_seconds(-days * 86400);
}

// Keeps the order of the items, so a comparison checks ranking as well as membership.
Ids ids(const std::vector<MemoryItem>& items) {
  Ids out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file-type bits, which lets directories and files be compared with plain
  // permission values.
  return st.st_mode & 0777;
}

// Gives the failure as text, or "no error" when the call returns, so a test can check for a
// failure without fixing its wording. The Error handler comes first so that long_text() is used
// for it instead of what().
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.long_text();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(FileMemoryStore, FirstStoreWritesOneFileAndTheIndex) {
  TempDir tmp;
  const fs::path dir = tmp / "mem" / "deep";
  auto store = open_store(dir);
  EXPECT_TRUE(fs::is_directory(dir / "items"));
  // Opening makes the directories only; the index file appears with the first change.
  EXPECT_FALSE(fs::exists(dir / "index.json"));
  EXPECT_EQ(runtime::block_on(store->count()), 0u);

  // Mixed case shows that the index holds lower-case text, and the fraction .250 that milliseconds
  // survive formatting.
  MemoryItem one = item("item-1", "Fixed IT", 0.8f, parse_rfc3339("2025-01-30T08:15:00.250Z"), {"success"});
  runtime::block_on(store->store(one));
  EXPECT_EQ(read_file(dir / "index.json"),
            R"([{"id":"item-1","content_lower":"fixed it","tags":["success"],"importance":0.8,)"
            R"("timestamp":"2025-01-30T08:15:00.250Z","memory_type":"episodic"}])");
  EXPECT_EQ(read_file(dir / "items" / "item-1.json"), memory_item_to_text(one));
  Ids names;
  for (const auto& e : fs::directory_iterator(dir / "items")) names.push_back(e.path().filename().string());
  // An exact listing also shows that the temporary sibling was renamed and not left behind.
  EXPECT_EQ(names, Ids{"item-1.json"});
  // They hold the prompts and results of sessions: private to the user.
  EXPECT_EQ(mode_of(tmp / "mem"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "items"), 0700u);
  EXPECT_EQ(mode_of(dir / "index.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "items" / "item-1.json"), 0600u);

  // Stored again under the same id: one entry, in place, with the new content.
  runtime::block_on(store->store(item("item-0", "zero", 0.5f, UtcTime::now())));
  runtime::block_on(store->store(item("item-1", "second", 0.5f, UtcTime::now())));
  EXPECT_EQ(runtime::block_on(store->count()), 2u);
  // Position 0 tells replacing from removing and appending: the latter would leave "zero" first.
  EXPECT_EQ(index_from_text(read_file(dir / "index.json"))[0].content_lower, "second");
  EXPECT_EQ(runtime::block_on(store->retrieve("item-1"))->content, "second");
  EXPECT_FALSE(runtime::block_on(store->retrieve("never")));
}

TEST(FileMemoryStore, SafeIds) {
  struct Case {
    std::string_view in, want;
  };
  // Separators are replaced before dots: "../x" becomes ".._x", then "__x". In "..." the first two
  // dots become "_" and the third stays, giving "_."; "a....b" holds two pairs and gives "a__b".
  for (auto [in, want] : std::array<Case, 6>{
           {{"a/b", "a_b"}, {"../x", "__x"}, {"..\\x", "__x"}, {"...", "_."}, {"a.b", "a.b"}, {"a....b", "a__b"}}}) {
    EXPECT_EQ(FileMemoryStore::safe_id(in), want) << in;
    // A returned item carries the safe id, so passing that id back must lead to the same file.
    EXPECT_EQ(FileMemoryStore::safe_id(want), want) << want;
  }
  TempDir tmp;
  auto store = open_store(tmp.path());
  runtime::block_on(store->store(item("a/b", "x", 0.5f, UtcTime::now())));
  EXPECT_TRUE(fs::exists(tmp / "items" / "a_b.json"));
  EXPECT_EQ(runtime::block_on(store->retrieve("a/b"))->id, "a_b");
  EXPECT_EQ(runtime::block_on(store->retrieve("a_b"))->id, "a_b");
  // Removing by the id as given drops the file and the entry of its safe form.
  runtime::block_on(store->remove("a/b"));
  EXPECT_FALSE(fs::exists(tmp / "items" / "a_b.json"));
  EXPECT_EQ(runtime::block_on(store->count()), 0u);
  EXPECT_EQ(read_file(tmp / "index.json"), "[]");
  // An id never stored: no error, the index is written.
  fs::remove(tmp / "index.json");
  // The removal finds nothing to drop but still writes the index, so the file deleted above comes
  // back.
  runtime::block_on(store->remove("never"));
  EXPECT_EQ(read_file(tmp / "index.json"), "[]");
}

// Five items: ties in relevance and time, upper and lower case, one word apart by
// two spaces, non-ASCII text, tags in two cases.
class FixtureStore : public ::testing::Test {
 protected:
  // With the default weights the scores are about c 0.91, a 0.64, b and d 0.63, e 0.41. b and d
  // have equal importance and the same timestamp, so only their order in the index separates them.
  void SetUp() override {
    store = open_store(tmp.path());
    for (auto& i : {item("a", "Run the Build script", 0.5f, days_ago(1), {"success"}),
                    item("b", "run  the build", 0.5f, days_ago(2), {"Success"}),
                    item("c", "Deploy to prod", 0.9f, days_ago(2), {"deploy", "success"}),
                    item("d", "build cache cleared", 0.5f, days_ago(2)),
                    item("e", "ÄRGER mit build", 0.2f, days_ago(3), {"failure"})})
      runtime::block_on(store->store(i));
  }
  // Declared before `store` so that it is destroyed after it: the store is released while its
  // directory still exists.
  TempDir tmp;
  std::shared_ptr<FileMemoryStore> store;
};

TEST_F(FixtureStore, Queries) {
  using Query = std::function<asio::awaitable<std::vector<MemoryItem>>(FileMemoryStore&)>;
  struct Case {
    const char* name;
    // A coroutine function taking the store, so one table can hold calls to different operations.
    Query query;
    Ids want;
  };
  // "run the build" misses b because of its two spaces. With a limit of 2, get_recent takes a,
  // then b, the first stored of the three items two days old. A threshold of 0.5 admits a, b and
  // d, which equal it, and leaves out e at 0.2.
  const std::vector<Case> cases = {
      {"query lower-cased, ties in index order", [](auto& s) { return s.search("BUILD", 10); }, {"a", "b", "d", "e"}},
      {"one contiguous piece", [](auto& s) { return s.search("run the build", 10); }, {"a"}},
      {"empty query: the most relevant", [](auto& s) { return s.search("", 3); }, {"c", "a", "b"}},
      {"non-ASCII lower case", [](auto& s) { return s.search("ärger", 10); }, {"e"}},
      {"limit 0", [](auto& s) { return s.search("", 0); }, {}},
      {"tags", [](auto& s) { return s.search_by_tags({"success"}, 10); }, {"c", "a"}},
      {"tags are case-sensitive", [](auto& s) { return s.search_by_tags({"Success"}, 10); }, {"b"}},
      {"no tags", [](auto& s) { return s.search_by_tags({}, 10); }, {}},
      {"recent, newest first", [](auto& s) { return s.get_recent(2); }, {"a", "b"}},
      {"important at or above the threshold", [](auto& s) { return s.get_important(0.5f, 10); }, {"c", "a", "b", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(runtime::block_on(c.query(*store))), c.want) << c.name;

  // An item whose file went: still counted, missing from the results.
  fs::remove(tmp / "items" / "d.json");
  EXPECT_EQ(runtime::block_on(store->count()), 5u);
  EXPECT_EQ(ids(runtime::block_on(store->search("build", 10))), (Ids{"a", "b", "e"}));
  // At most `limit` files are read: one that is gone, or damaged, leaves its place
  // empty instead of letting the next entry in.
  EXPECT_EQ(ids(runtime::block_on(store->search("build", 3))), (Ids{"a", "b"}));
  tmp.write("items/a.json", "{\"id\": ");
  EXPECT_EQ(ids(runtime::block_on(store->search("build", 2))), (Ids{"b"}));
  // The item file has no lower-case text, so retrieve must have computed it, including "Ä" to "ä".
  auto loaded = runtime::block_on(store->retrieve("e"));
  EXPECT_EQ(loaded->content_lower, "ärger mit build");
}

TEST_F(FixtureStore, ClearRemovesItemFilesOnly) {
  tmp.write("items/x.json.tmp", "{");
  tmp.write("items/notes.txt", "n");
  tmp.write("items/.json", "n");
  runtime::block_on(store->clear());
  Ids names;
  for (const auto& e : fs::directory_iterator(tmp / "items")) names.push_back(e.path().filename().string());
  // Directory iteration has no set order. The name ".json" is among the survivors: std::filesystem
  // treats a leading dot as part of the stem, so it has no extension.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Ids{".json", "notes.txt", "x.json.tmp"}));
  EXPECT_EQ(runtime::block_on(store->count()), 0u);
  EXPECT_EQ(read_file(tmp / "index.json"), "[]");
}

TEST(FileMemoryStore, PruneTable) {
  struct Case {
    const char* name;
    std::vector<MemoryItem> items;
    PrunePolicy policy;
    uint64_t removed;
    Ids left;
  };
  // Changes the item limit alone; the defaults of 90 days and 0.5 still apply, but these items are
  // too new for the age step.
  PrunePolicy by_count;
  by_count.max_items = 2;
  PrunePolicy no_count;
  PrunePolicy endless;
  // 4294967295 days is more than 11 million years, so subtracting it from the present leaves the
  // range of representable times.
  endless.max_age_days = std::numeric_limits<uint32_t>::max();
  // In the first case "old-low" goes because 91 days exceeds 90 and 0.4 is below 0.5. "old-kept"
  // stays because 0.5 is not below the bound, and "young" because its age fails the test, whatever
  // its importance. In the second, three items against a limit of 2 cost the least relevant one,
  // "low", and the others keep their stored order.
  const std::vector<Case> cases = {
      {"old and unimportant",
       {item("old-low", "x", 0.4f, days_ago(91)), item("old-kept", "x", 0.5f, days_ago(91)),
        item("young", "x", 0.0f, days_ago(89))},
       {},
       1,
       {"old-kept", "young"}},
      {"over the item limit",
       {item("low", "x", 0.2f, UtcTime::now()), item("high", "x", 0.9f, UtcTime::now()),
        item("mid", "x", 0.5f, UtcTime::now())},
       by_count,
       1,
       {"high", "mid"}},
      {"no limit",
       {item("p", "x", 0.2f, UtcTime::now()), item("q", "x", 0.9f, UtcTime::now())},
       no_count,
       0,
       {"p", "q"}},
      // The cutoff lies before any time there can be: nothing is old enough.
      {"unrepresentable cutoff",
       {item("ancient", "x", 0.0f, parse_rfc3339("0001-01-01T00:00:00Z"))},
       endless,
       0,
       {"ancient"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto store = open_store(tmp.path());
    for (const auto& i : c.items) runtime::block_on(store->store(i));
    EXPECT_EQ(runtime::block_on(store->prune(c.policy)), c.removed);
    Ids left;
    // Reads the file rather than asking the store, so the pruned index must have reached the disk.
    for (const auto& e : index_from_text(read_file(tmp / "index.json"))) left.push_back(e.id);
    EXPECT_EQ(left, c.left);
  }
}

TEST(FileMemoryStore, AnIndexThatDoesNotParseIsRebuiltFromTheItems) {
  for (const std::string damage : {"", "[{\"id\":\"a\",\"content_lo", "not json"}) {
    SCOPED_TRACE(damage);
    TempDir tmp;
    {
      // Closed again at the end of this block, before the damage is done, so the store opened
      // later has to discover it from the files.
      auto first = open_store(tmp.path());
      runtime::block_on(first->store(item("a", "alpha", 0.5f, days_ago(3))));
      runtime::block_on(first->store(item("b", "beta", 0.5f, days_ago(2))));
      runtime::block_on(first->store(item("c", "gamma", 0.5f, days_ago(1))));
    }
    // Stands for a write that was cut off. The rebuild must pass over it, or the count below would
    // not be 3.
    tmp.write("items/x.json.1-1.tmp", "{");
    tmp.write("index.json", damage);
    // Must exist before the store is opened, as the warning is logged during the opening.
    log::LogCapture logs;
    auto store = open_store(tmp.path());
    EXPECT_TRUE(logs.contains(log::Level::Warn, "moved aside")) << damage;
    EXPECT_EQ(runtime::block_on(store->count()), 3u);
    // "alpha", "beta" and "gamma" each contain an "a", and their importance is equal, so age alone
    // ranks them, newest first.
    EXPECT_EQ(ids(runtime::block_on(store->search("a", 10))), (Ids{"c", "b", "a"}));
    // Oldest first, as they were stored; on disk at once.
    Ids on_disk;
    for (const auto& e : index_from_text(read_file(tmp / "index.json"))) on_disk.push_back(e.id);
    EXPECT_EQ(on_disk, (Ids{"a", "b", "c"}));
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("index.json.corrupt-")) {
        ++aside;
        // The damaged bytes are kept unchanged under the new name, and exactly one such file is
        // made per opening.
        EXPECT_EQ(read_file(e.path()), damage);
      }
    }
    EXPECT_EQ(aside, 1u);
  }
}

// Separates a missing file, which is a normal state, from one that exists but cannot be read,
// which must surface as an error and not as an empty store or result.
TEST(FileMemoryStore, OnlyAMissingFileIsAbsent) {
  TempDir tmp;
  // Bytes that are not UTF-8, and a directory in the index's place, fail the open.
  tmp.write("a/index.json", "[\xff]");
  EXPECT_NE(error_text([&] {
              open_store(tmp / "a");
            }).find("Failed to read memory index: " + (tmp / "a" / "index.json").string()),
            std::string::npos);
  fs::create_directories(tmp / "b" / "index.json");
  EXPECT_NE(error_text([&] { open_store(tmp / "b"); }).find("Failed to read memory index"), std::string::npos);
  // A plain file where the store directory should be, so `c/items` cannot be created below it.
  tmp.write("c", "a file");
  EXPECT_NE(error_text([&] {
              open_store(tmp / "c");
            }).find("Failed to create memory directory: " + (tmp / "c" / "items").string()),
            std::string::npos);

  auto store = open_store(tmp / "d");
  runtime::block_on(store->store(item("ok", "x", 0.5f, UtcTime::now())));
  // A directory where an item file belongs is an error, for reading and removing.
  fs::create_directories(tmp / "d" / "items" / "dir.json");
  // For an absent file retrieve gives an empty optional; a directory under that name must throw
  // instead.
  EXPECT_NE(error_text([&] { runtime::block_on(store->retrieve("dir")); }), "no error");
  EXPECT_NE(error_text([&] { runtime::block_on(store->remove("dir")); }), "no error");
  tmp.write("d/items/bad.json", "{\"id\":");
  EXPECT_NE(error_text([&] { runtime::block_on(store->retrieve("bad")); }), "no error");
  // Only "ok" went through the store. The directory and the bad file were placed by hand and have
  // no index entry, and the failed calls changed nothing in the index.
  EXPECT_EQ(runtime::block_on(store->count()), 1u);
}

TEST(FileMemoryStore, ConcurrentStoresLeaveTheNewestIndexOnDisk) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  std::vector<std::future<void>> pending;
  for (int i = 0; i < 50; ++i) {
    auto task = store->store(item(fmt::format("id-{}", i), fmt::format("item {}", i), 0.5f, UtcTime::now()));
    // Starts the coroutine on the runtime and returns at once, so many store calls can overlap
    // before the first wait.
    pending.push_back(asio::co_spawn(runtime::Runtime::get().task_executor(), std::move(task), asio::use_future));
  }
  // get() rethrows what a task threw, so a failed store fails the test here.
  for (auto& p : pending) p.get();
  const std::string after = read_file(tmp / "index.json");
  EXPECT_EQ(index_from_text(after).size(), 50u);
  // A rewrite from the memory index changes nothing.
  runtime::block_on(store->remove("never"));
  // Equal bytes show that the entries in memory and those appended to the file agree in content
  // and in order, whichever task came first.
  EXPECT_EQ(read_file(tmp / "index.json"), after);
  // No temporary file was left behind, and a store opened afresh sees all 50.
  for (const auto& e : fs::directory_iterator(tmp / "items")) EXPECT_TRUE(e.path().extension() == ".json") << e.path();
  EXPECT_EQ(runtime::block_on(open_store(tmp.path())->count()), 50u);
}

// The ids of the index file and the stems of the item files, each sorted.
std::pair<Ids, Ids> on_disk(const fs::path& dir) {
  Ids indexed, files;
  for (const auto& e : index_from_text(read_file(dir / "index.json"))) indexed.push_back(e.id);
  // stem() strips one extension, so a leftover "x.json.tmp" would show up as "x.json" and break
  // the comparison with the index.
  for (const auto& e : fs::directory_iterator(dir / "items")) files.push_back(e.path().stem().string());
  std::sort(indexed.begin(), indexed.end());
  std::sort(files.begin(), files.end());
  return {indexed, files};
}

TEST(FileMemoryStore, StoresOnOneDirectoryShareItsItems) {
  TempDir tmp;
  auto first = open_store(tmp.path());
  auto second = open_store(tmp.path());
  runtime::block_on(first->store(item("x", "one build", 0.5f, days_ago(3))));
  runtime::block_on(second->store(item("y", "two build", 0.5f, days_ago(2))));
  // `first` has not yet seen "y". It must take that entry in before adding "z", or the index would
  // lose track of an item whose file exists.
  runtime::block_on(first->store(item("z", "three build", 0.5f, days_ago(1))));
  // Neither store wrote the three items alone, so a full count depends on reading the other's
  // changes.
  for (auto* store : {&first, &second}) {
    EXPECT_EQ(runtime::block_on((*store)->count()), 3u);
    EXPECT_EQ(ids(runtime::block_on((*store)->search("build", 10))), (Ids{"z", "y", "x"}));
  }
  EXPECT_EQ(on_disk(tmp.path()), std::pair(Ids{"x", "y", "z"}, Ids{"x", "y", "z"}));

  // Rewrites by one store (an id stored again, a removal) reach the other as well.
  runtime::block_on(second->store(item("x", "one again", 0.5f, days_ago(3))));
  runtime::block_on(second->remove("y"));
  runtime::block_on(first->store(item("w", "four", 0.5f, days_ago(0))));
  // `first` took in two rewrites before adding "w": the new text of "x" and the loss of "y".
  EXPECT_EQ(ids(runtime::block_on(first->get_recent(10))), (Ids{"w", "z", "x"}));
  EXPECT_EQ(runtime::block_on(first->retrieve("x"))->content, "one again");
  EXPECT_EQ(ids(runtime::block_on(first->search("again", 10))), Ids{"x"});
  Ids order;
  for (const auto& e : index_from_text(read_file(tmp / "index.json"))) order.push_back(e.id);
  // "x" keeps its first place although stored again, "y" is gone, and "w" is appended.
  EXPECT_EQ(order, (Ids{"x", "z", "w"}));
  runtime::block_on(first->clear());
  // `second` must drop the entries it holds in memory; if it kept them, storing "v" next could
  // bring cleared items back into the index.
  EXPECT_EQ(runtime::block_on(second->count()), 0u);
  runtime::block_on(second->store(item("v", "five", 0.5f, days_ago(0))));
  EXPECT_EQ(on_disk(tmp.path()), std::pair(Ids{"v"}, Ids{"v"}));
  EXPECT_EQ(runtime::block_on(first->count()), 1u);
}

TEST(FileMemoryStore, ConcurrentStoresThroughTwoStoresLoseNothing) {
  TempDir tmp;
  std::array<std::shared_ptr<FileMemoryStore>, 2> stores{open_store(tmp.path()), open_store(tmp.path())};
  std::vector<std::future<void>> pending;
  for (int i = 0; i < 60; ++i) {
    // Even numbers go through one store and odd ones through the other, 30 each. An append
    // overwrites the closing bracket of the index, so two of them working from the same file end
    // would destroy one entry; the directory lock has to keep them apart.
    auto task = stores[i % 2]->store(item(fmt::format("id-{}", i), fmt::format("item {}", i), 0.5f, UtcTime::now()));
    pending.push_back(asio::co_spawn(runtime::Runtime::get().task_executor(), std::move(task), asio::use_future));
  }
  for (auto& p : pending) p.get();
  for (const auto& store : stores) EXPECT_EQ(runtime::block_on(store->count()), 60u);
  auto [indexed, files] = on_disk(tmp.path());
  EXPECT_EQ(indexed.size(), 60u);
  // Equal lists mean that each entry has its item file and each file its entry.
  EXPECT_EQ(indexed, files);
}

TEST(FileMemoryStore, ANewIdIsAppendedToTheIndexFileInPlace) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  runtime::block_on(store->store(item("a", "alpha", 0.5f, days_ago(1))));
  // The inode number tells the two ways of writing apart: an append keeps the file, while a
  // rewrite renames a new one over it.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((tmp / "index.json").c_str(), &st), 0);
    return st.st_ino;
  };
  // Taken after the first store, since there is no index file before it.
  const ino_t first = inode();
  runtime::block_on(store->store(item("b", "beta", 0.5f, days_ago(1))));
  runtime::block_on(store->store(item("c", "gamma", 0.5f, days_ago(1))));
  EXPECT_EQ(inode(), first);
  const std::string appended = read_file(tmp / "index.json");
  EXPECT_EQ(index_from_text(appended).size(), 3u);
  // The same bytes as a rewrite of the whole index gives.
  runtime::block_on(store->remove("never"));
  // The temporary sibling exists beside the old index until the rename, so the two cannot share an
  // inode number.
  EXPECT_NE(inode(), first);
  EXPECT_EQ(read_file(tmp / "index.json"), appended);
}

TEST(FileMemoryStore, AnAppendCutShortByAStoreThatDiedIsRebuiltFromTheItems) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  runtime::block_on(store->store(item("a", "alpha", 0.5f, days_ago(2))));
  runtime::block_on(store->store(item("b", "beta", 0.5f, days_ago(1))));
  // Another store wrote the item "c" and the first bytes of its entry, over the
  // closing bracket, then ended.
  tmp.write("items/c.json", memory_item_to_text(item("c", "gamma", 0.5f, days_ago(0))));
  {
    // Opening with `in` as well keeps the existing contents; an output stream alone would truncate
    // the file.
    std::ofstream out(tmp / "index.json", std::ios::binary | std::ios::in);
    // One byte before the end is the closing bracket, the place where an append starts writing.
    out.seekp(-1, std::ios::end);
    out << R"(,{"id":"c","content_lo)";
  }
  log::LogCapture logs;
  // The store stays open throughout, so this query itself has to notice the changed index and
  // rebuild it. "c" is counted although this store did not write it, because its item file was
  // complete.
  EXPECT_EQ(runtime::block_on(store->count()), 3u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "moved aside"));
  EXPECT_EQ(ids(runtime::block_on(store->get_recent(10))), (Ids{"c", "b", "a"}));
  // The rebuilt index has been written back, not just held in memory.
  EXPECT_EQ(on_disk(tmp.path()), std::pair(Ids{"a", "b", "c"}, Ids{"a", "b", "c"}));
}

}  // namespace
}  // namespace uruz
