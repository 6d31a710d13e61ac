/*
 * Checks which paths the workspace rules let through, on a real directory tree with links that
 * SetUp builds afresh for each fixture test. resolve_path follows every link and needs an existing
 * target, while resolve_path_for_write resolves the parent and keeps the last name as given.
 * Refusals arrive as PathRuleError, and their whole text is compared. path_within is tested on
 * plain strings, without the tree.
 */
#include "path_rules.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace uruz {
namespace {

namespace fs = std::filesystem;

// A canonical workspace `ws` holding file.txt, sub/ and a link out to a sibling
// directory outside the workspace.
class PathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // A named, writable string, because mkdtemp replaces the X's in place.
    std::string pattern = (fs::temp_directory_path() / "path-rules-XXXXXX").string();
    // Made canonical since resolved paths are compared with it: a temporary directory reached
    // through a link would otherwise never match.
    root_ = fs::canonical(mkdtemp(pattern.data()));
    ws_ = root_ / "ws";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(root_ / "outside");
    std::ofstream(ws_ / "file.txt") << "x";
    std::ofstream(root_ / "outside" / "secret.txt") << "s";
    fs::create_directory_symlink(root_ / "outside", ws_ / "out");
    fs::create_symlink(root_ / "outside" / "secret.txt", ws_ / "secret-link");
    fs::create_symlink(ws_ / "file.txt", ws_ / "inner-link");
  }
  // remove_all deletes links without following them.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path ws_;
};

// An empty `want` stands for the workspace itself, which differs from nullopt, a refusal.
struct ResolveCase {
  std::string path;
  std::optional<std::string> want;  // relative to the workspace; nullopt when refused
  std::string error;                // whole failure text when refused
};

TEST_F(PathRules, ResolvePathKeepsReadsInsideTheWorkspace) {
  std::string outside = (root_ / "outside" / "secret.txt").string();
  // The array size must match the rows: a larger number would add rows with an empty path. The NUL
  // row passes its length, 8 + 1 + 4 = 13, because the string constructor would otherwise stop at
  // the NUL.
  for (const auto& c : std::array<ResolveCase, 10>{{
           {".", "", ""},
           {"file.txt", "file.txt", ""},
           {"sub/../file.txt", "file.txt", ""},
           {"inner-link", "file.txt", ""},
           {"..", std::nullopt, "Path escapes workspace: .."},
           {outside, std::nullopt, "Path escapes workspace: " + outside},
           {"secret-link", std::nullopt, "Path escapes workspace: secret-link"},
           {"out/secret.txt", std::nullopt, "Path escapes workspace: out/secret.txt"},
           {"missing.txt", std::nullopt, "Failed to resolve path: No such file or directory"},
           // The system would stop at the NUL and find file.txt.
           {std::string("file.txt\0.bak", 13), std::nullopt, "Path contains a NUL character (U+0000): file.txt\\0.bak"},
       }}) {
    if (c.want) {
      // Appending an empty path would add a trailing separator and make the comparison fail, hence
      // the separate case for the workspace.
      EXPECT_EQ(resolve_path(ws_, c.path), c.want->empty() ? ws_ : ws_ / *c.want) << c.path;
    } else {
      try {
        resolve_path(ws_, c.path);
        // Reached only when nothing was thrown; it records the failure and lets the other rows
        // run.
        ADD_FAILURE() << c.path << " was accepted";
      } catch (const PathRuleError& e) {
        EXPECT_EQ(e.what(), c.error) << c.path;
      }
    }
  }
}

TEST_F(PathRules, ResolvePathForWriteChecksTheParentOnly) {
  std::string outside = (root_ / "outside" / "new.txt").string();
  // A path ending in ".." has no final name to create, so even "sub/..", which stays inside, is
  // refused as invalid. For "out/new.txt" the parent is a link, and following it leads outside.
  for (const auto& c : std::array<ResolveCase, 11>{{
           {"new.txt", "new.txt", ""},
           {"sub/new.txt", "sub/new.txt", ""},
           {"./sub/./new.txt", "sub/new.txt", ""},
           // The final component is not followed: the link itself is named.
           {"secret-link", "secret-link", ""},
           {"missing/new.txt", std::nullopt, "Invalid path or parent directory doesn't exist: missing/new.txt"},
           {"..", std::nullopt, "Invalid path or parent directory doesn't exist: .."},
           {"sub/..", std::nullopt, "Invalid path or parent directory doesn't exist: sub/.."},
           {"../new.txt", std::nullopt, "Path escapes workspace: ../new.txt"},
           {outside, std::nullopt, "Path escapes workspace: " + outside},
           {"out/new.txt", std::nullopt, "Path escapes workspace: out/new.txt"},
           {std::string("file.txt\0.bak", 13), std::nullopt, "Path contains a NUL character (U+0000): file.txt\\0.bak"},
       }}) {
    if (c.want) {
      EXPECT_EQ(resolve_path_for_write(ws_, c.path), ws_ / *c.want) << c.path;
    } else {
      try {
        resolve_path_for_write(ws_, c.path);
        ADD_FAILURE() << c.path << " was accepted";
      } catch (const PathRuleError& e) {
        EXPECT_EQ(e.what(), c.error) << c.path;
      }
    }
  }
}

TEST_F(PathRules, AWorkspaceThatDoesNotExistResolvesNothing) {
  fs::path gone = root_ / "gone";
  // Even "." fails, since the workspace itself has to exist.
  for (std::string path : {".", "file.txt"}) {
    try {
      resolve_path(gone, path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const PathRuleError& e) {
      // Wrapped in a string so that the text is compared; two C strings would be compared by
      // address.
      EXPECT_EQ(std::string(e.what()), "Failed to resolve path: No such file or directory") << path;
    }
  }
  try {
    resolve_path_for_write(gone, "new.txt");
    ADD_FAILURE() << "write path accepted";
  } catch (const PathRuleError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid path or parent directory doesn't exist: new.txt");
  }
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b/"));
  // "/a/bc" starts with the text "/a/b" but its second component differs, so a plain prefix test
  // would wrongly accept it.
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace uruz
