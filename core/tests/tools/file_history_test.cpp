/*
 * Checks how FileHistory numbers, lists and evicts the snapshots saved under a path, and for which
 * tool calls extract_file_path finds a path. Numbers start at 0 and count up separately for each
 * path, while the capacity given at construction is shared by all paths. Lists run oldest first,
 * so an eviction shows as a version gone from the front.
 */
#include "tools/file_history.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(FileHistory, VersionsCountUpPerPathAndListOldestFirst) {
  FileHistory history(500);
  EXPECT_EQ(history.save_snapshot("a.txt", "one", "write"), 0u);
  EXPECT_EQ(history.save_snapshot("b.txt", "", "write"), 0u);
  EXPECT_EQ(history.save_snapshot("a.txt", "three", "edit"), 1u);
  // Another spelling of the same file is another history.
  EXPECT_EQ(history.save_snapshot("./a.txt", "x", "patch"), 0u);

  auto a = history.list_versions("a.txt");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].version, 0u);
  EXPECT_EQ(a[0].size, 3u);
  EXPECT_EQ(a[0].tool_name, "write");
  EXPECT_EQ(a[1].version, 1u);
  EXPECT_EQ(a[1].size, 5u);
  EXPECT_EQ(a[1].tool_name, "edit");
  // Two saves can fall within one tick of the clock, so equal times are accepted.
  EXPECT_LE(a[0].timestamp, a[1].timestamp);
  EXPECT_TRUE(history.list_versions("never.txt").empty());
}

TEST(FileHistory, PastCapacityTheOldestSnapshotOverAllPathsGoes) {
  FileHistory history(500);
  history.save_snapshot("only-once.txt", "x", "write");
  // One snapshot of only-once.txt and 499 of busy.txt fill the 500 places exactly, so nothing is
  // evicted yet.
  for (int i = 0; i < 499; ++i) history.save_snapshot("busy.txt", std::to_string(i), "edit");
  EXPECT_EQ(history.list_versions("only-once.txt").size(), 1u);

  history.save_snapshot("busy.txt", "500th", "edit");  // the 501st snapshot
  EXPECT_TRUE(history.list_versions("only-once.txt").empty());
  auto busy = history.list_versions("busy.txt");
  ASSERT_EQ(busy.size(), 500u);
  EXPECT_EQ(busy.front().version, 0u);
  EXPECT_EQ(busy.back().version, 499u);

  // The oldest snapshot is now version 0 of busy.txt itself, so its list stays at 500 and begins
  // with version 1.
  history.save_snapshot("busy.txt", "next", "edit");
  busy = history.list_versions("busy.txt");
  EXPECT_EQ(busy.size(), 500u);
  EXPECT_EQ(busy.front().version, 1u);
}

TEST(FileHistory, VersionsStayUniqueAfterEviction) {
  FileHistory history(2);
  // With room for two, five saves get the numbers 0 to 4 and only 3 and 4 are still held.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(history.save_snapshot("f", "c", "edit"), uint64_t(i));
  auto held = history.list_versions("f");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].version, 3u);
  EXPECT_EQ(held[1].version, 4u);
  // A path that lost every snapshot keeps counting where it was.
  history.save_snapshot("g", "", "write");
  // The second save under "g" takes the last place held by "f". The next number for "f" is still
  // 5, so it cannot be worked out from the snapshots held.
  history.save_snapshot("g", "", "write");
  EXPECT_TRUE(history.list_versions("f").empty());
  EXPECT_EQ(history.save_snapshot("f", "c", "edit"), 5u);
}

// An empty string is a path like another and is returned as it is. Nullopt stands for a tool that
// does not change files, a missing key, a value that is no string, or arguments that are no
// object.
TEST(ExtractFilePath, OnlyForFileChangingToolsWithAStringPath) {
  struct Case {
    std::string tool;
    Json args;
    std::optional<std::string> want;
  };
  for (const auto& c : std::array<Case, 7>{{
           {"write", Json{{"file_path", "a.txt"}}, "a.txt"},
           {"edit", Json{{"file_path", "/abs/b"}}, "/abs/b"},
           {"patch", Json{{"file_path", ""}}, ""},
           {"read", Json{{"file_path", "a.txt"}}, std::nullopt},
           {"write", Json{{"file_path", 7}}, std::nullopt},
           {"write", Json{{"path", "a.txt"}}, std::nullopt},
           {"write", Json::array({"a.txt"}), std::nullopt},
       }}) {
    EXPECT_EQ(extract_file_path(c.tool, c.args), c.want) << c.tool << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace uruz
