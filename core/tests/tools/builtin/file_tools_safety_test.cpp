// The file-changing tools never reach out of the workspace through a link and never
// leave a half-written file behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/write.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;

// Two links lead out of "ws", one to a file and one to its directory, and the three tools are run
// through them. A failed result alone would not prove that nothing was written, so the outside
// file is read back after each case.
TEST(FileToolsSafety, ALinkPointingOutOfTheWorkspaceIsRefused) {
  testing::TempDir dir;
  dir.write("ws/keep.txt", "inside");
  dir.write("outside/target.txt", "outside original\n");
  fs::create_symlink(dir / "outside/target.txt", dir / "ws/leak.txt");
  fs::create_directory_symlink(dir / "outside", dir / "ws/out");
  ToolContext ctx(dir / "ws");

  WriteTool write;
  EditTool edit;
  PatchTool patch;
  struct Case {
    std::string name;
    Tool* tool;
    Json args;
  };
  // The edit and patch cases quote text that really stands in the outside file, so a refusal
  // cannot be explained by a search text or hunk that did not match.
  std::vector<Case> cases = {
      {"write through file link", &write, Json{{"file_path", "leak.txt"}, {"content", "pwned"}}},
      {"write through dir link", &write, Json{{"file_path", "out/target.txt"}, {"content", "pwned"}}},
      {"write new file through dir link", &write, Json{{"file_path", "out/new.txt"}, {"content", "pwned"}}},
      {"edit through file link", &edit,
       Json{{"file_path", "leak.txt"}, {"old_string", "outside"}, {"new_string", "x"}}},
      {"patch through file link", &patch,
       Json{{"file_path", "leak.txt"}, {"diff", "@@ -1 +1 @@\n-outside original\n+pwned\n"}}},
  };
  for (const auto& c : cases) {
    ToolOutput out = run_tool(*c.tool, c.args, ctx);
    EXPECT_FALSE(out.success) << c.name << ": " << out.content;
    EXPECT_EQ(read_file(dir / "outside/target.txt"), "outside original\n") << c.name;
  }
  // The loop reads only target.txt, so the new-file case needs its own check. The link must also
  // still be a link: swapping it for a regular file would leave the outside file unchanged too.
  EXPECT_FALSE(fs::exists(dir / "outside/new.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "ws/leak.txt"));
}

TEST(FileToolsSafety, ReplacingRefusesALinkSwappedInAfterResolution) {
  // The tools resolve first and write later; a link put in place in between must
  // not carry the write out.
  testing::TempDir dir;
  dir.write("ws/file.txt", "inside");
  dir.write("outside/target.txt", "outside original");
  fs::path resolved = dir / "ws/file.txt";
  fs::remove(resolved);
  fs::create_symlink(dir / "outside/target.txt", resolved);
  EXPECT_THROW(replace_file_in_workspace(dir / "ws", resolved.string(), "pwned"), FileError);
  EXPECT_EQ(read_file(dir / "outside/target.txt"), "outside original");
}

TEST(FileToolsSafety, AFailedWriteLeavesThePreviousContentWhole) {
  testing::TempDir dir;
  const std::string previous = "the previous content, line one\nline two\n";
  dir.write("ws/file.txt", previous);
  const std::string big(1 << 20, 'x');

  // A child process whose files may not grow past 16 bytes: the write fails
  // midway with EFBIG (root ignores permissions, not this limit).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child ignores SIGXFSZ because its default action would kill the process before the write
  // could return an error. The limit binds the child alone. It leaves through _exit, so no test
  // code runs twice, and status 3 tells the parent that FileError was thrown.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      replace_file_in_workspace(dir / "ws", (dir / "ws/file.txt").string(), big);
    } catch (const FileError&) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write was expected to fail";
  EXPECT_EQ(read_file(dir / "ws/file.txt"), previous);
  // The listing must hold file.txt alone, so a temporary file left over from the failed write
  // would show up here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "ws")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"file.txt"});
}

}  // namespace
}  // namespace uruz
