/*
 * Runs the walker over small temporary trees and checks which entries it reports, of which kind,
 * and when it stops. Most tests write files and ignore rules into a TempTree, collect relative
 * paths through walked_files and compare them as sets, so sibling order is left open. Tests about
 * links, visiting order and stopping pass their own visitor to walk. The last test leaves the
 * walker aside and checks where git's global ignore file is looked up.
 */
#include "tools/walk/walker.hpp"

#include <array>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/name_glob.hpp"

namespace uruz::tools::walk {
namespace {

using testing::TempTree;
using Files = std::vector<std::pair<std::string, std::string>>;

// The relative paths of the files a walk from `root` visits.
std::set<std::string> walked_files(const std::string& root, const WalkOptions& options = {}) {
  std::set<std::string> files;
  walk(root, options, [&](const WalkEntry& entry) {
    // Depth 0 is the root itself, which the walk also reports; links are left out because their
    // kind is Symlink. Returning true keeps the walk going.
    if (entry.kind == EntryKind::File && entry.depth > 0) files.insert(std::string(entry.relative));
    return true;
  });
  return files;
}

// One tree to build, as path and content pairs, with the files that should survive its ignore
// rules; `what` labels a failure.
struct TreeCase {
  const char* what;
  Files files;
  std::set<std::string> want;  // ignore files themselves left out of the comparison
};

void check_tree(const TreeCase& c) {
  TempTree tree;
  for (const auto& [path, content] : c.files) tree.write(path, content);
  std::set<std::string> got;
  for (const auto& file : walked_files(tree.root())) {
    // The last path component, or the whole path when it has no slash: "sub/.gitignore" gives
    // ".gitignore".
    const auto name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    // Drops the ignore files, a .git file and whatever lies inside a .git directory at any level,
    // so that the expected sets name ordinary files only.
    if (name != ".gitignore" && name != ".ignore" && name != ".git" && !file.starts_with(".git/") &&
        file.find("/.git/") == std::string::npos)
      got.insert(file);
  }
  EXPECT_EQ(got, c.want) << c.what;
}

TEST(Walker, AppliesIgnoreFilesAsGitDoes) {
  // A .git entry is what makes a tree a repository here, and .gitignore counts only inside one,
  // while .ignore works anywhere. Precedence goes by kind of file before depth: with "!*.md" in
  // the top .ignore and "*.md" in sub/.gitignore, sub/a.md stays. Among .gitignore files the
  // nested one wins, and a nested .git shuts out the parent's rules, so "*.txt" removes b.txt but
  // not inner/a.txt.
  const std::vector<TreeCase> cases = {
      {"negation re-includes a file",
       {{".git/HEAD", ""}, {".gitignore", "*.log\n!keep.log\n"}, {"a.log", ""}, {"keep.log", ""}, {"b.txt", ""}},
       {"keep.log", "b.txt"}},
      {"anchored pattern only at the top",
       {{".git/HEAD", ""}, {".gitignore", "/out\n"}, {"out/x", ""}, {"src/out/y", ""}},
       {"src/out/y"}},
      {"directory-only pattern spares a file of that name",
       {{".git/HEAD", ""}, {".gitignore", "tmp/\n"}, {"tmp/x", ""}, {"a/tmp", ""}},
       {"a/tmp"}},
      {"double star through directories",
       {{".git/HEAD", ""}, {".gitignore", "**/gen/*.c\n"}, {"gen/a.c", ""}, {"x/y/gen/b.c", ""}, {"x/gen/b.h", ""}},
       {"x/gen/b.h"}},
      {"an ignored directory is not entered, so negation inside it cannot help",
       {{".git/HEAD", ""}, {".gitignore", "build/\n!build/keep\n"}, {"build/keep", ""}, {"c", ""}},
       {"c"}},
      {"a nested file overrides its parent for its own subtree",
       {{".git/HEAD", ""}, {".gitignore", "*.txt\n"}, {"sub/.gitignore", "!*.txt\n"}, {"a.txt", ""}, {"sub/b.txt", ""}},
       {"sub/b.txt"}},
      {"a nested file's patterns are relative to its own directory",
       {{".git/HEAD", ""}, {"sub/.gitignore", "/x\n"}, {"x", ""}, {"sub/x", ""}, {"sub/y/x", ""}},
       {"x", "sub/y/x"}},
      {".ignore beats .gitignore",
       {{".git/HEAD", ""}, {".gitignore", "*.md\n"}, {".ignore", "!*.md\n"}, {"a.md", ""}},
       {"a.md"}},
      {".ignore in a parent beats .gitignore in a child",
       {{".git/HEAD", ""}, {".ignore", "!*.md\n"}, {"sub/.gitignore", "*.md\n"}, {"sub/a.md", ""}},
       {"sub/a.md"}},
      {".gitignore outside a repository does nothing", {{".gitignore", "*.txt\n"}, {"a.txt", ""}}, {"a.txt"}},
      {".ignore outside a repository still applies", {{".ignore", "*.txt\n"}, {"a.txt", ""}, {"b.rs", ""}}, {"b.rs"}},
      {"a linked worktree's .git file counts as a repository",
       {{".git", "gitdir: /nonexistent\n"}, {".gitignore", "*.txt\n"}, {"a.txt", ""}, {"b", ""}},
       {"b"}},
      {"the repository's exclude file applies",
       {{".git/info/exclude", "secret\n"}, {"secret", ""}, {"open", ""}},
       {"open"}},
      {"a nested repository does not see its parent's .gitignore",
       {{".git/HEAD", ""}, {".gitignore", "*.txt\n"}, {"inner/.git/HEAD", ""}, {"inner/a.txt", ""}, {"b.txt", ""}},
       {"inner/a.txt"}},
      {"hidden names are walked", {{".env", ""}, {".config/x", ""}}, {".env", ".config/x"}},
  };
  for (const auto& c : cases) check_tree(c);
}

// Rules above the starting directory are matched against paths from their own directory, not from
// the walk's root. Seen from src, "src/skip/" still removes skip/x.rs and "/src/ignored.txt" still
// removes ignored.txt, which leaves a.rs.
TEST(Walker, IgnoreFilesAboveTheRootTakePart) {
  TempTree tree;
  tree.write(".git/HEAD", "");
  tree.write(".gitignore", "*.gen\nsrc/skip/\n");
  tree.write(".ignore", "/src/ignored.txt\n");
  tree.write("src/a.gen", "");
  tree.write("src/a.rs", "");
  tree.write("src/ignored.txt", "");
  tree.write("src/skip/x.rs", "");
  EXPECT_EQ(walked_files(tree.path("src")), (std::set<std::string>{"a.rs"}));
}

TEST(Walker, GlobalRulesApplyOnlyInsideARepository) {
  auto global = IgnoreRules::parse("*.bak\n");
  WalkOptions options;
  options.global_rules = global;
  {
    TempTree tree;
    tree.write("a.bak", "");
    tree.write("a.c", "");
    EXPECT_EQ(walked_files(tree.root(), options), (std::set<std::string>{"a.bak", "a.c"}));
  }
  {
    TempTree tree;
    // An empty .git directory is enough to switch the global rules on.
    tree.mkdir(".git");
    tree.write("a.bak", "");
    tree.write("d/b.bak", "");
    tree.write("a.c", "");
    EXPECT_EQ(walked_files(tree.root(), options), (std::set<std::string>{"a.c"}));
    tree.write(".gitignore", "!d/b.bak\n");
    // The repository's own negation outranks the global "*.bak" for d/b.bak, while a.bak stays
    // out. The .gitignore shows up too, because walked_files does not filter ignore files as
    // check_tree does.
    EXPECT_EQ(walked_files(tree.root(), options), (std::set<std::string>{".gitignore", "a.c", "d/b.bak"}));
  }
}

TEST(Walker, TurnsIgnoreFilesOffOnRequest) {
  TempTree tree;
  tree.write(".ignore", "*\n");
  tree.write("a", "");
  WalkOptions options;
  options.ignore_files = false;
  EXPECT_EQ(walked_files(tree.root(), options), (std::set<std::string>{".ignore", "a"}));
}

TEST(Walker, FileFilterSelectsNamesButNeverOverridesIgnores) {
  TempTree tree;
  tree.write(".ignore", "skip.rs\n");
  tree.write("a.rs", "");
  tree.write("deep/b.rs", "");
  tree.write("deep/c.txt", "");
  tree.write("skip.rs", "");
  // std::get throws if the pattern failed to compile, which fails the test at once.
  auto glob = std::get<NameGlob>(NameGlob::compile("*.rs", NameGlob::kFilterDialect));
  WalkOptions options;
  // The options hold a bare pointer, so glob must outlive the walk. The directory "deep" does not
  // match "*.rs" but is still entered, and skip.rs matches but stays ignored.
  options.file_filter = &glob;
  EXPECT_EQ(walked_files(tree.root(), options), (std::set<std::string>{"a.rs", "deep/b.rs"}));
}

TEST(Walker, VisitsLinksWithoutFollowingThem) {
  TempTree tree;
  tree.write("real/file", "");
  tree.symlink(tree.path("real"), "dirlink");
  tree.symlink(tree.path("real/file"), "filelink");
  // This link points back at the root, so a walk that followed it would go round in a loop.
  tree.symlink(tree.root(), "real/loop");
  std::set<std::pair<std::string, EntryKind>> seen;
  walk(tree.root(), {}, [&](const WalkEntry& e) {
    if (e.depth > 0) seen.insert({std::string(e.relative), e.kind});
    return true;
  });
  // Nothing is listed below dirlink or real/loop, which shows that links are reported as entries
  // and not entered.
  EXPECT_EQ(seen, (std::set<std::pair<std::string, EntryKind>>{{"real", EntryKind::Directory},
                                                               {"real/file", EntryKind::File},
                                                               {"real/loop", EntryKind::Symlink},
                                                               {"dirlink", EntryKind::Symlink},
                                                               {"filelink", EntryKind::Symlink}}));
}

TEST(Walker, AlwaysVisitsTheRootAndVisitsDirectoriesBeforeTheirContents) {
  TempTree tree;
  tree.write(".git/HEAD", "");
  tree.write(".gitignore", "only.txt\nd/\n");
  tree.write("only.txt", "x");
  tree.write("d/e", "");
  std::vector<std::string> seen;
  // only.txt is ignored by the rule beside it, yet it is visited because it is the root of this
  // walk.
  walk(tree.path("only.txt"), {}, [&](const WalkEntry& e) {
    seen.push_back(std::string(e.path));
    EXPECT_EQ(e.kind, EntryKind::File);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{tree.path("only.txt")}));

  tree.write("n/m/k", "");
  std::vector<std::string> order;
  walk(tree.path("n"), {}, [&](const WalkEntry& e) {
    order.push_back(std::string(e.relative));
    return true;
  });
  // The root's relative path is empty. Each level has a single child, so this order tests parent
  // before child and does not depend on how siblings are sorted.
  EXPECT_EQ(order, (std::vector<std::string>{"", "m", "m/k"}));
}

TEST(Walker, StopsWhenTheVisitorSaysSo) {
  TempTree tree;
  for (int i = 0; i < 20; ++i) tree.write("f" + std::to_string(i), "");
  int visits = 0;
  // The third call returns false and must be the last; an unstopped walk would make 21 visits, the
  // root and twenty files.
  walk(tree.root(), {}, [&](const WalkEntry&) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
}

TEST(Walker, MissingRootVisitsNothing) {
  TempTree tree;
  int visits = 0;
  // The comma expression counts the visit and still returns true, so a count of zero means the
  // visitor was never called.
  walk(tree.path("absent"), {}, [&](const WalkEntry&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
}

// The steps build on each other: files written earlier stay in place, so each new expectation also
// shows which source wins.
TEST(GitGlobalIgnorePath, FollowsGitsConfigurationOrder) {
  TempTree home;
  EXPECT_EQ(git_global_ignore_path(home.root(), std::nullopt), home.path(".config/git/ignore"));
  EXPECT_EQ(git_global_ignore_path(home.root(), "/xdg"), "/xdg/git/ignore");
  // With neither a home nor an XDG directory there is no place to look, and the result is empty
  // rather than an error.
  EXPECT_EQ(git_global_ignore_path(std::nullopt, std::nullopt), std::nullopt);
  home.write(".config/git/config", "[core]\n\texcludesFile = /from/xdg\n");
  EXPECT_EQ(git_global_ignore_path(home.root(), std::nullopt), "/from/xdg");
  home.write(".gitconfig", "[user]\n  name = x\n[Core]\n  excludesfile = \"~/my ignores\"\n");
  // .gitconfig beats the XDG config, which still exists. "[Core]" and "excludesfile" match despite
  // their case, the quotes are removed, and "~" becomes the home directory.
  EXPECT_EQ(git_global_ignore_path(home.root(), std::nullopt), home.path("my ignores"));
}

}  // namespace
}  // namespace uruz::tools::walk
