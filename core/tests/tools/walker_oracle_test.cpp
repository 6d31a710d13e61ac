// Compares the walker with ripgrep's file listing on generated trees whose ignore
// files use only the rules both honour the same way.
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.hpp"
#include "tools/walk/walker.hpp"

namespace uruz::tools::walk {
namespace {

using testing::TempTree;

std::set<std::string> lines_of_command(const std::string& command) {
  std::set<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.insert(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  ::pclose(pipe);
  return lines;
}

bool have_ripgrep() { return std::system("rg --version >/dev/null 2>&1") == 0; }

// A random tree of small files and ignore files drawn from fixed pools.
void generate(const TempTree& tree, std::mt19937& rng) {
  const std::vector<std::string> dirs = {"", "src", "src/gen", "build", "a", "a/b", ".hidden", "docs/deep/er"};
  const std::vector<std::string> names = {"x.log", "keep.log", "y.txt", "z.rs", "README.md", "gen", ".env", "out"};
  const std::vector<std::string> patterns = {"*.log", "!keep.log",  "build/", "/src/gen", "gen/**", "**/z.rs",
                                             "a/b",   ".hidden",    "*.txt",  "!y.txt",   "/*.md",  "out",
                                             "!*.rs", "docs/**/er", "b/",     "[xy].*",   "?.rs",   "!a/"};
  auto pick = [&](const auto& pool) { return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(1, 100)(rng) <= percent; };
  if (chance(70)) tree.mkdir(".git");
  if (chance(20)) tree.mkdir("a/.git");
  for (const auto& dir : dirs) tree.mkdir(dir);
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      const std::string path = dir.empty() ? name : dir + "/" + name;
      if (chance(50) && !std::filesystem::exists(tree.path(path))) tree.write(path, "x\n");
    }
    for (const char* file : {".gitignore", ".ignore"}) {
      if (!chance(dir.empty() ? 70 : 30)) continue;
      std::string rules;
      for (int k = std::uniform_int_distribution<int>(1, 4)(rng); k > 0; --k) rules += pick(patterns) + "\n";
      tree.write(dir.empty() ? file : dir + "/" + file, rules);
    }
  }
}

TEST(WalkerOracle, ListsTheSameFilesAsRipgrep) {
  if (!have_ripgrep()) GTEST_SKIP() << "rg is not installed";
  TempTree home;  // an empty home: no user configuration on either side
  std::mt19937 rng(20240611);
  size_t excluded = 0;  // files the rules kept out, so the comparison is not trivial
  for (int round = 0; round < 40; ++round) {
    TempTree tree;
    generate(tree, rng);
    const auto want = lines_of_command("cd '" + tree.root() + "' && HOME='" + home.root() +
                                       "' XDG_CONFIG_HOME= RIPGREP_CONFIG_PATH= rg --files --hidden --no-messages");
    std::set<std::string> got;
    walk(tree.root(), {}, [&](const WalkEntry& e) {
      if (e.kind == EntryKind::File) got.insert(std::string(e.relative));
      return true;
    });
    EXPECT_EQ(got, want) << "round " << round << " in " << tree.root();
    if (got != want) break;
    // From a subdirectory the ignore files above it take part on both sides (ripgrep
    // matches them correctly when the subdirectory is its working directory).
    if (std::filesystem::is_directory(tree.path("a"))) {
      const auto want_below = lines_of_command("cd '" + tree.path("a") + "' && HOME='" + home.root() +
                                               "' XDG_CONFIG_HOME= RIPGREP_CONFIG_PATH= rg --files --hidden "
                                               "--no-messages");
      std::set<std::string> got_below;
      walk(tree.path("a"), {}, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::File) got_below.insert(std::string(e.relative));
        return true;
      });
      EXPECT_EQ(got_below, want_below) << "round " << round << " below a/ in " << tree.root();
    }
    WalkOptions everything;
    everything.ignore_files = false;
    walk(tree.root(), everything, [&](const WalkEntry& e) {
      excluded += e.kind == EntryKind::File && !want.count(std::string(e.relative));
      return true;
    });
  }
  EXPECT_GT(excluded, 100u);
}

}  // namespace
}  // namespace uruz::tools::walk
