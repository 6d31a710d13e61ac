/*
 * Runs the git_worktree tool against real repositories in a temporary directory and checks its
 * text, its metadata and what is left on disk. The fixture makes a repository with one commit, and
 * its call helpers run the tool with that repository, or another directory, as the workspace. The
 * repository sits one level below the temporary directory because worktrees are placed beside it.
 * Two tests change PATH, which belongs to the whole process, and put it back before they end.
 */
#include "tools/builtin/git_worktree.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::run_tool;

// Runs git in `dir` directly (test set-up only); fails the test on a non-zero exit.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  // Single quotes keep spaces and shell characters in an argument literal, so no argument or
  // directory given here may contain a single quote itself.
  std::string line = "git -C '" + dir.string() + "'";
  for (const auto& a : args) line += " '" + a + "'";
  line += " >/dev/null 2>&1";
  // ASSERT_EQ returns from this helper only; the caller runs on with the failure recorded.
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// A repository at <tmp>/app with one commit on branch "main".
class GitWorktreeTest : public ::testing::Test {
 protected:
  // The branch name is given explicitly because the default depends on the git configuration of
  // the machine, and the tests expect "main" in their output. Name and email are set in the
  // repository since git refuses to commit without an identity.
  void SetUp() override {
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    git(repo_, {"config", "user.email", "t@example.com"});
    git(repo_, {"config", "user.name", "T"});
    dir_.write("app/README", "hello\n");
    git(repo_, {"add", "README"});
    git(repo_, {"commit", "-q", "-m", "first commit"});
  }
  // The context is built anew for each call, so one tool object can be run from the main
  // repository, a linked worktree or a directory without a repository.
  ToolOutput call(Json args, const fs::path& workspace) {
    return run_tool(tool_, std::move(args), ToolContext(workspace));
  }
  ToolOutput call(Json args) { return call(std::move(args), repo_); }

  // dir_ must stay declared before repo_, whose initialiser reads it.
  testing::TempDir dir_;
  fs::path repo_ = dir_ / "app";
  GitWorktreeTool tool_;
};

TEST_F(GitWorktreeTest, SchemaListsCommandsAndExamples) {
  EXPECT_EQ(tool_.name(), "git_worktree");
  Json schema = tool_.parameters();
  EXPECT_EQ(schema["required"], Json::array({"command"}));
  EXPECT_EQ(schema["properties"]["command"]["enum"], Json::array({"create", "list", "remove", "status"}));
  EXPECT_EQ(schema["properties"]["new_branch"]["type"], "boolean");
  EXPECT_EQ(schema["examples"].size(), 3u);
  EXPECT_EQ(schema["additionalProperties"], false);
}

// One worktree goes through its whole life here, and each step builds on the state the previous
// one left.
TEST_F(GitWorktreeTest, CreateListStatusAndRemoveAWorktree) {
  ToolOutput created = call(Json{{"command", "create"}, {"branch", "feature/test"}});
  ASSERT_TRUE(created.success) << created.content;
  // No path was given, so the tool picks one beside the repository: its name, a dash and the
  // branch. The slash in the branch becomes a directory level, so "app" and "feature/test" give
  // <tmp>/app-feature/test.
  fs::path target = dir_ / "app-feature/test";
  EXPECT_TRUE(fs::exists(target / "README"));
  EXPECT_TRUE(created.content.starts_with("Created worktree at: " + target.string() + "\nBranch: feature/test\n"))
      << created.content;
  EXPECT_EQ(*created.metadata, (Json{{"path", target.string()}, {"branch", "feature/test"}}));

  ToolOutput listed = call(Json{{"command", "list"}});
  ASSERT_TRUE(listed.success) << listed.content;
  EXPECT_EQ(listed.content,
            "Worktrees (2):\n  " + repo_.string() + "  [main]\n  " + target.string() + "  [feature/test]");
  EXPECT_EQ(*listed.metadata, (Json{{"count", 2}}));

  // In the linked worktree, clean and then with three changes.
  ToolOutput clean = call(Json{{"command", "status"}}, target);
  ASSERT_TRUE(clean.success);
  // The commit id differs from run to run, so the text is checked in two parts: up to the
  // "Commit:" label, and from the commit's subject onwards.
  EXPECT_TRUE(clean.content.starts_with("Workspace: " + target.string() + "\nBranch:    feature/test\nCommit:    "))
      << clean.content;
  EXPECT_NE(clean.content.find("first commit\nStatus:    clean\nWorktree:  yes (linked)"), std::string::npos)
      << clean.content;
  // One tracked file is changed and two untracked ones are added, so the expected count is 1 + 2 =
  // 3. Each stream is a temporary that closes at the end of its statement, so the content is on
  // disk before status runs.
  std::ofstream(target / "README") << "changed\n";
  std::ofstream(target / "a.txt") << "a\n";
  std::ofstream(target / "b.txt") << "b\n";
  ToolOutput dirty = call(Json{{"command", "status"}}, target);
  EXPECT_NE(dirty.content.find("Status:    3 uncommitted change(s)\n"), std::string::npos) << dirty.content;
  EXPECT_EQ(*dirty.metadata, (Json{{"branch", "feature/test"}, {"is_worktree", true}, {"dirty_count", 3}}));

  // The changes belong to the linked worktree; the main one still reports itself clean.
  ToolOutput main_status = call(Json{{"command", "status"}});
  EXPECT_NE(main_status.content.find("Status:    clean\nWorktree:  no (main)"), std::string::npos)
      << main_status.content;

  // A dirty worktree needs force.
  ToolOutput refused = call(Json{{"command", "remove"}, {"path", "../app-feature/test"}});
  EXPECT_FALSE(refused.success);
  EXPECT_FALSE(refused.metadata);
  EXPECT_TRUE(fs::exists(target));
  ToolOutput removed = call(Json{{"command", "remove"}, {"path", "../app-feature/test"}, {"force", true}});
  EXPECT_TRUE(removed.success) << removed.content;
  EXPECT_FALSE(fs::exists(target));
  // The list is asked again because a deleted directory alone would not show that git has dropped
  // its record of the worktree.
  EXPECT_EQ(call(Json{{"command", "list"}}).content, "Worktrees (1):\n  " + repo_.string() + "  [main]");
}

TEST_F(GitWorktreeTest, ListShowsDetachedAndBareWorktrees) {
  // With --detach the worktree has a commit checked out but no branch, so the list puts "(detached
  // HEAD)" where the branch name would stand.
  git(repo_, {"worktree", "add", "-q", "--detach", (dir_ / "loose").string()});
  EXPECT_EQ(call(Json{{"command", "list"}}).content,
            "Worktrees (2):\n  " + repo_.string() + "  [main]\n  " + (dir_ / "loose").string() + "  [(detached HEAD)]");
  // A bare repository has no branch checked out in a working tree, so its line ends in "(bare)"
  // without square brackets. The clone does not take over the source's worktrees, hence a count of
  // 1.
  fs::path bare = dir_ / "bare.git";
  git(dir_.path(), {"clone", "-q", "--bare", repo_.string(), bare.string()});
  EXPECT_EQ(call(Json{{"command", "list"}}, bare).content, "Worktrees (1):\n  " + bare.string() + "  (bare)");
}

TEST_F(GitWorktreeTest, ExistingBranchAndGitFailures) {
  // The branch is made without being checked out, so a worktree can still take it when new_branch
  // is false.
  git(repo_, {"branch", "topic"});
  ToolOutput created =
      call(Json{{"command", "create"}, {"branch", "topic"}, {"path", "../topic-wt"}, {"new_branch", false}});
  ASSERT_TRUE(created.success) << created.content;
  EXPECT_TRUE(fs::exists(dir_ / "topic-wt/README"));
  // The branch is taken now: git's own message, trimmed, as a failure.
  ToolOutput again = call(Json{{"command", "create"}, {"branch", "topic"}, {"path", "../again"}});
  // new_branch is left out here, which makes the tool ask for a new branch, and "topic" exists
  // already. Only the branch name is looked for, since the rest of the wording is git's.
  EXPECT_FALSE(again.success);
  EXPECT_NE(again.content.find("topic"), std::string::npos) << again.content;
  EXPECT_FALSE(again.content.ends_with("\n"));
  EXPECT_FALSE(again.metadata);
}

// The message is compared with the whole output, not a part of it. The placeholder is needed
// because the temporary directory's path is known only when the test runs.
struct FailureCase {
  const char* name;
  Json args;
  std::string message;  // "{root}" stands for the directory worktrees must stay in
};

TEST_F(GitWorktreeTest, BadArgumentsAndRefusedValuesFailWithoutRunningGitWork) {
  // Values starting with '-' are refused because git could take them for options. The strings with
  // a NUL pass their length, as the constructor would otherwise stop at the NUL: "wt", NUL, "/.."
  // is 6 bytes. Worktrees must stay within <tmp>, the parent of the repository; from <tmp>/app,
  // "../../elsewhere" climbs one level too far. The message shows the joined path with its ".."
  // parts still in it.
  const std::vector<FailureCase> cases = {
      {"no command", Json::object(), "command parameter is required"},
      {"command not a string", Json{{"command", 3}}, "command parameter is required"},
      {"capital command", Json{{"command", "LIST"}}, "Unknown subcommand: LIST. Use: create, list, remove, status"},
      {"create without branch", Json{{"command", "create"}}, "branch parameter is required for create"},
      {"remove without path", Json{{"command", "remove"}}, "path parameter is required for remove"},
      {"option as branch", Json{{"command", "create"}, {"branch", "--orphan"}},
       "branch must not begin with '-': --orphan"},
      {"option as base", Json{{"command", "create"}, {"branch", "x"}, {"base", "--detach"}},
       "base must not begin with '-': --detach"},
      {"option as path", Json{{"command", "create"}, {"branch", "x"}, {"path", "-f"}},
       "path must not begin with '-': -f"},
      {"option as removed path", Json{{"command", "remove"}, {"path", "--force"}},
       "path must not begin with '-': --force"},
      // git would be handed the text cut at the NUL.
      {"NUL in a path", Json{{"command", "create"}, {"branch", "x"}, {"path", std::string("wt\0/..", 6)}},
       "path must not contain a NUL character (U+0000)"},
      {"NUL in a removed path", Json{{"command", "remove"}, {"path", std::string("wt\0", 3)}},
       "path must not contain a NUL character (U+0000)"},
      {"bad branch name", Json{{"command", "create"}, {"branch", "a..b"}}, "Invalid branch name: a..b"},
      {"branch with a space", Json{{"command", "create"}, {"branch", "a b"}}, "Invalid branch name: a b"},
      {"create outside", Json{{"command", "create"}, {"branch", "x"}, {"path", "/"}},
       "Worktree path must stay within {root}: /"},
      {"create above", Json{{"command", "create"}, {"branch", "x"}, {"path", "../../elsewhere"}},
       "Worktree path must stay within {root}: " + (repo_ / "../../elsewhere").string()},
      {"remove outside", Json{{"command", "remove"}, {"path", "../../x"}},
       "Worktree path must stay within {root}: " + (repo_ / "../../x").string()},
  };
  for (const auto& c : cases) {
    ToolOutput out = call(c.args);
    std::string expected = c.message;
    // A message holds the placeholder at most once, so one replacement of its 6 characters is
    // enough.
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, dir_.path().string());
    EXPECT_FALSE(out.success) << c.name;
    EXPECT_EQ(out.content, expected) << c.name;
    EXPECT_FALSE(out.metadata) << c.name;
  }
  // Nothing was created by any of them.
  EXPECT_EQ(call(Json{{"command", "list"}}).content, "Worktrees (1):\n  " + repo_.string() + "  [main]");
}

// Even an unknown command gets this answer, so the repository check comes before the command is
// looked at. The directory lies beside the fixture's repository and not in it, because git also
// searches parent directories.
TEST_F(GitWorktreeTest, OutsideARepositoryEveryCommandSaysSo) {
  fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  for (const char* command : {"list", "create", "remove", "status", "nonsense"}) {
    ToolOutput out = call(Json{{"command", command}, {"branch", "b"}, {"path", "p"}}, plain);
    EXPECT_FALSE(out.success) << command;
    EXPECT_EQ(out.content, "Not a git repository: " + plain.string()) << command;
  }
}

// A fake git first on PATH writes each argument vector (one argument a line, a
// blank line after each call) and hands over to the real git.
TEST_F(GitWorktreeTest, GitGetsTheExactArgumentVectors) {
  // The script must start the real git by its full path. By name it would find itself first on
  // PATH and call itself without end.
  std::string real_git;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "git")) {
      real_git = (fs::path(dir) / "git").string();
      break;
    }
  ASSERT_FALSE(real_git.empty());
  fs::path bin = dir_ / "bin";
  fs::path log = dir_ / "calls.log";
  dir_.write("bin/git", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                            "'; done\necho >> '" + log.string() + "'\nexec " + real_git + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  // The value is copied before setenv, which may invalidate the pointer getenv returned. PATH is
  // restored before the results are checked.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  // "yes" is not a boolean, and the log below still shows -b, so the value counts as if it were
  // left out. The second call fails in git, but its arguments are logged all the same.
  ToolOutput created = call(Json{{"command", "create"}, {"branch", "feature/test"}, {"new_branch", "yes"}});
  ToolOutput existing = call(Json{{"command", "create"}, {"branch", "main"}, {"path", "../m"}, {"new_branch", false}});
  ToolOutput removed = call(Json{{"command", "remove"}, {"path", "../app-feature/test"}, {"force", true}});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(created.success) << created.content;
  EXPECT_TRUE(removed.success) << removed.content;
  EXPECT_FALSE(existing.success);  // main is checked out in the workspace already

  std::string target = (dir_ / "app-feature/test").string();
  // A path given to create is joined to the workspace and keeps its "..", while remove hands git
  // the path just as the caller wrote it.
  std::string m = (repo_ / "../m").string();
  // Every git starts with the settings that switch its commands off; the filter
  // settings are read before git touches files: in the workspace, and in the
  // worktree that is removed and its submodules.
  auto git_call = [](const std::string& args) {
    // The script writes one argument a line and then an empty line, so args must end in a newline
    // and the one added here stands for the empty line.
    return "-c\ncore.hooksPath=/dev/null\n-c\ncore.fsmonitor=false\n-c\nlog.showSignature=false\n" + args + "\n";
  };
  const std::string repo_check = git_call("rev-parse\n--git-dir\n");
  const std::string filters = git_call("config\n--show-origin\n--null\n--get-regexp\n^filter\\.\n");
  const std::string submodules = git_call("submodule\n--quiet\nforeach\n--recursive\nprintf '%s\\0' \"$(pwd -P)\"\n");
  // The whole log is compared, so the order and number of calls count too: 4 for each create
  // (repository check, branch name, filters, add) and 5 for the remove (repository check, filters
  // twice, submodules, remove), 13 in all. The "--" ends the options before the path.
  EXPECT_EQ(testing::read_file(log), repo_check + git_call("check-ref-format\n--branch\nfeature/test\n") + filters +
                                         git_call("worktree\nadd\n-b\nfeature/test\n--\n" + target + "\nHEAD\n") +
                                         repo_check + git_call("check-ref-format\n--branch\nmain\n") + filters +
                                         git_call("worktree\nadd\n--\n" + m + "\nmain\n") + repo_check + filters +
                                         filters + submodules +
                                         git_call("worktree\nremove\n--force\n--\n../app-feature/test\n"));
}

// Without a git to start, is_git_repo answers false while run_git throws. The checks in between do
// not return early, since that would leave the broken PATH to later tests.
TEST(GitWorktree, AGitThatCannotStartIsAnErrorOfTheCall) {
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent-dir", 1);
  testing::TempDir dir;
  EXPECT_FALSE(runtime::block_on(is_git_repo(dir.path())));
  try {
    runtime::block_on(run_git(dir.path(), {"status"}));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to execute git: ")) << e.what();
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace uruz
