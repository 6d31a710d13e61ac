/*
 * Checks the text glob_search gives for a pattern and how relative_to_workspace shortens a path.
 * Patterns are matched from the base directory, while the paths listed are relative to the
 * workspace. A bad pattern gives success false with a reason; finding nothing still counts as
 * success.
 */
#include "tools/walk/glob_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "log.hpp"
#include "temp_tree.hpp"

namespace uruz::tools::walk {
namespace {

using testing::TempTree;

GlobOutcome glob_in(const TempTree& tree, std::string pattern, std::string base = "") {
  return glob_search({tree.root(), tree.path(base), std::move(pattern)});
}

TEST(GlobSearch, ListsSortedPathsRelativeToTheWorkspaceWithACount) {
  TempTree tree;
  for (const char* file : {"src/a.rs", "src/b/c.rs", "docs/x.md", "docs/deep/y.md", "a.rs", "B.rs"})
    tree.write(file, "");
  struct Case {
    const char* pattern;
    const char* base;
    const char* want;
  };
  for (const auto& c : std::array<Case, 5>{{
           {"**/*.rs", "src", "src/a.rs\nsrc/b/c.rs\n\n2 file(s) found"},
           {"*.md", "docs", "docs/x.md\n\n1 file(s) found"},
           {"*.rs", "", "B.rs\na.rs\n\n2 file(s) found"},
           {"*.{ts,tsx}", "", "No files found matching pattern: *.{ts,tsx}"},
           {"*.md", "absent", "No files found matching pattern: *.md"},
       }}) {
    auto out = glob_in(tree, c.pattern, c.base);
    EXPECT_TRUE(out.success) << c.pattern;
    EXPECT_EQ(out.content, c.want) << c.pattern;
  }
}

// The second and third patterns are well formed as globs but could leave the base, so they are
// refused before anything is listed.
TEST(GlobSearch, RefusesBadPatternsAndPatternsOutsideTheBase) {
  TempTree tree;
  struct Case {
    const char* pattern;
    const char* want;
  };
  for (const auto& c : std::array<Case, 3>{{
           {"[abc", "Invalid glob pattern '[abc': unclosed character class; missing ']' near position 0"},
           {"../*", "Invalid glob pattern '../*': '..' components are not allowed near position 0"},
           {"/etc/passwd", "Invalid glob pattern '/etc/passwd': absolute patterns are not allowed near position 0"},
       }}) {
    auto out = glob_in(tree, c.pattern);
    EXPECT_FALSE(out.success) << c.pattern;
    EXPECT_EQ(out.content, c.want);
  }
}

TEST(GlobSearch, WarnsAboutEntriesItCannotRead) {
  TempTree tree;
  tree.write("ok.rs", "");
  // Makes entries the walk cannot read. The search must still finish, with the trouble going to
  // the log and not into the content.
  tree.make_overlong_chain();
  log::LogCapture capture;
  auto out = glob_in(tree, "**/*.rs");
  EXPECT_EQ(out.content, "ok.rs\n\n1 file(s) found");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Glob entry error: ")) << out.content;
}

// "/ws2/a" begins with the characters "/ws" but lies in another directory, so it stays whole.
// Single dots and doubled slashes drop out: "/ws/./docs//x.md" becomes "docs/x.md".
TEST(RelativeToWorkspace, StripsWholeComponents) {
  struct Case {
    const char* workspace;
    const char* path;
    const char* want;
  };
  for (const auto& c : std::array<Case, 5>{{
           {"/ws", "/ws/a/b", "a/b"},
           {"/ws", "/ws/./docs//x.md", "docs/x.md"},
           {"/ws", "/ws2/a", "/ws2/a"},
           {"/ws/", "/ws/a", "a"},
           {"/ws", "/other/a", "/other/a"},
       }})
    EXPECT_EQ(relative_to_workspace(c.workspace, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace uruz::tools::walk
