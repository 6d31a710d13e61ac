/*
 * Checks grep_search through the text it returns: a test writes files into a temporary tree,
 * builds a request with `request_in`, adjusts its fields and compares the content. The first tests
 * settle the output format, matching line by line, the byte limit and the choice of files. The
 * later ones use large files, very long lines and several threads, where the way the work is split
 * must not show in the matches or the line numbers. display_path, which shortens the paths shown,
 * is tested on its own.
 */
#include "tools/walk/grep_search.hpp"

#include <array>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_tree.hpp"
#include "varied_tree.hpp"

namespace uruz::tools::walk {
namespace {

using testing::TempTree;

// Workspace and root start as the same directory, so paths are shown relative to the tree. A test
// that narrows the search changes `root` alone, and the fields not set here keep their defaults.
GrepRequest request_in(const TempTree& tree, std::string pattern) {
  GrepRequest request;
  request.workspace = tree.root();
  request.root = tree.root();
  request.pattern = std::move(pattern);
  return request;
}

// Counts from 1, as the output does, so the text of a line names the number it should be reported
// under.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// A matching line is written as marker, path, number counted from 1, and text; a blank line parts
// the summary from the matches. Without context no "--" is written.
TEST(GrepSearch, WritesMarkerPathNumberAndSummary) {
  TempTree tree;
  tree.write("a.txt", "one\ntwo\nhello\nfour\n");
  auto out = grep_search(request_in(tree, "hello"));
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content, ">a.txt:3: hello\n\n1 match(es) in 1 file(s)");
}

TEST(GrepSearch, WritesEachGroupWithItsContextAndSeparator) {
  TempTree tree;
  std::string text = numbered_lines(10);
  text = std::regex_replace(text, std::regex("line 5\n"), "line 5 hit\n");
  text = std::regex_replace(text, std::regex("line 6\n"), "line 6 hit\n");
  tree.write("f.txt", text);
  auto request = request_in(tree, "hit");
  request.context = 1;
  EXPECT_EQ(grep_search(request).content,
            " f.txt:4: line 4\n"
            ">f.txt:5: line 5 hit\n"
            " f.txt:6: line 6 hit\n"
            "--\n"
            " f.txt:5: line 5 hit\n"
            ">f.txt:6: line 6 hit\n"
            " f.txt:7: line 7\n"
            "--\n"
            "\n2 match(es) in 1 file(s)");
}

TEST(GrepSearch, ClipsContextAtTheEdgesOfTheFile) {
  TempTree tree;
  tree.write("f.txt", "hit first\nmiddle\nhit last");
  auto request = request_in(tree, "hit");
  request.context = 5;
  EXPECT_EQ(grep_search(request).content,
            ">f.txt:1: hit first\n f.txt:2: middle\n f.txt:3: hit last\n--\n"
            " f.txt:1: hit first\n f.txt:2: middle\n>f.txt:3: hit last\n--\n"
            "\n2 match(es) in 1 file(s)");
}

// Finding nothing is a success; an expression that does not compile is a failure with the reason
// in the content. A root that does not exist is treated as a search without matches.
TEST(GrepSearch, ReportsNoMatchAndBadExpressions) {
  TempTree tree;
  tree.write("a.txt", "Hello\n");
  auto none = grep_search(request_in(tree, "zzz"));
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.content, "No matches found for pattern: zzz");

  auto bad = grep_search(request_in(tree, "(unclosed"));
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.content.starts_with("Invalid regex pattern '(unclosed': ")) << bad.content;
  EXPECT_NE(bad.content.find("missing )"), std::string::npos) << bad.content;

  auto missing_root = request_in(tree, "Hello");
  missing_root.root = tree.path("absent");
  EXPECT_EQ(grep_search(missing_root).content, "No matches found for pattern: Hello");
}

TEST(GrepSearch, CaseInsensitiveOnlyWhenAsked) {
  TempTree tree;
  tree.write("a.txt", "Hello\n");
  auto request = request_in(tree, "hello");
  EXPECT_EQ(grep_search(request).content, "No matches found for pattern: hello");
  // The request is used again with only this flag changed, so the different result can come from
  // nothing else.
  request.case_insensitive = true;
  EXPECT_EQ(grep_search(request).content, ">a.txt:1: Hello\n\n1 match(es) in 1 file(s)");
  request.pattern = "absent";
  EXPECT_EQ(grep_search(request).content, "No matches found for pattern: absent");
}

// Which lines of `content` the expression selects, as their numbers.
std::vector<int> matching_lines(const std::string& content, const std::string& pattern) {
  TempTree tree;
  tree.write("f", content);
  auto out = grep_search(request_in(tree, pattern));
  std::vector<int> lines;
  size_t at = 0;
  while ((at = out.content.find(">f:", at)) != std::string::npos) {
    // The marker counts only at the start of an output line, because the text of a matched line
    // could contain ">f:" itself. The number begins three characters on, and stoi stops at the
    // colon behind it: ">f:12: x" gives 12.
    if (at == 0 || out.content[at - 1] == '\n') lines.push_back(std::stoi(out.content.substr(at + 3)));
    at += 3;
  }
  return lines;
}

// Even expressions able to match a newline, such as "a[^x]*b" or "(?s)a.*b", must find nothing
// across two lines.
TEST(GrepSearch, TestsEveryLineAloneSoMatchesNeverSpanLines) {
  struct Case {
    const char* content;
    const char* pattern;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", "a\\sb", {}},
      {"a\nb\n", "a\\nb", {}},
      {"a\nb\na x b\n", "(?s)a.*b", {3}},
      {"a\n\nb\n", "a[^x]*b", {}},
      {"xa\nb\n", "^b", {2}},
      {"ab\nb\n", "b$", {1, 2}},
      {"a\nb\nc", "\\Ab", {2}},
      {"a\nb\nc", "b\\z", {2}},
      {"a\nb\n", "(?-m)^b$", {2}},
      {"a\r\nb\r\n", "a$", {1}},
      {"a\r\nb\r\n", "^b$", {2}},
      {"a\r\nb\r\n", "a\\r", {}},
      {"x\ny\n", "", {1, 2}},
      {"x\n\n", "^$", {2}},
      {"", "", {}},
      {"no newline at end", "end$", {1}},
      {"aaa\naab\n", "a+b", {2}},
      {"\xc3\xa9t\xc3\xa9\n", "^.t.$", {1}},
      // Expressions with a literal start take the direct text search.
      {"xx ab\r\nab\r\n", "ab$", {1, 2}},
      {"abc\nabd\nab", "ab[d]", {2}},
      {"pre\nfix pre\npr", "pre", {1, 2}},
      {"ab\ncd\n", "ab\ncd", {}},
      {"key1\nkey22 key3\n", "\\Akey[0-9]+", {1, 2}},
      {"\xc3\xa9\xc3\xa9t\n\xc3\xa9\n", "\xc3\xa9+t", {1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matching_lines(c.content, c.pattern), c.want) << "pattern " << c.pattern << " in " << c.content;
}

// The expression and the output both see the line without its carriage return. A leftover one
// would break "second$" in the first check and the exact comparison in both.
TEST(GrepSearch, PrintsCrlfLinesWithoutTheCarriageReturn) {
  TempTree tree;
  tree.write("w.txt", "first\r\nsecond\r\n");
  EXPECT_EQ(grep_search(request_in(tree, "second$")).content, ">w.txt:2: second\n\n1 match(es) in 1 file(s)");
  EXPECT_EQ(grep_search(request_in(tree, "first")).content, ">w.txt:1: first\n\n1 match(es) in 1 file(s)");
}

TEST(GrepSearch, SkipsFilesThatAreNotUtf8) {
  TempTree tree;
  // FF and FE occur in no UTF-8 text. The file is passed over whole, so its needle is neither
  // shown nor counted in the summary.
  tree.write("bin.dat", std::string("needle\xff\xfe\n", 9));
  tree.write("text.txt", "needle\n");
  EXPECT_EQ(grep_search(request_in(tree, "needle")).content, ">text.txt:1: needle\n\n1 match(es) in 1 file(s)");
}

TEST(GrepSearch, TruncatesAtTheByteLimitEvenInsideALine) {
  TempTree tree;
  tree.write("f.txt", "m\nm\nm\nm\n");
  auto request = request_in(tree, "m");
  // Two lines take 24 bytes, and the 6 left hold ">f.txt" of the third. That group was begun, so
  // it counts and the summary says 3; the fourth match is not counted. The notice and the summary
  // come on top of the limit.
  request.output_limit = 30;  // each line is 12 bytes
  auto out = grep_search(request);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content,
            ">f.txt:1: m\n>f.txt:2: m\n>f.txt"
            "\n... (output truncated)\nFound 3 matches in 1 files (output truncated)");
}

TEST(GrepSearch, OneHugeLineDoesNotBlowThroughTheCap) {
  TempTree tree;
  tree.write("min.js", "var a=1;" + std::string(500000, 'x') + "\nvar b=2;\n");
  tree.write("later.txt", "var c\n");
  auto out = grep_search(request_in(tree, "var"));
  const std::string notice = "\n... (output truncated)\n";
  const size_t at = out.content.find(notice);
  ASSERT_NE(at, std::string::npos);
  // The notice begins exactly at the limit, so the long line was cut in its middle and not written
  // to its end first. The second line of that file, with "var b", lies behind the cut.
  EXPECT_EQ(at, kGrepOutputLimit);
  EXPECT_TRUE(out.content.ends_with("(output truncated)"));
  EXPECT_EQ(out.content.find("var b"), std::string::npos);
}

TEST(GrepSearch, CountsOnlyGroupsWrittenWhenStoppingBetweenGroups) {
  TempTree tree;
  tree.write("f.txt", "m\nm\nm\n");
  auto request = request_in(tree, "m");
  // No byte of the third group fits, so it is not counted and the summary says 2. The limit of 30
  // above leaves room for a part of it, which makes it count.
  request.output_limit = 24;  // exactly two lines
  EXPECT_EQ(grep_search(request).content,
            ">f.txt:1: m\n>f.txt:2: m\n"
            "\n... (output truncated)\nFound 2 matches in 1 files (output truncated)");
}

TEST(GrepSearch, RootFileIsSearchedWhateverTheRulesSay) {
  TempTree tree;
  tree.write(".git/HEAD", "");
  tree.write(".gitignore", "secret.txt\n");
  tree.write("secret.txt", "token\n");
  auto request = request_in(tree, "token");
  EXPECT_EQ(grep_search(request).content, "No matches found for pattern: token");
  // Naming the file as the root passes over both the ignore rule that hid it in the walk above and
  // the glob, which its name does not fit.
  request.root = tree.path("secret.txt");
  request.glob = "*.rs";
  EXPECT_EQ(grep_search(request).content, ">secret.txt:1: token\n\n1 match(es) in 1 file(s)");
}

TEST(GrepSearch, GlobFiltersFileNamesAtAnyDepth) {
  TempTree tree;
  tree.write("src/a.rs", "fn main\n");
  tree.write("src/deep/b.rs", "fn main\n");
  tree.write("src/c.txt", "fn main\n");
  tree.write(".hidden/d.rs", "fn main\n");
  struct Case {
    const char* glob;
    const char* want_files;
  };
  for (const auto& c : std::array<Case, 4>{{
           {"*.rs", "3 file(s)"},
           {"src/*.rs", ""},  // only the name is compared
           {"*.{txt,md}", "1 file(s)"},
           {"[unclosed", "4 file(s)"},  // an invalid glob filters nothing
       }}) {
    auto request = request_in(tree, "fn main");
    request.glob = c.glob;
    const auto content = grep_search(request).content;
    // An empty `want_files` stands for no match, where the content is one sentence without a file
    // count to compare.
    if (*c.want_files) EXPECT_TRUE(content.ends_with(c.want_files)) << c.glob << ": " << content;
    else EXPECT_EQ(content, "No matches found for pattern: fn main") << c.glob;
  }
}

TEST(GrepSearch, PathsAreRelativeToTheWorkspaceNotTheRoot) {
  TempTree tree;
  tree.write("src/lib/x.c", "int x;\n");
  auto request = request_in(tree, "int");
  // Narrowing the root leaves the workspace as it was, so the path shown still begins with
  // src/lib.
  request.root = tree.path("src/lib");
  EXPECT_EQ(grep_search(request).content, ">src/lib/x.c:1: int x;\n\n1 match(es) in 1 file(s)");
}

TEST(GrepSearch, ReadsFilesWhoseSizeIsNotKnownInAdvance) {
  // Files of the proc file system report a size of zero.
  GrepRequest request;
  request.workspace = "/proc";
  request.root = "/proc/self/status";
  request.pattern = "^Name:";
  // The name of the running program follows, so only the start is compared. The path keeps "self",
  // which is a link, so links are not resolved for display.
  EXPECT_TRUE(grep_search(request).content.starts_with(">self/status:1: Name:"));
}

// Doubled slashes after the workspace drop out, but a "." component stays: "/ws/./a" gives "./a".
// Backslashes are shown as slashes.
TEST(DisplayPath, StripsTheWorkspaceOnlyAtAComponentBoundary) {
  struct Case {
    const char* workspace;
    const char* path;
    const char* want;
  };
  for (const auto& c : std::array<Case, 6>{{
           {"/ws", "/ws/a/b.txt", "a/b.txt"},
           {"/ws/", "/ws/a", "a"},
           {"/ws", "/ws//a", "a"},
           {"/ws", "/ws2/a", "/ws2/a"},
           {"/ws", "/ws/./a", "./a"},
           {"/ws", "/ws/dir\\name", "dir/name"},
       }})
    EXPECT_EQ(display_path(c.workspace, c.path), c.want) << c.path;
  // A byte that is not UTF-8 is shown as the replacement character U+FFFD, written EF BF BD. The
  // length 8 covers "/ws/bad" and that byte.
  EXPECT_EQ(display_path("/ws", std::string("/ws/bad\xff", 8)), "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace uruz::tools::walk

namespace uruz::tools::walk {
namespace {

// A file of many 100-byte lines, some ending in "\r\n", read in several blocks:
// groups whose context reaches across a block's edge come out as from a file read
// whole.
TEST(GrepSearch, AFileReadInBlocksGivesTheSameGroups) {
  TempTree tree;
  constexpr uint64_t kLines = 40000;
  std::set<uint64_t> hits = {1, 2, kLines - 1, kLines};
  for (uint64_t k = 1; k <= 3; ++k)
    for (uint64_t d = 0; d < 6; ++d) hits.insert(k * 10485 + d - 2);
  std::vector<std::string> lines;
  std::string text;
  for (uint64_t i = 1; i <= kLines; ++i) {
    // Every seventh line ends in CR LF. Its text is one byte shorter, so both kinds take the same
    // space in the file: 94 + 5 + 2 and 95 + 5 + 1.
    const bool crlf = i % 7 == 0;
    std::string line = fmt::format("line {:06} ", i);
    line.resize(crlf ? 94 : 95, '.');
    line += hits.count(i) ? "MATCH" : "xxxxx";
    // Kept without the line ending, because the output shows neither kind of ending as part of the
    // line.
    lines.push_back(line);
    text += line + (crlf ? "\r\n" : "\n");
  }
  tree.write("big.txt", text);
  // Builds the wanted text from the lines in memory, one group per hit, without regard to how the
  // file is read.
  auto expected = [&](uint64_t context) {
    std::string out;
    for (uint64_t n : hits) {
      for (uint64_t i = n > context ? n - context : 1; i <= std::min(kLines, n + context); ++i)
        out += fmt::format("{}big.txt:{}: {}\n", i == n ? '>' : ' ', i, lines[i - 1]);
      if (context) out += "--\n";
    }
    return out + fmt::format("\n{} match(es) in 1 file(s)", hits.size());
  };
  // A plain text found directly, and an expression with "$" checked line by line.
  for (const char* pattern : {"MATCH", "(?:MATCH|HIT)$"}) {
    for (uint64_t context : {0, 3, 15}) {
      auto request = request_in(tree, pattern);
      request.context = context;
      EXPECT_EQ(grep_search(request).content, expected(context)) << pattern << " context " << context;
    }
  }
  // One ill-formed byte near the end makes the whole file no text.
  tree.write("big.txt", text + "\xFF\n");
  // Matches found before the bad byte is reached must be given up as well, so the file cannot be
  // reported piece by piece while it is being read.
  EXPECT_EQ(grep_search(request_in(tree, "MATCH")).content, "No matches found for pattern: MATCH");
}

}  // namespace
}  // namespace uruz::tools::walk

namespace uruz::tools::walk {
namespace {

// The same search on several threads gives the text of one, byte for byte: files
// in walk order, counts and the cut at the byte limit where one thread puts them.
TEST(GrepSearch, ManyThreadsGiveTheTextOfOne) {
  TempTree tree;
  testing::write_varied_tree(tree, 3000, 7);
  struct Case {
    const char* pattern;
    uint64_t context;
    const char* glob;
    bool case_insensitive;
  };
  const std::vector<Case> cases = {
      {"needle", 0, nullptr, false},       {"needle [0-9]+$", 2, nullptr, false}, {"NEEDLE", 1, "*.{rs,md}", true},
      {"kept|line 3 ", 0, nullptr, false}, {"absent", 0, nullptr, false},
  };
  // Record that the cases reached both a cut output and a complete one. Without that, the
  // comparisons could pass while one of the two ways of ending was never tried.
  bool saw_cut = false, saw_whole = false;
  for (const auto& c : cases) {
    for (size_t limit : {kGrepOutputLimit, size_t{1} << 22, size_t{3000}, size_t{100}}) {
      auto request = request_in(tree, c.pattern);
      request.context = c.context;
      if (c.glob) request.glob = c.glob;
      request.case_insensitive = c.case_insensitive;
      request.output_limit = limit;
      // The text of a single thread is the reference for the runs with 2, 3 and 8 threads.
      request.threads = 1;
      const std::string one = grep_search(request).content;
      if (std::string_view(c.pattern) != "absent") {
        // Two empty results would also be equal, so a pattern that should be found must give at
        // least one marked line.
        EXPECT_NE(one.find(">"), std::string::npos) << c.pattern;
      }
      saw_cut = saw_cut || one.ends_with("(output truncated)");
      saw_whole = saw_whole || one.ends_with(" file(s)");
      for (size_t threads : {2, 3, 8}) {
        request.threads = threads;
        EXPECT_EQ(grep_search(request).content, one) << c.pattern << ", limit " << limit << ", " << threads;
      }
    }
  }
  EXPECT_TRUE(saw_cut && saw_whole);
}

TEST(GrepSearch, PassesOverFilesWithANulInTheirFirstMegabyte) {
  TempTree tree;
  // The length keeps the NUL and what follows it in the string. These bytes are valid UTF-8, so it
  // is the NUL that keeps the file out, although a needle stands before it.
  tree.write("bin.dat", std::string("needle\n\0needle\n", 15));
  // A NUL past the first block leaves the file text, as it was.
  tree.write("late.txt", std::string(1100000, 'a') + "\n" + std::string(1, '\0') + "\nneedle\n");
  tree.write("text.txt", "needle\n");
  for (size_t threads : {1, 4}) {
    auto request = request_in(tree, "needle");
    request.threads = threads;
    const auto content = grep_search(request).content;
    EXPECT_EQ(content.find("bin.dat"), std::string::npos) << content;
    EXPECT_NE(content.find(">late.txt:3: needle\n"), std::string::npos) << content;
    EXPECT_NE(content.find(">text.txt:1: needle\n"), std::string::npos) << content;
    EXPECT_TRUE(content.ends_with("\n2 match(es) in 2 file(s)")) << content;
  }
}

// A line longer than 8 MiB is searched whole, in windows: a match anywhere in it is
// found, "^", "$" and "\b" see the line and not a window, the lines after it keep
// their numbers, and the text names the file where a match too long for a window
// may have been missed.
TEST(GrepSearch, SearchesALineLongerThanTheLimitWhole) {
  constexpr size_t kLimit = size_t{8} << 20;
  TempTree tree;
  struct Case {
    const char* what;
    std::string content;
    const char* pattern;
    std::string want;  // the whole text; for a long line that matches, its last line
    // A long line that matches fills the output beyond the limit. For such a case only the start
    // of the text and its last line, the summary, are compared.
    bool long_line_matches = false;
  };
  const std::string next = "\nsecond line\n";
  // Reaches 100 bytes past the limit, so what a case appends lies outside the first 8 MiB.
  const std::string x = std::string(kLimit + 100, 'x');
  const std::string found = "Found 1 matches in 1 files (output truncated)";
  const std::string missed =
      "\n\nLines longer than 8 MiB are searched in overlapping parts: a match longer than 2 MiB in such a line may "
      "have been missed, in: f.txt";
  // The lengths put the critical spot on an edge: after kLimit - 3 letters "needle" has three
  // bytes on each side of the limit, and after kLimit - 1 a two-byte character is split by it. The
  // note about missed matches is expected only where an unbounded expression found nothing in the
  // long line; "x$", whose matches are one character long, finds nothing without a note.
  const std::vector<Case> cases = {
      {"a match past the first window", x + " needle" + next, "needle", found, true},
      {"a match far past it", std::string(3 * kLimit, 'x') + " needle" + next, "needle", found, true},
      {"a match across the first window's end", std::string(kLimit - 3, 'x') + "needle" + next, "needle", found, true},
      {"\"$\" at the line's end before CR LF", x + "end\r" + next, "end$", found, true},
      {"\"^\" only at the line's start", x + "needle" + next, "^needle", "No matches found for pattern: ^needle"},
      {"\"$\" only at the line's end", std::string(2 * kLimit, 'x') + "y" + next, "x$",
       "No matches found for pattern: x$"},
      {"no word boundary where a window starts", "y" + std::string(2 * kLimit, 'x') + next, "\\bx",
       "No matches found for pattern: \\bx"},
      {"no word boundary where a window ends", std::string(2 * kLimit, 'x') + "y" + next, "x\\b",
       "No matches found for pattern: x\\b"},
      {"the next line keeps its number", x + " needle" + next, "^second",
       ">f.txt:2: second line\n\n1 match(es) in 1 file(s)"},
      {"a character across the limit", std::string(kLimit - 1, 'x') + "\xc3\xa9\xc3\xa9" + next, "^second",
       ">f.txt:2: second line\n\n1 match(es) in 1 file(s)"},
      {"ill-formed bytes past the limit", x + "\xff" + next, "^second", "No matches found for pattern: ^second"},
      {"an unfinished character at the end", x + "\xc3", "x", "No matches found for pattern: x"},
      // An expression whose matches have no bound may match more than a window holds.
      {"an unbounded expression that finds nothing", std::string(2 * kLimit, 'x') + next, "needle.*",
       "No matches found for pattern: needle.*" + missed},
      {"a match longer than a window", "start" + std::string(2 * kLimit, 'x') + "needle" + next, "start.*needle",
       "No matches found for pattern: start.*needle" + missed},
      {"an unbounded expression that matches", x + " needle" + next, "ne+dle", found, true},
  };
  for (const auto& c : cases) {
    // Each case writes over the same file, so the tree holds just the content being searched.
    tree.write("f.txt", c.content);
    const std::string text = grep_search(request_in(tree, c.pattern)).content;
    if (c.long_line_matches) {
      EXPECT_TRUE(text.starts_with(">f.txt:1: xxxx")) << c.what;
      EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.want) << c.what;
    } else {
      EXPECT_EQ(text, c.want) << c.what;
    }
  }
}

TEST(GrepSearch, AStopFlagSetBeforehandSearchesNothing) {
  TempTree tree;
  testing::write_varied_tree(tree, 200, 1);
  std::atomic<bool> stop{true};
  for (size_t threads : {1, 4}) {
    auto request = request_in(tree, "needle");
    request.threads = threads;
    // The request holds the flag's address, so the flag must live until the search returns. A
    // search stopped before it began gives the text of one without matches, with one thread as
    // with four.
    request.stop = &stop;
    EXPECT_EQ(grep_search(request).content, "No matches found for pattern: needle") << threads;
  }
}

}  // namespace
}  // namespace uruz::tools::walk
