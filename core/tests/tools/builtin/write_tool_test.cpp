/*
 * Runs the write tool in a temporary directory made anew for each test, with the workspace in its
 * subdirectory `ws`, so that files landing beside the workspace can be noticed. Calls go through
 * the fixture's `write`, and the tests compare the returned text and metadata with what is then on
 * disk. The result text names the resolved absolute path, while the metadata keeps the path as the
 * caller gave it.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/write.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;

class WriteToolTest : public ::testing::Test {
 protected:
  ToolOutput write(Json args) { return run_tool(tool_, std::move(args), ToolContext(dir_ / "ws")); }
  // The absolute form of a workspace path, as result texts show it.
  std::string ws(const std::string& name) const { return (dir_ / "ws" / name).string(); }
  // Creates the workspace alone. `dir_` itself lies outside it, which is where the escape cases
  // aim.
  void SetUp() override { fs::create_directories(dir_ / "ws"); }

  testing::TempDir dir_;
  WriteTool tool_;
};

TEST_F(WriteToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "write");
  EXPECT_EQ(tool_.description(),
            "Write content to a file. Creates the file and parent directories if they don't exist.");
  // Comparing parsed values keeps the literal's line breaks and indentation out of the comparison.
  EXPECT_EQ(tool_.parameters(), Json::parse(R"({
    "type": "object", "additionalProperties": false, "required": ["file_path", "content"],
    "examples": [{"file_path": "notes.txt", "content": "hello world"}],
    "properties": {
      "file_path": {"type": "string", "description": "Required. Path to the file to write. Always provide this exact field name: 'file_path'."},
      "content": {"type": "string", "description": "Required. Full content to write to the file. Always provide this exact field name: 'content'."}}})"));
}

TEST_F(WriteToolTest, ReportsSizeLinesAndMetadata) {
  struct Case {
    std::string file, content, summary;
  };
  // Size is counted in bytes, so the one emoji counts as 4. A final newline ends a line and does
  // not open another: "a\nb\n" and "a\nb" both have 2 lines, and empty content has 0. The
  // "deep/er" case needs two directories that don't exist yet.
  std::vector<Case> cases = {
      {"notes.txt", "hello world", "Wrote 11 bytes (1 lines) to " + ws("notes.txt")},
      {"empty.txt", "", "Wrote 0 bytes (0 lines) to " + ws("empty.txt")},
      {"two.txt", "a\nb\n", "Wrote 4 bytes (2 lines) to " + ws("two.txt")},
      {"two-open.txt", "a\nb", "Wrote 3 bytes (2 lines) to " + ws("two-open.txt")},
      {"emoji.txt", "\xF0\x9F\x98\x80", "Wrote 4 bytes (1 lines) to " + ws("emoji.txt")},
      {"deep/er/file.txt", "x", "Wrote 1 bytes (1 lines) to " + ws("deep/er/file.txt")},
  };
  for (const auto& c : cases) {
    ToolOutput out = write(Json{{"file_path", c.file}, {"content", c.content}});
    ASSERT_TRUE(out.success) << c.file << ": " << out.content;
    EXPECT_EQ(out.content, c.summary);
    // A file that did not exist gives no "before" entry at all, not an empty one.
    EXPECT_EQ(out.metadata, (Json{{"file_path", c.file}, {"after", c.content}})) << c.file;
    EXPECT_EQ(read_file(dir_ / "ws" / c.file), c.content);
  }
}

TEST_F(WriteToolTest, KeepsThePreviousTextAndTheFileMode) {
  dir_.write("ws/old.txt", "old text");
  ::chmod((dir_ / "ws/old.txt").c_str(), 0751);
  ToolOutput out = write(Json{{"file_path", "old.txt"}, {"content", "new"}});
  ASSERT_TRUE(out.success);
  // Replacing a text file also returns its former content as "before".
  EXPECT_EQ(out.metadata, (Json{{"file_path", "old.txt"}, {"after", "new"}, {"before", "old text"}}));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "ws/old.txt").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. 0751 includes execute bits, which
  // an ordinary newly created file doesn't get, so a replacement that failed to copy the mode
  // would show.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // These two bytes are not valid UTF-8, so the old content can't be given as text. "before" is
  // left out and the write goes ahead.
  dir_.write("ws/binary.bin", std::string("\xFF\xFE", 2));
  out = write(Json{{"file_path", "binary.bin"}, {"content", "text"}});
  ASSERT_TRUE(out.success);
  EXPECT_FALSE(out.metadata->contains("before"));
  // No temporary sibling is left behind.
  std::vector<std::string> names;
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(dir_ / "ws")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"binary.bin", "old.txt"}));
}

// The new text has to reach the link's target. A write that renamed a new file over `alias.txt`
// would leave `real.txt` unchanged and turn the link into a regular file, and the last two checks
// would notice.
TEST_F(WriteToolTest, FollowsALinkThatStaysInside) {
  dir_.write("ws/real.txt", "before");
  fs::create_symlink("real.txt", dir_ / "ws/alias.txt");
  ToolOutput out = write(Json{{"file_path", "alias.txt"}, {"content", "through the link"}});
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_EQ(read_file(dir_ / "ws/real.txt"), "through the link");
  EXPECT_TRUE(fs::is_symlink(dir_ / "ws/alias.txt"));
}

TEST_F(WriteToolTest, Failures) {
  fs::create_directories(dir_ / "ws/adir");
  std::string outside = (dir_ / "elsewhere/new/file.txt").string();
  struct Case {
    Json args;
    std::string want;
  };
  // `file_path` is checked before `content`, so an empty object reports the path. Content of the
  // wrong type is reported like missing content. In the last case "new/.." leads back to `ws` and
  // the second ".." leaves it, aiming at `escape.txt` in `dir_`. Refused paths are quoted as
  // given.
  std::vector<Case> cases = {
      {Json::object(), "file_path parameter is required"},
      {Json{{"content", "x"}}, "file_path parameter is required"},
      {Json{{"file_path", "a.txt"}, {"content", 5}}, "content parameter is required"},
      {Json{{"file_path", "adir"}, {"content", "x"}}, "Failed to write file " + ws("adir") + ": Is a directory"},
      {Json{{"file_path", outside}, {"content", "x"}}, "Failed to resolve path: Path escapes workspace: " + outside},
      {Json{{"file_path", "new/../../escape.txt"}, {"content", "x"}},
       "Failed to resolve path: Path escapes workspace: new/../../escape.txt"},
  };
  for (const auto& c : cases) {
    ToolOutput out = write(c.args);
    EXPECT_FALSE(out.success) << c.args.dump();
    EXPECT_EQ(out.content, c.want) << c.args.dump();
    EXPECT_FALSE(out.metadata);
  }
  // Nothing was created on the way to a refused target.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // "new" is the first part of the refused path, so its absence shows that the path was judged
  // before parent directories were made.
  EXPECT_FALSE(fs::exists(dir_ / "ws/new"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
}

// An absolute path is judged by where it leads, not refused for its form, and the metadata returns
// it unshortened.
TEST_F(WriteToolTest, AbsolutePathInsideIsAccepted) {
  ToolOutput out = write(Json{{"file_path", ws("abs.txt")}, {"content", "x"}});
  EXPECT_TRUE(out.success) << out.content;
  EXPECT_EQ(out.metadata->at("file_path"), ws("abs.txt"));
}

}  // namespace
}  // namespace uruz
