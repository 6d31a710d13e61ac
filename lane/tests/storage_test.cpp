/*
 * Exercises LocalStorage against real files: what it writes to commands.json and
 * dead_letters.json, what it reads back, and what it does when files are damaged, cleared, linked
 * elsewhere or unwritable. The fixture gives each test its own temporary root, and the tests plant
 * files with put, open a store, then compare its answers with the raw text from file or with a
 * second store opened on the same directory. The last test starts this same binary as a child that
 * rewrites the commands file endlessly, which works because a static initializer takes over before
 * the test runner starts.
 */
#include "lane/storage.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "lane/error.hpp"
#include "process/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::lane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using runtime::block_on;

// Name of the environment variable that carries the storage directory from the killing test to its
// child.
constexpr const char* kChildDirectory = "URUZ_LANE_REWRITING_CHILD";

// This test binary started again with kChildDirectory set is the child that
// rewrites "commands.json" until it is killed; it never reaches the tests.
[[maybe_unused]] const bool kIsRewritingChild = [] {
  const char* directory = std::getenv(kChildDirectory);
  // In an ordinary run the variable is unset, so the initializer returns at once and the tests
  // proceed.
  if (!directory) return false;
  auto storage = block_on(LocalStorage::create(directory));
  // Big enough that a kill often lands in the middle of a write.
  const std::string filler(size_t{64} * 1024, 'x');
  for (uint64_t n = 0;; ++n) {
    // The remainder keeps to eight ids, c0 to c7: n = 8 comes back to c0, while the payload's "n"
    // goes on counting.
    StoredCommand command{"c" + std::to_string(n % 8),
                          "bash",
                          "query",
                          Json{{"filler", filler}, {"n", n}},
                          0,
                          UtcTime::now(),
                          std::nullopt};
    block_on(storage->save_command(std::move(command)));
  }
}();

// 2024-05-01T12:00:00Z
constexpr UtcTime kNoon{1714564800, 0};

// The sum is taken in nanoseconds and then cast to the system clock's own tick, so a clock coarser
// than nanoseconds would drop the 1 ns case used below. seconds(5) gives 12:00:05.
UtcTime after_noon(nanoseconds past) {
  return UtcTime::from(system_clock::time_point(duration_cast<system_clock::duration>(seconds(kNoon.seconds) + past)));
}

class LaneStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/uruz-lane-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    // Two levels that do not exist yet, so that opening a store has to make nested directories.
    dir_ = root_ / "a" / "b";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Called again while an earlier store is still alive, it shows what reached the files rather
  // than what that store holds in memory.
  std::shared_ptr<LocalStorage> open() { return block_on(LocalStorage::create(dir_)); }
  // A missing file reads as an empty string, so a comparison fails instead of throwing.
  std::string file(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Makes the directory first because tests call this before any store exists. The temporary
  // stream closes at the end of its statement, so the text is in the file before a store opens it.
  void put(const char* name, std::string_view text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path root_, dir_;
};

StoredCommand command(std::string id, UtcTime at = kNoon) {
  return {std::move(id), "bash", "query", Json::object(), 0, at, std::nullopt};
}

// Compares whole files, which fixes the key order, the two-space indent, the explicit null for an
// absent last attempt and the lack of a final newline.
TEST_F(LaneStorage, WritesBothFilesPrettyPrintedWithEveryKey) {
  auto storage = open();
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "commands.json"));  // nothing before the first save
  StoredCommand c{"c1", "bash", "query", Json{{"cmd", "ls"}}, 2, kNoon, after_noon(seconds(5))};
  block_on(storage->save_command(c));
  block_on(storage->save_command(command("c2")));
  block_on(storage->save_dead_letter({"c0", "read", "control", "Lane not found: x", 4, kNoon}));
  EXPECT_EQ(file("commands.json"), R"([
  {
    "id": "c1",
    "command_type": "bash",
    "lane_id": "query",
    "payload": {
      "cmd": "ls"
    },
    "retry_count": 2,
    "created_at": "2024-05-01T12:00:00Z",
    "last_attempt_at": "2024-05-01T12:00:05Z"
  },
  {
    "id": "c2",
    "command_type": "bash",
    "lane_id": "query",
    "payload": {},
    "retry_count": 0,
    "created_at": "2024-05-01T12:00:00Z",
    "last_attempt_at": null
  }
])");
  EXPECT_EQ(file("dead_letters.json"), R"([
  {
    "command_id": "c0",
    "command_type": "read",
    "lane_id": "control",
    "error": "Lane not found: x",
    "attempts": 4,
    "failed_at": "2024-05-01T12:00:00Z"
  }
])");
}

// The fraction grows in groups of three digits: none, then 250 ms as .250, 7 µs as .000007 and 1
// ns as .000000001.
TEST_F(LaneStorage, TimestampsCarryOnlyTheFractionDigitsTheyNeed) {
  struct Case {
    nanoseconds past;
    std::string_view want;
  };
  for (auto [past, want] : std::array<Case, 4>{{
           {nanoseconds(0), "\"2024-05-01T12:00:00Z\""},
           {milliseconds(250), "\"2024-05-01T12:00:00.250Z\""},
           {microseconds(7), "\"2024-05-01T12:00:00.000007Z\""},
           {nanoseconds(1), "\"2024-05-01T12:00:00.000000001Z\""},
       }}) {
    auto storage = open();
    // The four rounds share one directory, so each starts by dropping the previous round's files.
    block_on(storage->clear_all());
    block_on(storage->save_command(command("c", after_noon(past))));
    EXPECT_NE(file("commands.json").find(std::string("\"created_at\": ") + std::string(want)), std::string::npos)
        << want;
    // And it reads back to the same instant.
    EXPECT_EQ(block_on(open()->load_commands()).at(0).created_at, after_noon(past));
  }
}

TEST_F(LaneStorage, LoadsWhatAnEarlierRunLeftAndKeepsItInEveryRewrite) {
  // Covers the accepted input forms: an object with an unknown key and no "last_attempt_at", an
  // element given as an array of values in field order, and an id that occurs twice.
  put("commands.json", R"([
    {"id": "old", "command_type": "bash", "lane_id": "query", "payload": {"a": 1}, "retry_count": 1,
     "created_at": "2024-05-01T14:00:00+02:00", "unknown": true},
    ["dup", "read", "query", null, 0, "2024-05-01T12:00:00Z", null],
    {"id": "dup", "command_type": "write", "lane_id": "query", "payload": null, "retry_count": 3,
     "created_at": "2024-05-01T12:00:00.5Z", "last_attempt_at": null}
  ])");
  put("dead_letters.json", R"([{"command_id": "d", "command_type": "t", "lane_id": "l", "error": "e",
                               "attempts": 2, "failed_at": "2024-05-01T12:00:00Z"}])");
  auto storage = open();
  auto loaded = block_on(storage->load_commands());
  ASSERT_EQ(loaded.size(), 2u);
  // "old" comes first in the file but second here: the order matches the ids, not the file.
  EXPECT_EQ(loaded[0].id, "dup");
  EXPECT_EQ(loaded[0].command_type, "write");  // the later element wins
  // 14:00 at +02:00 is 12:00 UTC, hence kNoon, and the absent last attempt loads as nullopt.
  EXPECT_EQ(loaded[1], (StoredCommand{"old", "bash", "query", Json{{"a", 1}}, 1, kNoon, std::nullopt}));
  EXPECT_EQ(block_on(storage->load_dead_letters()).size(), 1u);

  // Removing an id that is not there is no error and must leave both loaded commands in place.
  block_on(storage->remove_command("unknown id"));
  block_on(storage->save_command(command("new")));
  auto reopened = block_on(open()->load_commands());
  ASSERT_EQ(reopened.size(), 3u);
  // Sorted by id the three are "dup", "new", "old", so the command saved last sits in the middle.
  EXPECT_EQ(reopened[2].id, "old");
}

TEST_F(LaneStorage, ADamagedFileLeavesItsCollectionEmpty) {
  struct Case {
    std::string_view commands;
    std::string_view letters;
  };
  // Each row damages both files in its own way. Some are valid JSON of the wrong shape, such as
  // "{}" where a list belongs; others do not parse at all. Opening must not throw for either kind.
  for (
      auto [commands, letters] : std::array<Case, 4>{{
          // No "retry_count".
          {R"([{"id": "a", "command_type": "t", "lane_id": "l", "payload": {}, "created_at": "2024-05-01T12:00:00Z"}])",
           "[{}]"},
          // A key given twice; a bad timestamp.
          {R"([{"id": "a", "id": "b", "command_type": "t", "lane_id": "l", "payload": {}, "retry_count": 0,
                "created_at": "2024-05-01T12:00:00Z"}])",
           R"([{"command_id": "d", "command_type": "t", "lane_id": "l", "error": "e", "attempts": 2,
                 "failed_at": "yesterday"}])"},
          {"[", "not json"},
          {"\xff\xfe[]", "{}"},
      }}) {
    put("commands.json", commands);
    put("dead_letters.json", letters);
    auto storage = open();
    EXPECT_TRUE(block_on(storage->load_commands()).empty()) << commands;
    EXPECT_TRUE(block_on(storage->load_dead_letters()).empty()) << letters;
  }
  // The next save writes the memory's state over the damaged file.
  auto storage = open();
  block_on(storage->save_command(command("fresh")));
  EXPECT_EQ(block_on(open()->load_commands()).size(), 1u);
}

TEST_F(LaneStorage, ClearingEmptiesMemoryAndFiles) {
  auto storage = open();
  block_on(storage->save_command(command("c")));
  block_on(storage->save_dead_letter({"c", "t", "l", "e", 1, kNoon}));
  block_on(storage->clear_dead_letters());
  // Clearing only the dead letters leaves a file with an empty list, whereas clear_all below
  // deletes both files.
  EXPECT_EQ(file("dead_letters.json"), "[]");
  EXPECT_TRUE(block_on(storage->load_dead_letters()).empty());
  block_on(storage->clear_all());
  EXPECT_FALSE(fs::exists(dir_ / "commands.json"));
  EXPECT_FALSE(fs::exists(dir_ / "dead_letters.json"));
  EXPECT_TRUE(block_on(storage->load_commands()).empty());
  block_on(storage->clear_all());  // nothing left to delete: still fine
}

TEST_F(LaneStorage, FailuresNameWhatCouldNotBeDone) {
  // A regular file where a directory is needed makes creation fail even for root, which a
  // permission bit would not.
  put("plain", "a file");
  try {
    block_on(LocalStorage::create(dir_ / "plain" / "sub"));
    ADD_FAILURE() << "a directory under a file was made";
  } catch (const LaneError& error) {
    EXPECT_STREQ(error.what(), "Failed to create storage directory: Not a directory");
  }
  auto storage = open();
  // The store is already open, so the failure comes from the save and not from create.
  fs::remove_all(dir_);
  try {
    block_on(storage->save_command(command("c")));
    ADD_FAILURE() << "saved into a directory that is gone";
  } catch (const LaneError& error) {
    EXPECT_STREQ(error.what(), "Failed to write commands file: No such file or directory");
  }
  // An exception from save_command therefore does not mean that the store forgot the command.
  EXPECT_EQ(block_on(storage->load_commands()).size(), 1u);  // memory keeps the change
  EXPECT_FALSE(fs::exists(dir_));                            // and the directory is not made again
}

TEST_F(LaneStorage, ALinkInPlaceOfAFileIsNotFollowed) {
  fs::create_directories(dir_);
  // The content is a valid list, so an empty result below comes from refusing the link and not
  // from a parse failure.
  put("outside.json", R"([{"id": "x", "command_type": "t", "lane_id": "l", "payload": {}, "retry_count": 0,
                          "created_at": "2024-05-01T12:00:00Z"}])");
  // put writes only inside dir_, so the file is made there and then moved out.
  fs::rename(dir_ / "outside.json", root_ / "outside.json");
  fs::create_symlink(root_ / "outside.json", dir_ / "commands.json");
  auto storage = open();
  EXPECT_TRUE(block_on(storage->load_commands()).empty());
  block_on(storage->save_command(command("c")));
  // The link was replaced, its target left alone.
  EXPECT_FALSE(fs::is_symlink(dir_ / "commands.json"));
  EXPECT_NE(file("commands.json").find("\"c\""), std::string::npos);
  std::ifstream target(root_ / "outside.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(target), {}).find("\"x\""), std::string::npos);
}

TEST_F(LaneStorage, AWriterKilledMidRewriteLeavesAFileThatParses) {
  fs::create_directories(dir_);
  auto env = std::make_shared<EnvMap>();
  (*env)[kChildDirectory] = dir_.string();
  // Resolves to the path of the running binary, so the child runs the same static initializer.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The rounds share one directory: from the second on, the file already exists and the child
  // starts from what the killed one left.
  for (int round = 0; round < 8; ++round) {
    auto child = ChildProcess::spawn(runtime::Runtime::get().executor(), {self.string(), {}, {}, env});
    // Let it rewrite a while, a different while each round.
    while (!fs::exists(dir_ / "commands.json")) std::this_thread::sleep_for(milliseconds(5));
    // Waits 40 ms in round 0, 77 ms in round 1 and 299 ms in round 7, to spread the kills over
    // different points of a write.
    std::this_thread::sleep_for(milliseconds(40 + 37 * round));
    child->kill_group();
    // Reading starts only after the child has ended, so it cannot change the file meanwhile.
    block_on(child->wait());
    const std::string text = file("commands.json");
    std::vector<StoredCommand> commands;
    // Parsed directly because a store turns a damaged file into an empty collection, which would
    // hide the parse error.
    ASSERT_NO_THROW(commands = json::read_list(parse_json(text), stored_command_from_json)) << "round " << round;
    EXPECT_FALSE(commands.empty());
    EXPECT_FALSE(block_on(open()->load_commands()).empty());
  }
}

}  // namespace
}  // namespace uruz::lane
