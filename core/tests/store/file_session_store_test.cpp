// The file session store on a real directory: what it writes, what it reads back,
// what it reports, and what it leaves behind when a step fails.
#include "store/file_session_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "runtime/runtime.hpp"
#include "store/session_data.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The timestamps are fixed, so two records made with the same arguments serialize to the same
// text. The round-trip check depends on that.
SessionData record(const std::string& id, const std::string& text = "hello") {
  SessionData data;
  data.id = id;
  data.config.workspace = "/work";
  data.messages.push_back(Message::user(text));
  data.tool_names = {"read"};
  data.created_at = 1700000000;
  data.updated_at = 1700000001;
  return data;
}

// Creating the store also creates its directory, so the path need not exist yet. The create call
// is asynchronous and is run to its end here.
std::shared_ptr<FileSessionStore> open_store(const fs::path& dir) {
  return runtime::block_on(FileSessionStore::create(dir));
}

// The full text of the error `op` throws ("" when it succeeds).
std::string failure(const std::function<void()>& op) {
  // Catches only Error; an exception of another type leaves this function and fails the test by
  // itself.
  try {
    op();
  } catch (const Error& error) {
    return error.long_text();
  }
  return "";
}

// Sorted because a directory is iterated in no fixed order. Hidden files are included, so a
// leftover probe or temporary would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Masks off the file type and keeps the permission bits, so the result compares directly with 0600
// or 0700. If stat fails, the zeroed struct gives 0 and the failure is recorded.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileSessionStore, SavesLoadsListsAndDeletesInItsDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "sessions";
  auto store = open_store(dir);
  // Made private to the owner, parents included.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(store->backend_name(), "file");

  runtime::block_on(store->save(record("one", "first")));
  // The second save of an id replaces the first record, so the load below must return the text
  // "second".
  runtime::block_on(store->save(record("one", "second")));
  runtime::block_on(store->save(record("two")));
  // Neither a temporary file nor the probe stays behind.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"one.json", "two.json"}));
  EXPECT_EQ(mode_of(dir / "one.json"), 0600u);
  auto loaded = runtime::block_on(store->load("one"));
  ASSERT_TRUE(loaded);
  // Compared through their serialized text, which covers every field that is written to disk.
  EXPECT_EQ(session_data_to_text(*loaded), session_data_to_text(record("one", "second")));

  // Only "<stem>.json" counts, whatever else lies in the directory.
  tmp.write("a/b/sessions/x.JSON", "{}");
  tmp.write("a/b/sessions/one.json.17.42.tmp", "{}");
  tmp.write("a/b/sessions/.health_check", "ok");
  tmp.write("a/b/sessions/notes.txt", "");
  // Listing goes by name alone and does not check the file type, so this directory is reported as
  // the session "folder". A listed id is therefore no promise that load will succeed.
  fs::create_directory(dir / "folder.json");
  auto ids = runtime::block_on(store->list());
  // The order of the listed ids is not part of what is checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"folder", "one", "two"}));

  struct Probe {
    std::string id;
    bool exists;
  };
  for (const auto& [id, exists] : std::vector<Probe>{{"one", true}, {"two", true}, {"never", false}})
    EXPECT_EQ(runtime::block_on(store->exists(id)), exists) << id;
  EXPECT_FALSE(runtime::block_on(store->load("never")));

  // Deleting an id never saved succeeds; a deleted one is gone.
  runtime::block_on(store->remove("never"));
  runtime::block_on(store->remove("two"));
  EXPECT_FALSE(runtime::block_on(store->exists("two")));
  EXPECT_FALSE(runtime::block_on(store->load("two")));
  runtime::block_on(store->health_check());
  // The test itself put a file of this name there earlier, so its absence shows that the health
  // check removes the probe even when one was already lying there.
  EXPECT_FALSE(fs::exists(dir / ".health_check"));
}

TEST(FileSessionStore, ReportsWhatItCannotReadAndLeavesTheFileInPlace) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  const std::string path = (tmp / "s.json").string();
  struct Case {
    std::string name;
    std::function<void()> place;
    std::string want;
  };
  // The lambdas run later, in the loop, and refer to tmp by reference. The three link cases share
  // one message, even where the target is a valid record, so the store refuses a link and does not
  // follow it. In the last case the JSON is sound but holds the id "other", which must match the
  // id asked for.
  const std::vector<Case> cases = {
      {"invalid JSON", [&] { tmp.write("s.json", "{\"id\": "); }, "Failed to parse session file: " + path + ": "},
      {"bytes that are not UTF-8", [&] { tmp.write("s.json", "{\"id\": \"caf\xe9\"}"); },
       "Failed to read session file: " + path + ": stream did not contain valid UTF-8"},
      {"a link to itself", [&] { fs::create_symlink("s.json", tmp / "s.json"); },
       "Failed to read session file: " + path + ": Too many levels of symbolic links"},
      {"a directory", [&] { fs::create_directory(tmp / "s.json"); },
       "Failed to read session file: " + path + ": not a regular file: a directory"},
      {"a link out of the directory", [&] { fs::create_symlink("/etc/hostname", tmp / "s.json"); },
       "Failed to read session file: " + path + ": Too many levels of symbolic links"},
      {"a link to a record beside it",
       [&] {
         tmp.write("t.json", session_data_to_text(record("s")));
         fs::create_symlink("t.json", tmp / "s.json");
       },
       "Failed to read session file: " + path + ": Too many levels of symbolic links"},
      {"another session's file", [&] { tmp.write("s.json", session_data_to_text(record("other"))); },
       "Session file " + path + " holds session 'other'"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, whether file, link or directory. A link is removed
    // itself, without touching its target, and a missing path is no error.
    fs::remove_all(tmp / "s.json");
    c.place();
    const std::string got = failure([&] { runtime::block_on(store->load("s")); });
    // Only the start is compared, because the invalid JSON case goes on with the parser's own
    // wording.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // Reported, never taken for a missing record, and left as it was.
    EXPECT_TRUE(fs::symlink_status(tmp / "s.json").type() != fs::file_type::not_found) << c.name;
  }
  // A link loop cannot be deleted as absent either.
  fs::remove_all(tmp / "s.json");
  fs::create_directory(tmp / "s.json");
  // Removing an absent session succeeds, but something that is there and cannot be deleted as a
  // file must be reported.
  EXPECT_TRUE(failure([&] {
                runtime::block_on(store->remove("s"));
              }).starts_with("Failed to delete session file: " + path + ": "));
}

TEST(FileSessionStore, ADirectoryRemovedAfterConstructionFailsWritesAndFindsNothing) {
  TempDir tmp;
  auto store = open_store(tmp / "sessions");
  // This call removes only an empty directory and throws otherwise, so it also shows that opening
  // the store left nothing inside.
  fs::remove(tmp / "sessions");
  const std::string dir = (tmp / "sessions").string();
  EXPECT_EQ(failure([&] { runtime::block_on(store->health_check()); }),
            "Store directory not writable: " + dir + ": No such file or directory");
  // The temporary's name starts with the record's file name and goes on with a part that varies,
  // so the check stops at the dot.
  EXPECT_TRUE(failure([&] {
                runtime::block_on(store->save(record("s")));
              }).starts_with("Failed to create temp file: " + dir + "/s.json."));
  EXPECT_EQ(failure([&] { runtime::block_on(store->list()); }),
            "Failed to read session directory: " + dir + ": No such file or directory");
  // Nothing is made again behind the caller's back.
  EXPECT_FALSE(fs::exists(tmp / "sessions"));
  // A missing directory looks like a missing record to load, exists and remove, while list above
  // reports it and does not return an empty result.
  EXPECT_FALSE(runtime::block_on(store->load("s")));
  EXPECT_FALSE(runtime::block_on(store->exists("s")));
  runtime::block_on(store->remove("s"));
}

TEST(FileSessionStore, AFailedSaveKeepsTheOldFileAndRemovesItsTemporary) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // A directory that is not empty cannot be renamed over.
  tmp.write("s.json/inside", "kept");
  // The record is written to a temporary first and then renamed, so the failure comes at the last
  // step, when the temporary already exists. Finding s.json alone afterwards proves that it was
  // cleaned up.
  EXPECT_EQ(failure([&] { runtime::block_on(store->save(record("s"))); }),
            "Failed to rename session file: s: Is a directory");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"s.json"}));
  EXPECT_EQ(testing::read_file(tmp / "s.json" / "inside"), "kept");
}

}  // namespace
}  // namespace uruz
