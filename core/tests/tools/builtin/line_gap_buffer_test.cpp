/*
 * Checks the splitting of text into lines that remember their own line end, and the buffer that
 * replaces runs of such lines in place. The buffer test applies the same replacements to a plain
 * vector and compares the two after each step, then once more after the lines are taken out.
 */
#include "tools/builtin/line_gap_buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(SplitEndedLines, KeepsEachLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, LineEnd>> want;
  };
  // A final newline ends the last line and opens no empty one after it, so "a\n" gives one line. A
  // lone "\r" is no line end and stays in the text.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {{"a", LineEnd::None}}},
      {"a\n", {{"a", LineEnd::Lf}}},
      {"a\r\nb\nc", {{"a", LineEnd::CrLf}, {"b", LineEnd::Lf}, {"c", LineEnd::None}}},
      {"\n\r\n", {{"", LineEnd::Lf}, {"", LineEnd::CrLf}}},
      {"a\r", {{"a\r", LineEnd::None}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, LineEnd>> got;
    for (const auto& line : split_ended_lines(c.text)) got.emplace_back(std::string(line.text), line.end);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Replacements anywhere, going down, up and back, growing and shrinking, give what
// the same replacements give on a plain vector.
TEST(LineGapBuffer, ReplacesAsAVectorWould) {
  std::vector<std::string> texts;
  for (int k = 0; k < 64; ++k) texts.push_back("t" + std::to_string(k));
  auto line = [&](size_t k) { return EndedLine{texts[k % texts.size()], LineEnd::Lf}; };
  std::vector<EndedLine> start;
  for (size_t k = 0; k < 10; ++k) start.push_back(line(k));
  LineGapBuffer buffer(start);
  std::vector<EndedLine> oracle = start;
  struct Step {
    size_t at, count, added;
  };
  // Positions refer to the lines as the earlier steps left them. The size runs 10, 9, 12, 15, 15,
  // 12, 32, 33, 10, 50, 50, 50, 50, 45, so a new or changed step must still fit the size at its
  // turn.
  const std::vector<Step> steps = {
      {9, 1, 0},  {7, 2, 5},  {0, 0, 3}, {12, 1, 1}, {2, 3, 0},    {5, 0, 20}, {30, 0, 1},
      {1, 25, 2}, {0, 0, 40}, {3, 4, 4}, {50, 0, 0}, {10, 10, 10}, {0, 5, 0},
  };
  size_t next = 100;
  for (const auto& step : steps) {
    std::vector<EndedLine> with;
    for (size_t k = 0; k < step.added; ++k) with.push_back(line(next++));
    buffer.replace(step.at, step.count, with);
    oracle.erase(oracle.begin() + static_cast<std::ptrdiff_t>(step.at),
                 oracle.begin() + static_cast<std::ptrdiff_t>(step.at + step.count));
    oracle.insert(oracle.begin() + static_cast<std::ptrdiff_t>(step.at), with.begin(), with.end());
    ASSERT_EQ(buffer.size(), oracle.size()) << step.at;
    for (size_t k = 0; k < oracle.size(); ++k) ASSERT_EQ(buffer[k].text, oracle[k].text) << step.at << " " << k;
  }
  std::vector<EndedLine> taken = buffer.take();
  ASSERT_EQ(taken.size(), oracle.size());
  for (size_t k = 0; k < oracle.size(); ++k) EXPECT_EQ(taken[k].text, oracle[k].text);
  // Taking the lines out leaves the buffer empty.
  EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace uruz
