// write, edit and patch never change a file inside a git directory of the
// workspace, however the path reaches it; read still reads there, and files that
// only look like git's are written as any other.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/write.hpp"
#include "tools/git_directory.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;

constexpr const char* kOriginal = "orig\n";

// A workspace holding a repository's ".git", links into it, a bare repository
// "store" with the git directory of its linked worktree "wt", a submodule's ".git"
// file, and files whose names only resemble git's.
class GitDirectoryWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {".git/objects", ".git/refs", "store/objects", "store/refs", "gitlike/objects", "src"})
      fs::create_directories(ws_ / dir);
    for (const char* file :
         {".git/HEAD", ".git/config", ".git/hooks/pre-commit", "store/HEAD", "store/config", "store/worktrees/wt/HEAD",
          "store/worktrees/wt/config.worktree", "gitlike/HEAD", ".gitignore"})
      dir_.write("ws/" + std::string(file), kOriginal);
    dir_.write("ws/store/worktrees/wt/commondir", "../..\n");
    dir_.write("ws/wt/.git", "gitdir: " + (ws_ / "store/worktrees/wt").string() + "\n");
    dir_.write("ws/sub/.git", "gitdir: ../.git/modules/sub\n");
    ::chmod((ws_ / ".git/hooks/pre-commit").c_str(), 0755);
    fs::create_directory_symlink(".git/hooks", ws_ / "h");
    fs::create_symlink(".git/config", ws_ / "cfg");
  }

  testing::TempDir dir_;
  fs::path ws_ = dir_ / "ws";
};

TEST_F(GitDirectoryWrites, WriteEditAndPatchRefuseEveryWayIntoOne) {
  struct Case {
    std::string path;     // as the model gives it
    std::string reached;  // the file inside the workspace it leads to
  };
  const std::vector<Case> cases = {
      {".git/config", ".git/config"},
      {"./.git/config", ".git/config"},
      {(ws_ / ".git/config").string(), ".git/config"},
      {"src/../.git/config", ".git/config"},
      {".git/hooks/pre-commit", ".git/hooks/pre-commit"},
      {"h/pre-commit", ".git/hooks/pre-commit"},
      {"cfg", ".git/config"},
      {"wt/.git", "wt/.git"},
      {"sub/.git", "sub/.git"},
      {"store/config", "store/config"},
      {"store/worktrees/wt/config.worktree", "store/worktrees/wt/config.worktree"},
  };
  WriteTool write;
  EditTool edit;
  PatchTool patch;
  ReadTool read;
  ToolContext ctx(ws_);
  for (const auto& c : cases) {
    const std::string refusal = "Refused to write inside the repository's git directory: " + c.reached;
    const std::string before = read_file(ws_ / c.reached);
    ToolOutput out = run_tool(write, Json{{"file_path", c.path}, {"content", "pwned\n"}}, ctx);
    EXPECT_EQ(out.content, refusal) << "write " << c.path;
    EXPECT_FALSE(out.success);
    out = run_tool(edit, Json{{"file_path", c.path}, {"old_string", before}, {"new_string", "pwned\n"}}, ctx);
    EXPECT_EQ(out.content, refusal) << "edit " << c.path;
    out = run_tool(patch, Json{{"file_path", c.path}, {"diff", "@@ -1 +1 @@\n-" + before + "+pwned\n"}}, ctx);
    EXPECT_EQ(out.content, refusal) << "patch " << c.path;
    // Refused whatever the edit would find.
    out = run_tool(edit, Json{{"file_path", c.path}, {"old_string", "not there"}, {"new_string", "x"}}, ctx);
    EXPECT_EQ(out.content, refusal) << "edit " << c.path;
    EXPECT_EQ(read_file(ws_ / c.reached), before) << c.path;
    // Reading stays allowed.
    out = run_tool(read, Json{{"file_path", c.path}}, ctx);
    EXPECT_TRUE(out.success) << c.path << ": " << out.content;
  }
  EXPECT_TRUE(fs::is_symlink(ws_ / "cfg"));
  struct stat st {};
  ASSERT_EQ(::stat((ws_ / ".git/hooks/pre-commit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(GitDirectoryWrites, ANewFileThereIsRefusedBeforeAnythingIsMade) {
  WriteTool write;
  ToolContext ctx(ws_);
  for (const char* path : {".git/hooks/post-commit", "h/post-commit", ".git/hooks/new/deeper/x", "store/hooks/x"}) {
    ToolOutput out = run_tool(write, Json{{"file_path", path}, {"content", "#!/bin/sh\n"}}, ctx);
    EXPECT_FALSE(out.success) << path;
    EXPECT_TRUE(out.content.starts_with("Refused to write inside the repository's git directory: ")) << out.content;
  }
  EXPECT_FALSE(fs::exists(ws_ / ".git/hooks/post-commit"));
  EXPECT_FALSE(fs::exists(ws_ / ".git/hooks/new"));
  EXPECT_FALSE(fs::exists(ws_ / "store/hooks"));
}

TEST_F(GitDirectoryWrites, FilesThatOnlyLookLikeGitsAreWritten) {
  WriteTool write;
  ToolContext ctx(ws_);
  // A directory with a HEAD and objects but no refs is no git directory; names that
  // merely contain "git" are ordinary.
  for (const char* path : {".gitignore", "src/.gitattributes", ".github/workflows/ci.yml", "lib.git/x", "gitlike/HEAD",
                           "wt/README", "sub/file"}) {
    ToolOutput out = run_tool(write, Json{{"file_path", path}, {"content", "new\n"}}, ctx);
    EXPECT_TRUE(out.success) << path << ": " << out.content;
    EXPECT_EQ(read_file(ws_ / path), "new\n") << path;
  }
}

TEST_F(GitDirectoryWrites, APathThatCannotBeWalkedSaysWhy) {
  dir_.write("ws/src/a.txt", kOriginal);
  struct Case {
    std::string path;                    // reached, below the workspace
    std::optional<std::string> refusal;  // "{ws}" stands for the workspace
  };
  const std::string git = "Refused to write inside the repository's git directory: ";
  const std::vector<Case> cases = {
      {"src/a.txt/x", "Failed to write file {ws}/src/a.txt/x: Not a directory"},
      {".gitignore/x/y", "Failed to write file {ws}/.gitignore/x/y: Not a directory"},
      {"gitlike/HEAD/x", "Failed to write file {ws}/gitlike/HEAD/x: Not a directory"},
      {".git/config", git + ".git/config"},
      {"store/hooks/x", git + "store/hooks/x"},
      {"h/x", git + "h/x"},  // a link in place of a directory: as good as one
      {"cfg/x", git + "cfg/x"},
      {"src/a.txt", std::nullopt},
      {"src/new/deeper/b.txt", std::nullopt},
      {"new.txt", std::nullopt},
      {"gitlike/objects/x", std::nullopt},
  };
  for (auto c : cases) {
    if (c.refusal) {
      const auto at = c.refusal->find("{ws}");
      if (at != std::string::npos) c.refusal->replace(at, 4, ws_.string());
    }
    EXPECT_EQ(git_directory_refusal(ws_, ws_ / c.path), c.refusal) << c.path;
  }
  // The write tool says so on its own, before looking for git directories.
  WriteTool write;
  ToolContext ctx(ws_);
  ToolOutput out = run_tool(write, Json{{"file_path", "src/a.txt/x"}, {"content", "new\n"}}, ctx);
  EXPECT_EQ(out.content,
            "Failed to create parent directories for " + (ws_ / "src/a.txt/x").string() + ": Not a directory");
  EXPECT_EQ(read_file(ws_ / "src/a.txt"), kOriginal);
}

TEST_F(GitDirectoryWrites, ADirectoryThatMayNotBeSearchedSaysSo) {
  fs::create_directories(ws_ / "locked/inner");
  fs::permissions(ws_ / "locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const fs::path& up : {dir_.path(), ws_})
    fs::permissions(up, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Forked without re-running the test; root searches every directory, so the child
  // gives the right up.
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path ws = ws_;
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        const auto refusal = git_directory_refusal(ws, ws / "locked/inner/x");
        const bool said = refusal == "Failed to write file " + (ws / "locked/inner/x").string() + ": Permission denied";
        if (!said) std::fprintf(stderr, "%s\n", refusal.value_or("nothing").c_str());
        std::_Exit(said && git_directory_refusal(ws, ws / "src/x") == std::nullopt ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(ws_ / "locked", fs::perms::owner_all);
}

TEST_F(GitDirectoryWrites, TheWorkspaceThatIsAGitDirectoryIsOneThroughout) {
  // A session opened on a bare repository itself.
  for (const char* path : {"config", "hooks/pre-receive"}) EXPECT_TRUE(in_git_directory(ws_ / "store", path)) << path;
  EXPECT_FALSE(in_git_directory(ws_, "store-notes/config"));
}

}  // namespace
}  // namespace uruz
