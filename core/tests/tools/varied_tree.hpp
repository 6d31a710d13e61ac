// A generated tree with the shapes that change the order and the cut of a walk:
// directories of varied width and depth, files and directories mixed in one
// listing, ignore files at several levels of a git repository, hidden names, links,
// CRLF lines and files with many matching lines.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "temp_tree.hpp"

namespace uruz::testing {

inline void write_varied_tree(const TempTree& tree, size_t files, uint32_t seed) {
  std::mt19937 rng(seed);
  tree.write(".git/HEAD", "ref: refs/heads/main\n");
  tree.write(".gitignore", "*.log\nbuild/\n");
  tree.write("a/.ignore", "!keep.log\nskip*\n");
  tree.write("a/b/.gitignore", "!*.log\n");
  const std::vector<std::string> dirs = {
      "", "a", "a/b", "a/b/c", "wide", ".hidden", "build", "deep/1/2/3/4", "mixed", "mixed/x", "mixed/y"};
  const std::vector<std::string> extensions = {".txt", ".rs", ".log", ".md", ".txt"};
  for (size_t i = 0; i < files; ++i) {
    const std::string& dir = dirs[rng() % dirs.size()];
    const std::string name =
        fmt::format("{}{}{}", i % 97 == 0 ? "skip" : "f", i, extensions[rng() % extensions.size()]);
    const bool crlf = rng() % 4 == 0;
    const size_t lines = i % 211 == 0 ? 400 : 1 + rng() % 30;
    std::string text;
    for (size_t l = 0; l < lines; ++l) {
      if (i % 211 == 0 || rng() % 9 == 0) text += fmt::format("line {} has a needle {}", l, rng() % 100);
      else text += fmt::format("line {} of file {}", l, i);
      text += crlf ? "\r\n" : "\n";
    }
    tree.write(dir.empty() ? name : dir + "/" + name, text);
  }
  tree.write("a/keep.log", "needle kept\n");
  tree.symlink("a/b", "mixed/link");
}

}  // namespace uruz::testing
