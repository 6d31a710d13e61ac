/*
 * Runs tables of small cases against a parser and matcher of gitignore-style rules. A row holds
 * the rule text, one path, whether that path is a directory, and the wanted answer. The rules are
 * parsed anew for each row, so no row depends on another, and no files are created: the path and
 * its kind are plain arguments.
 */
#include "tools/walk/ignore_rules.hpp"

#include <array>

#include <gtest/gtest.h>

namespace uruz::tools::walk {
namespace {

constexpr auto N = IgnoreMatch::None;
constexpr auto I = IgnoreMatch::Ignore;
constexpr auto W = IgnoreMatch::Whitelist;

struct IgnoreCase {
  const char* rules;
  const char* path;
  bool is_dir;
  IgnoreMatch want;
};

// One expectation serves all tables, so its message must carry the rules and the path to tell
// which row failed.
void check(const IgnoreCase& c) {
  auto rules = IgnoreRules::parse(c.rules);
  EXPECT_EQ(rules->match(c.path, c.is_dir), c.want) << "rules:\n" << c.rules << "\npath: " << c.path;
}

TEST(IgnoreRules, NamesWithoutSlashMatchAtAnyDepth) {
  for (const auto& c : std::array<IgnoreCase, 8>{{
           {"target", "target", true, I},
           {"target", "a/b/target", false, I},
           {"target", "a/target/b", false, N},  // the walker never enters target/
           {"*.o", "x.o", false, I},
           {"*.o", "dir/x.o", false, I},
           {"*.o", "x.oo", false, N},
           {"?.txt", "a.txt", false, I},
           {"?.txt", "ab.txt", false, N},
       }})
    check(c);
}

TEST(IgnoreRules, SlashesAnchorToTheFileDirectory) {
  for (const auto& c : std::array<IgnoreCase, 8>{{
           {"/build", "build", true, I},
           {"/build", "src/build", true, N},
           {"doc/out", "doc/out", false, I},
           {"doc/out", "x/doc/out", false, N},
           {"doc/*.html", "doc/a.html", false, I},
           {"doc/*.html", "doc/sub/a.html", false, N},
           {"/*.c", "a.c", false, I},
           {"/*.c", "src/a.c", false, N},
       }})
    check(c);
}

// The final slash does not anchor a rule: "cache/" still matches "deep/cache", while "/out/" is
// tied to the top by its first slash.
TEST(IgnoreRules, TrailingSlashMatchesDirectoriesOnly) {
  for (const auto& c : std::array<IgnoreCase, 5>{{
           {"cache/", "cache", true, I},
           {"cache/", "cache", false, N},
           {"cache/", "deep/cache", true, I},
           {"/out/", "out", true, I},
           {"/out/", "out", false, N},
       }})
    check(c);
}

TEST(IgnoreRules, DoubleStarSpansDirectories) {
  for (const auto& c : std::array<IgnoreCase, 10>{{
           {"**/logs", "logs", true, I},
           {"**/logs", "a/b/logs", true, I},
           {"**/logs/*.log", "x/logs/a.log", false, I},
           {"**/logs/*.log", "logs/a.log", false, I},
           {"a/**/z", "a/z", false, I},
           {"a/**/z", "a/b/c/z", false, I},
           {"a/**/z", "b/a/z", false, N},
           {"gen/**", "gen/x/y.txt", false, I},
           {"gen/**", "gen", true, N},
           {"a**b", "a/b", false, N},  // not a whole component: two plain stars
       }})
    check(c);
}

TEST(IgnoreRules, LastMatchingLineWinsAndNegationReincludes) {
  for (const auto& c : std::array<IgnoreCase, 6>{{
           {"*.log\n!keep.log", "keep.log", false, W},
           {"*.log\n!keep.log", "drop.log", false, I},
           {"!keep.log\n*.log", "keep.log", false, I},
           {"*\n!*/\n!*.rs", "src", true, W},
           {"*\n!*/\n!*.rs", "src/a.txt", false, I},
           {"*\n!*/\n!*.rs", "src/a.rs", false, W},
       }})
    check(c);
}

TEST(IgnoreRules, CommentsEscapesSetsAndBlanks) {
  for (const auto& c : std::array<IgnoreCase, 12>{{
           {"# comment", "# comment", false, N},
           {"\\#hash", "#hash", false, I},
           {"\\!bang", "!bang", false, I},
           {"", "anything", false, N},
           {"trail   ", "trail", false, I},
           {"space\\ ", "space ", false, I},
           {"space\\ ", "space", false, N},
           {"x.[ch]", "x.c", false, I},
           {"x.[!ch]", "x.c", false, N},
           {"x.[!ch]", "x.o", false, I},
           {"file[0-9]", "file7", false, I},
           {"crlf\r", "crlf", false, I},
       }})
    check(c);
}

// A line that fails to parse is not taken as literal text either: the path spelled just like it
// gets None.
TEST(IgnoreRules, InvalidLinesAreLeftOutAndTheRestApply) {
  auto rules = IgnoreRules::parse("[unclosed\n*.tmp\n");
  EXPECT_EQ(rules->match("[unclosed", false), N);
  EXPECT_EQ(rules->match("a.tmp", false), I);
}

}  // namespace
}  // namespace uruz::tools::walk
