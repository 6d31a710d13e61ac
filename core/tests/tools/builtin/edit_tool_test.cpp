/*
 * Checks the edit tool's schema, its replacements and its failure messages against real files in a
 * temporary workspace. Replacements are driven by a table: each case writes a file, runs one edit
 * on it, then compares the message and the file's content afterwards. Refused edits go through the
 * same comparison, which shows that they leave the file as it was. A second table covers bad
 * arguments and files that cannot be read.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/edit.hpp"

namespace uruz {
namespace {

using testing::read_file;
using testing::run_tool;

class EditToolTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "ws"); }
  ToolOutput edit(Json args) { return run_tool(tool_, std::move(args), ToolContext(dir_ / "ws")); }
  // The tool's messages name the resolved path, so expected texts are built with this one, while
  // the calls themselves pass names relative to ws.
  std::string ws(const std::string& name) const { return (dir_ / "ws" / name).string(); }

  testing::TempDir dir_;
  EditTool tool_;
};

TEST_F(EditToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "edit");
  // Both sides are compared as parsed JSON: the layout of the literal does not matter, but the
  // wording of each description and the order inside arrays do.
  EXPECT_EQ(tool_.parameters(), Json::parse(R"({
    "type": "object", "additionalProperties": false, "required": ["file_path", "old_string", "new_string"],
    "examples": [{"file_path": "src/lib.rs", "old_string": "old_value", "new_string": "new_value"},
                 {"file_path": "src/lib.rs", "old_string": "foo", "new_string": "bar", "replace_all": true}],
    "properties": {
      "file_path": {"type": "string", "description": "Required. Path to the file to edit. Always provide this exact field name: 'file_path'."},
      "old_string": {"type": "string", "description": "Required. The exact string to replace. It must be unique unless replace_all=true."},
      "new_string": {"type": "string", "description": "Required. The replacement string."},
      "replace_all": {"type": "boolean", "description": "Optional. Replace all occurrences. Default: false."}}})"));
}

TEST_F(EditToolTest, CountsAndReplacements) {
  struct Case {
    std::string name, before;
    Json args;  // file_path is added
    bool success;
    std::string message;  // "{}" stands for the resolved path
    // For a refused edit this equals the text before it.
    std::string after;
  };
  // Matches are counted from left to right without overlap, so "aa" occurs twice in "aaaa". An
  // empty old_string matches at every character boundary, both ends included: four times in "abc",
  // once in an empty file, and three times in "a\xC3\xA9", whose last two bytes are one character
  // and are not parted. A replace_all given as the text "true" does not count as set, so two
  // matches are refused.
  std::vector<Case> cases = {
      {"one", "a = old_value;\n", Json{{"old_string", "old_value"}, {"new_string", "new_value"}}, true,
       "Replaced 1 occurrence(s) in {}", "a = new_value;\n"},
      {"three refused", "x x x", Json{{"old_string", "x"}, {"new_string", "y"}}, false,
       "old_string found 3 times in {}. Use replace_all=true to replace all occurrences, or provide a more specific "
       "string.",
       "x x x"},
      {"three all", "x x x", Json{{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}}, true,
       "Replaced 3 occurrence(s) in {}", "y y y"},
      {"all, single", "x", Json{{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}}, true,
       "Replaced 1 occurrence(s) in {}", "y"},
      {"replace_all as text", "x x", Json{{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}}, false,
       "old_string found 2 times in {}. Use replace_all=true to replace all occurrences, or provide a more specific "
       "string.",
       "x x"},
      {"no overlap", "aaaa", Json{{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}}, true,
       "Replaced 2 occurrence(s) in {}", "bb"},
      {"case and blanks matter", "Value \n", Json{{"old_string", "value\n"}, {"new_string", "v"}}, false,
       "old_string not found in {}", "Value \n"},
      {"line ends matter", "a\r\nb\r\n", Json{{"old_string", "a\nb"}, {"new_string", "c"}}, false,
       "old_string not found in {}", "a\r\nb\r\n"},
      {"same text", "keep", Json{{"old_string", "keep"}, {"new_string", "keep"}}, true,
       "Replaced 1 occurrence(s) in {}", "keep"},
      {"empty needle", "abc", Json{{"old_string", ""}, {"new_string", "-"}}, false,
       "old_string found 4 times in {}. Use replace_all=true to replace all occurrences, or provide a more specific "
       "string.",
       "abc"},
      {"empty needle, all", "a\xC3\xA9", Json{{"old_string", ""}, {"new_string", "-"}, {"replace_all", true}}, true,
       "Replaced 3 occurrence(s) in {}", "-a-\xC3\xA9-"},
      {"empty needle, empty file", "", Json{{"old_string", ""}, {"new_string", "new"}}, true,
       "Replaced 1 occurrence(s) in {}", "new"},
  };
  int n = 0;
  // Taken by copy because file_path is added to the arguments below.
  for (auto c : cases) {
    // Each case gets a file of its own, so no case sees what an earlier one wrote.
    std::string file = "f" + std::to_string(n++) + ".txt";
    dir_.write("ws/" + file, c.before);
    c.args["file_path"] = file;
    ToolOutput out = edit(c.args);
    EXPECT_EQ(out.success, c.success) << c.name;
    std::string message = c.message;
    // Every message in the table needs its "{}": without one, find returns npos and replace throws
    // std::out_of_range.
    message.replace(message.find("{}"), 2, ws(file));
    EXPECT_EQ(out.content, message) << c.name;
    EXPECT_EQ(read_file(dir_ / "ws" / file), c.after) << c.name;
    EXPECT_FALSE(out.metadata) << c.name;
  }
}

TEST_F(EditToolTest, ArgumentAndFileFailures) {
  // The byte 0xFF never occurs in valid UTF-8, so this file exists but cannot be read as text.
  dir_.write("ws/bin.dat", std::string("\xFF", 1));
  struct Case {
    Json args;
    std::string want;
  };
  // The cases that name "x" never create it, and still expect the complaint about the parameter:
  // arguments are checked before the path is resolved. A new_string of the wrong type, here the
  // number 1, is reported just like a missing one.
  std::vector<Case> cases = {
      {Json{{"old_string", "a"}, {"new_string", "b"}}, "file_path parameter is required"},
      {Json{{"file_path", "x"}, {"new_string", "b"}}, "old_string parameter is required"},
      {Json{{"file_path", "x"}, {"old_string", "a"}, {"new_string", 1}}, "new_string parameter is required"},
      {Json{{"file_path", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Failed to resolve path: Failed to resolve path: No such file or directory"},
      {Json{{"file_path", "bin.dat"}, {"old_string", "a"}, {"new_string", "b"}},
       "Failed to read file " + ws("bin.dat") + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    ToolOutput out = edit(c.args);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.content, c.want) << c.args.dump();
  }
  // An edit of a missing file must fail without creating it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ws/missing.txt"));
}

}  // namespace
}  // namespace uruz
