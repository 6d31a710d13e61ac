/*
 * Applies unified diffs to files in a temporary workspace and checks the answer together with the
 * bytes left on disk. One table holds diffs that must apply, with the exact file content wanted
 * afterwards, line ends included. The other holds diffs that must be refused, after which the file
 * has to be as it was. Both go through the fixture, which runs the tool with the workspace as its
 * context.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/patch.hpp"

namespace uruz {
namespace {

using testing::read_file;
using testing::run_tool;

class PatchToolTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "ws"); }
  // The diff is passed as Json, not as a string, so that the failure table can hold a null in the
  // same field.
  ToolOutput patch(const std::string& file, Json diff) {
    return run_tool(tool_, Json{{"file_path", file}, {"diff", std::move(diff)}}, ToolContext(dir_ / "ws"));
  }
  std::string ws(const std::string& name) const { return (dir_ / "ws" / name).string(); }

  testing::TempDir dir_;
  PatchTool tool_;
};

TEST_F(PatchToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "patch");
  EXPECT_EQ(tool_.parameters(), Json::parse(R"({
    "type": "object", "additionalProperties": false, "required": ["file_path", "diff"],
    "examples": [{"file_path": "src/lib.rs", "diff": "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"}],
    "properties": {
      "file_path": {"type": "string", "description": "Required. Path to the file to patch. Always provide this exact field name: 'file_path'."},
      "diff": {"type": "string", "description": "Required. Unified diff content with @@ hunk headers."}}})"));
}

TEST_F(PatchToolTest, AppliesHunks) {
  struct Case {
    std::string name, before, diff, after;
    size_t hunks;
  };
  std::vector<Case> cases = {
      {"the schema example", "line1\nold_line\nline3\n", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3",
       "line1\nnew_line\nline3\n", 1},
      {"file headers are passed over", "a\nb\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\nc\n", 1},
      {"wrong start line, found below", "x\ny\nz\nold\nw\n", "@@ -2,1 +2,1 @@\n-old\n+new\n", "x\ny\nz\nnew\nw\n", 1},
      {"wrong start line, found above", "old\nx\ny\nz\n", "@@ -4,1 +4,1 @@\n-old\n+new\n", "new\nx\ny\nz\n", 1},
      {"indentation and trailing blanks ignored", "  if (x) {   \n    go();\n  }\n",
       "@@ -1,3 +1,3 @@\n if (x) {\n-go();\n+    stop();\n }\n", "  if (x) {   \n    stop();\n  }\n", 1},
      {"pure insertion between context", "line1\nline2\n", "@@ -1,2 +1,3 @@\n line1\n+new\n line2\n",
       "line1\nnew\nline2\n", 1},
      {"insertion past the end appends", "a\n", "@@ -10,0 +10,1 @@\n+z\n", "a\nz\n", 1},
      // Given top first, applied bottom first: the upper hunk's line numbers stay right.
      {"two hunks", "1\n2\n3\n4\n5\n6\n", "@@ -1,2 +1,3 @@\n 1\n+1.5\n 2\n@@ -5,2 +6,1 @@\n-5\n 6\n",
       "1\n1.5\n2\n3\n4\n6\n", 2},
      {"crlf file keeps crlf", "a\r\nb\r\nc\r\n", "@@ -2,1 +2,1 @@\n-b\n+B\n", "a\r\nB\r\nc\r\n", 1},
      {"no final newline kept", "a\nb", "@@ -2,1 +2,1 @@\n-b\n+c\n", "a\nc", 1},
      {"emptied file keeps its newline", "only\n", "@@ -1,1 +0,0 @@\n-only\n", "\n", 1},
      // Lines no hunk touches keep their bytes; an added line ends as the line it
      // follows in the hunk, or the one it comes before.
      {"mixed line ends kept", "a\r\nb\nc\nd\n", "@@ -4,1 +4,1 @@\n-d\n+D\n", "a\r\nb\nc\nD\n", 1},
      {"added line after a crlf line", "a\nb\r\nc\n", "@@ -2,2 +2,3 @@\n b\n+new\n c\n", "a\nb\r\nnew\r\nc\n", 1},
      {"added line before a crlf line", "a\nb\r\n", "@@ -1,1 +1,2 @@\n+new\n a\n", "new\na\nb\r\n", 1},
      {"pure insertion at the top", "a\r\nb\n", "@@ -0,0 +1,1 @@\n+top\n", "top\r\na\r\nb\n", 1},
      {"pure insertion after a crlf line", "a\nb\r\nc\n", "@@ -3,0 +3,1 @@\n+new\n", "a\nb\r\nnew\r\nc\n", 1},
      // "\ No newline at end of file" says the line before it has no line end.
      {"no line end on either side", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+B\n\\ No newline at end of file\n", "a\nB", 1},
      {"a line end added", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n", 1},
      {"a line end removed", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n", "a\nb", 1},
      {"context without a line end", "a\nb", "@@ -1,2 +1,3 @@\n+z\n a\n b\n\\ No newline at end of file\n", "z\na\nb",
       1},
      {"lines added after a last line without one", "a\nb",
       "@@ -1,2 +1,3 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n", "a\nb\nc\n", 1},
      {"a last line without one no longer last", "a\nb", "@@ -2,1 +2,2 @@\n b\n+c\n", "a\nb\nc", 1},
      // Only a backslash and a blank begin that marker: a context line written
      // without its blank may begin with a backslash of its own.
      {"a context line beginning with a backslash", "intro\n\\section{x}\nold\n",
       "@@ -1,3 +1,3 @@\n intro\n\\section{x}\n-old\n+new\n", "intro\n\\section{x}\nnew\n", 1},
      {"a context line of one backslash", "a\n\\\nb\n", "@@ -1,3 +1,3 @@\n a\n\\\n-b\n+B\n", "a\n\\\nB\n", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a file of its own, p0.txt, p1.txt and so on, so no case starts from what
    // another one left behind.
    std::string file = "p" + std::to_string(n++) + ".txt";
    dir_.write("ws/" + file, c.before);
    ToolOutput out = patch(file, c.diff);
    EXPECT_TRUE(out.success) << c.name << ": " << out.content;
    // The answer counts the hunks and names the file by its full path, not by the relative name
    // that was passed in.
    EXPECT_EQ(out.content, fmt::format("Applied {} hunk(s) to {}", c.hunks, ws(file))) << c.name;
    EXPECT_EQ(read_file(dir_ / "ws" / file), c.after) << c.name;
  }
}

// Covers errors in reading the diff, in finding its lines and in the arguments. The file must stay
// the same even where an earlier hunk of the same diff would have applied.
TEST_F(PatchToolTest, FailuresLeaveTheFileUntouched) {
  const std::string before = "one\ntwo\nthree\n";
  struct Case {
    std::string name;
    Json diff;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no hunks", "just text\n", "Failed to parse diff: No @@ hunk headers found in diff"},
      {"no closing marks", "@@ -1,2 +1,2\n-one\n", "Failed to parse diff: Invalid hunk header: @@ -1,2 +1,2"},
      {"empty range", "@@  @@\n-one\n", "Failed to parse diff: Invalid hunk header: @@  @@"},
      {"new range first", "@@ +1,2 -1,2 @@\n-one\n",
       "Failed to parse diff: Invalid old range in hunk header: @@ +1,2 -1,2 @@"},
      {"not a number", "@@ -x,2 +1,2 @@\n-one\n",
       "Failed to parse diff: Invalid old start line in hunk header: @@ -x,2 +1,2 @@"},
      {"bad second header", "@@ -1,1 +1,1 @@\n-one\n+ONE\n@@ -z @@\n",
       "Failed to parse diff: Invalid old start line in hunk header: @@ -z @@"},
      // The first hunk matches, the second nowhere: nothing is applied.
      {"mismatching hunk", "@@ -1,1 +1,1 @@\n-one\n+ONE\n@@ -3,2 +3,2 @@\n three\n-four\n+FOUR\n",
       "Failed to apply patch: Could not find the lines of the hunk near line 3: \"three\""},
      {"context must match too", "@@ -1,2 +1,2 @@\n zero\n-two\n+TWO\n",
       "Failed to apply patch: Could not find the lines of the hunk near line 1: \"zero\""},
      {"removed line beyond the end", "@@ -50,1 +50,0 @@\n-nothing\n",
       "Failed to apply patch: Could not find the lines of the hunk near line 50: \"nothing\""},
      {"diff missing", nullptr, "diff parameter is required"},
  };
  for (const auto& c : cases) {
    dir_.write("ws/f.txt", before);
    // A null stands for a call without the diff key. Going through patch() would send the key with
    // a null value, which is a different call.
    ToolOutput out = c.diff.is_null() ? run_tool(tool_, Json{{"file_path", "f.txt"}}, ToolContext(dir_ / "ws"))
                                      : patch("f.txt", c.diff);
    EXPECT_FALSE(out.success) << c.name;
    EXPECT_EQ(out.content, c.want) << c.name;
    // Compared after the failed call with the text written just before it, so a partly applied
    // diff would show up here.
    EXPECT_EQ(read_file(dir_ / "ws/f.txt"), before) << c.name;
  }
  // The hunk has just an added line, so it could be taken as the content of a new file. The call
  // fails on the path instead, and no file may appear.
  ToolOutput missing = patch("missing.txt", "@@ -1 +1 @@\n+x\n");
  EXPECT_EQ(missing.content, "Failed to resolve path: Failed to resolve path: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ws/missing.txt"));
}

}  // namespace
}  // namespace uruz
