/*
 * Runs the directory listing tool on a temporary workspace and compares its whole output text, for
 * good listings and for failures. The fixture makes the workspace folder, and each test fills it
 * before calling the tool through the shared runner. The size formatter is tested by itself, and
 * the listing test also uses it to build the sizes it expects.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/ls.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::run_tool;

class LsToolTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "ws"); }
  ToolOutput ls(Json args) { return run_tool(tool_, std::move(args), ToolContext(dir_ / "ws")); }

  testing::TempDir dir_;
  LsTool tool_;
};

TEST_F(LsToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "ls");
  EXPECT_EQ(tool_.description(), "List contents of a directory with file types and sizes.");
  EXPECT_EQ(tool_.parameters(), Json::parse(R"({
    "type": "object", "additionalProperties": false, "required": [],
    "examples": [{}, {"path": "src"}],
    "properties": {"path": {"type": "string", "description": "Optional. Directory path to list. Default: workspace root."}}})"));
}

// Names sort without regard to case inside each group: src comes before Zeta, though in byte order
// "Z" is smaller than "s". The hidden file is listed and counted too.
TEST_F(LsToolTest, GoldenListingDirectoriesFirstCaseIgnored) {
  fs::create_directories(dir_ / "ws/src");
  fs::create_directories(dir_ / "ws/Zeta");
  dir_.write("ws/a.txt", std::string(12, 'a'));
  dir_.write("ws/B.md", std::string(2048, 'b'));
  dir_.write("ws/.hidden", "");
  // The link points to a directory but is listed as a link, in its place by name after B.md, not
  // among the directories.
  fs::create_directory_symlink(dir_ / "ws/src", dir_ / "ws/c-link");
  ToolOutput out = ls(Json::object());
  ASSERT_TRUE(out.success) << out.content;
  // Directory and link sizes depend on the file system: the one value taken from it.
  auto own_size = [&](const char* name) {
    // lstat measures the link itself; stat would follow it and give the size of src.
    struct stat st;
    ::lstat((dir_ / "ws" / name).c_str(), &st);
    return size_text(static_cast<uint64_t>(st.st_size));
  };
  EXPECT_EQ(out.content, "Directory: " + (dir_ / "ws").string() + "/.\n\n" +
                             fmt::format("dir    {:>8}  src/\n", own_size("src")) +
                             fmt::format("dir    {:>8}  Zeta/\n", own_size("Zeta")) +
                             "file         0B  .hidden\n"
                             "file        12B  a.txt\n"
                             "file      2.0KB  B.md\n" +
                             fmt::format("link   {:>8}  c-link\n", own_size("c-link")) + "\n6 entries\n");
}

TEST_F(LsToolTest, EmptyAndFailingDirectories) {
  fs::create_directories(dir_ / "ws/empty");
  dir_.write("ws/file.txt", "x");
  std::string ws = (dir_ / "ws").string();
  struct Case {
    Json args;
    bool success;
    std::string want;
  };
  std::vector<Case> cases = {
      {Json{{"path", "empty"}}, true, "Directory: " + ws + "/empty\n\n(empty directory)\n"},
      {Json{{"path", "file.txt"}}, false, "Not a directory: " + ws + "/file.txt"},
      {Json{{"path", "nope"}}, false, "Directory not found: " + ws + "/nope"},
  };
  for (const auto& c : cases) {
    ToolOutput out = ls(c.args);
    EXPECT_EQ(out.success, c.success) << c.args.dump();
    EXPECT_EQ(out.content, c.want) << c.args.dump();
  }
  // A path of another type counts as absent.
  EXPECT_EQ(ls(Json{{"path", 7}}).content.substr(0, 11 + ws.size() + 2), "Directory: " + ws + "/.");
}

// The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB,
// and 1023.999 rounds to "1024.0KB". GB is the largest unit, so 5 * 2^40 bytes come out as
// 5120.0GB.
TEST(LsSizeText, ChoosesTheUnitByTheByteCount) {
  struct Case {
    uint64_t bytes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0B"},
                                         {1023, "1023B"},
                                         {1024, "1.0KB"},
                                         {1536, "1.5KB"},
                                         {1048575, "1024.0KB"},
                                         {1048576, "1.0MB"},
                                         {1073741824, "1.0GB"},
                                         {5ull << 40, "5120.0GB"}}) {
    EXPECT_EQ(size_text(c.bytes), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace uruz
