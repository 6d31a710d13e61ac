/*
 * Reads text files from a temporary workspace through the tool and compares the numbered output
 * exactly. The fixture writes a set of small files that the window and failure tests share, while
 * tests about long lines, large files or bad bytes write their own. Offsets count from 0 and the
 * printed line numbers from 1, which is why the expected numbers are one above the offsets.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/read.hpp"

namespace uruz {
namespace {

using testing::run_tool;

class ReadToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lines;
    for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + "\n";
    dir_.write("ws/200.txt", lines);
    dir_.write("ws/three.txt", "alpha\nbeta\ngamma\n");
    dir_.write("ws/empty.txt", "");
    dir_.write("ws/crlf.txt", "one\r\ntwo\r\n");
    dir_.write("ws/ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    // The length is given because the literal holds zero bytes and would otherwise end at the
    // first one. Its first byte, 0x89, cannot begin a UTF-8 character, so the file counts as
    // unreadable text.
    dir_.write("ws/image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    // Lies next to the workspace, not in it. It has to exist, so that the refusal of
    // "../outside.txt" is about leaving the workspace and not about a missing file.
    dir_.write("outside.txt", "secret\n");
    std::filesystem::create_directories(dir_ / "ws/sub");
  }
  ToolOutput read(Json args) { return run_tool(tool_, std::move(args), ToolContext(dir_ / "ws")); }
  std::string ws(const std::string& name) const { return (dir_ / "ws" / name).string(); }

  testing::TempDir dir_;
  ReadTool tool_;
};

TEST_F(ReadToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "read");
  EXPECT_EQ(tool_.description(), "Read the contents of a text file. Returns line-numbered output.");
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(to_text(tool_.parameters()),
            R"({"additionalProperties":false,"examples":[{"file_path":"src/main.rs"},{"file_path":"src/main.rs",)"
            R"("limit":80,"offset":40}],"properties":{"file_path":{"description":"Required. Path to the file to )"
            R"(read, absolute or relative to the workspace. Always provide this exact field name: 'file_path'.",)"
            R"("type":"string"},"limit":{"description":"Optional. Maximum number of lines to read. Default: 2000.",)"
            R"("type":"integer"},"offset":{"description":"Optional. Line number to start reading from. 0-indexed. )"
            R"(Default: 0.","type":"integer"}},"required":["file_path"],"type":"object"})");
}

TEST_F(ReadToolTest, WindowsAndNotes) {
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  std::string lines_41_to_120;
  for (int i = 41; i <= 120; ++i) lines_41_to_120 += fmt::format("{:>6}\tline {}\n", i, i);
  std::vector<Case> cases = {
      {"three lines whole", Json{{"file_path", "three.txt"}}, "     1\talpha\n     2\tbeta\n     3\tgamma\n"},
      {"window with note", Json{{"file_path", "200.txt"}, {"offset", 40}, {"limit", 80}},
       lines_41_to_120 + "\n... (80 more lines not shown, use offset/limit to read more)\n"},
      {"last line alone", Json{{"file_path", "three.txt"}, {"offset", 2}}, "     3\tgamma\n"},
      {"empty file", Json{{"file_path", "empty.txt"}}, ""},
      {"empty file, offset", Json{{"file_path", "empty.txt"}, {"offset", 5}}, ""},
      {"limit zero", Json{{"file_path", "ten.txt"}, {"limit", 0}},
       "\n... (10 more lines not shown, use offset/limit to read more)\n"},
      {"huge limit", Json{{"file_path", "ten.txt"}, {"offset", 8}, {"limit", UINT64_MAX - 2}},
       "     9\t9\n    10\t10\n"},
      {"crlf", Json{{"file_path", "crlf.txt"}}, "     1\tone\n     2\ttwo\n"},
      // Optional integers are read leniently: anything but a plain non-negative whole number is the default.
      {"offset as text", Json{{"file_path", "three.txt"}, {"offset", "2"}, {"limit", "1"}},
       "     1\talpha\n     2\tbeta\n     3\tgamma\n"},
      {"negative and fractional", Json{{"file_path", "three.txt"}, {"offset", -1}, {"limit", 2.5}},
       "     1\talpha\n     2\tbeta\n     3\tgamma\n"},
      {"whole number written as float", Json::parse(R"({"file_path":"three.txt","offset":2.0,"limit":1.0})"),
       "     1\talpha\n     2\tbeta\n     3\tgamma\n"},
  };
  for (const auto& c : cases) {
    ToolOutput out = read(c.args);
    EXPECT_TRUE(out.success) << c.name << ": " << out.content;
    EXPECT_EQ(out.content, c.want) << c.name;
    EXPECT_FALSE(out.metadata) << c.name;
  }
}

// A line is cut at 2000 bytes. In the second line that would keep one of the three bytes of the
// euro sign, so the whole character is dropped and 1999 bytes remain. The cut leaves no mark in
// the output.
TEST_F(ReadToolTest, LongLinesAreCutOnACharacterBoundary) {
  std::string ascii(2500, 'a');
  std::string multibyte = std::string(1999, 'b') + "\xE2\x82\xAC" + "tail";  // euro sign over bytes 1999..2001
  dir_.write("ws/long.txt", ascii + "\n" + multibyte + "\n");
  ToolOutput out = read(Json{{"file_path", "long.txt"}});
  ASSERT_TRUE(out.success);
  EXPECT_EQ(out.content, "     1\t" + std::string(2000, 'a') + "\n     2\t" + std::string(1999, 'b') + "\n");
}

TEST_F(ReadToolTest, LinesAndCharactersAcrossTheReadPiecesComeOutWhole) {
  // The file is read in 64 KiB pieces: a line, a "\r\n" or a character may straddle
  // two of them.
  const std::string euro = "\xE2\x82\xAC";
  // 65535 bytes put the first byte of the euro sign at the very end of the first 65536-byte piece
  // and its other two bytes into the next. Checking each piece by itself would wrongly reject the
  // file.
  const std::string straddling = std::string(65535, 'b') + euro + "tail";
  const std::string long_crlf = std::string(200000, 'a') + "\r\n";
  const std::string cut_crlf = std::string(65535, 'c') + "\r\n";
  dir_.write("ws/pieces.txt", straddling + "\n" + long_crlf + std::string(1999, 'd') + "\r\n" + cut_crlf + "last");
  ToolOutput out = read(Json{{"file_path", "pieces.txt"}, {"offset", 1}});
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_EQ(out.content, "     2\t" + std::string(2000, 'a') + "\n     3\t" + std::string(1999, 'd') + "\n     4\t" +
                             std::string(2000, 'c') + "\n     5\tlast\n");
  // Far past the window shown, an ill-formed byte still makes the file unreadable.
  dir_.write("ws/late.txt", "first\n" + std::string(300000, 'x') + "\n\xC3(\n");
  out = read(Json{{"file_path", "late.txt"}, {"limit", 1}});
  EXPECT_EQ(out.content, "Failed to read file " + ws("late.txt") + ": stream did not contain valid UTF-8");
  // The file ends after two of the three bytes of a character. No wrong byte ever follows, so the
  // fault can be noticed only at the end of the file.
  dir_.write("ws/unfinished.txt", "ok\n" + std::string(65534, 'e') + "\xE2\x82");
  out = read(Json{{"file_path", "unfinished.txt"}});
  EXPECT_EQ(out.content, "Failed to read file " + ws("unfinished.txt") + ": stream did not contain valid UTF-8");
}

// The number column is six wide, and 1000000 has seven digits: the column grows and no digit is
// lost. The last newline opens no further line, so no note about more lines follows.
TEST_F(ReadToolTest, LargeLineNumbersTakeTheRoomTheyNeed) {
  std::string many(1000000, '\n');
  dir_.write("ws/many.txt", many);
  ToolOutput out = read(Json{{"file_path", "many.txt"}, {"offset", 999999}});
  EXPECT_EQ(out.content, "1000000\t\n");
}

TEST_F(ReadToolTest, Failures) {
  struct Case {
    Json args;
    std::string want;
  };
  // Offset 3 is the first one refused for three lines, as the last line has offset 2. The
  // directory "sub" passes the path check and fails when it is read, so its message names the full
  // path.
  std::vector<Case> cases = {
      {Json::object(), "file_path parameter is required"},
      {Json{{"file_path", 3}}, "file_path parameter is required"},
      {Json{{"file_path", "three.txt"}, {"offset", 3}}, "Offset 3 exceeds file length (3 lines)"},
      {Json{{"file_path", "missing.txt"}}, "Failed to resolve path: Failed to resolve path: No such file or directory"},
      {Json{{"file_path", "../outside.txt"}}, "Failed to resolve path: Path escapes workspace: ../outside.txt"},
      {Json{{"file_path", "image.png"}},
       "Failed to read file " + ws("image.png") + ": stream did not contain valid UTF-8"},
      {Json{{"file_path", "sub"}}, "Failed to read file " + ws("sub") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    ToolOutput out = read(c.args);
    EXPECT_FALSE(out.success) << c.args.dump();
    EXPECT_EQ(out.content, c.want) << c.args.dump();
  }
}

}  // namespace
}  // namespace uruz
