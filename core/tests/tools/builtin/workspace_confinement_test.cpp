// The file tools stay inside the workspace while links change under them, follow
// links that stay inside, refuse paths the system would cut short and files that
// are not regular files.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/ls.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/write.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;

// Swaps `place` between two forms (each made by a function at a temporary name and
// renamed over it) until stopped. The first form is in place when the value is made.
// Given `calls` (a count the test raises as each call starts), it flips once per
// call, at whatever point that call has reached: unpaced, a flipper that runs faster
// than the tool (as under ThreadSanitizer, which slows the tool and not the file
// system calls) changes the entry between every walk and open, and the tool rightly
// gives up on every call, so no call ever reads.
class Flipper {
 public:
  Flipper(fs::path place, std::function<void(const fs::path&)> first, std::function<void(const fs::path&)> second,
          const std::atomic<int>* calls = nullptr)
      : thread_((first(place), [this, place, first, second, calls] {
          const fs::path tmp = place.string() + ".flip";
          int seen = 0;
          for (bool one = false; !stop_.load(); one = !one) {
            if (calls) {
              while (!stop_.load() && calls->load() == seen) std::this_thread::yield();
              seen = calls->load();
            }
            std::error_code ec;
            fs::remove(tmp, ec);
            (one ? first : second)(tmp);
            fs::rename(tmp, place, ec);
          }
        })) {}
  ~Flipper() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One of each file tool.
struct FileTools {
  ReadTool read;
  WriteTool write;
  EditTool edit;
  PatchTool patch;
  LsTool ls;
  GrepTool grep;
  GlobTool glob;
};

auto link_to(fs::path target) {
  return [target](const fs::path& at) { fs::create_symlink(target, at); };
}

auto file_with(std::string text) {
  return [text](const fs::path& at) { std::ofstream(at) << text; };
}

TEST(WorkspaceConfinement, ALinkFlippedDuringReadsNeverShowsWhatIsOutside) {
  testing::TempDir dir;
  dir.write("outside/secret.txt", "OUTSIDE-SECRET\n");
  dir.write("ws/inner/notes.txt", "inside\n");
  ToolContext ctx(dir / "ws");
  FileTools t;
  struct Case {
    std::string name;
    Tool* tool;
    Json args;
    std::string place;  // what flips, in the workspace
    bool directory;     // a link to a directory (else a file swapped with a link to one)
  };
  const std::vector<Case> cases = {
      {"read", &t.read, Json{{"file_path", "flip"}}, "flip", false},
      {"ls", &t.ls, Json{{"path", "flipdir"}}, "flipdir", true},
      {"grep", &t.grep, Json{{"pattern", "SECRE[T]|insid[e]"}, {"path", "flipdir"}}, "flipdir", true},
      {"glob", &t.glob, Json{{"pattern", "*"}, {"path", "flipdir"}}, "flipdir", true},
  };
  for (const auto& c : cases) {
    const fs::path place = dir / "ws" / c.place;
    fs::remove(place);  // left by the case before
    std::atomic<int> calls{0};
    std::optional<Flipper> flipper;
    if (c.directory) flipper.emplace(place, link_to("inner"), link_to(dir / "outside"), &calls);
    else flipper.emplace(place, file_with("inside\n"), link_to(dir / "outside/secret.txt"), &calls);
    int inside = 0;
    for (int i = 0; i < 3000; ++i) {
      calls.fetch_add(1);
      ToolOutput out = run_tool(*c.tool, c.args, ctx);
      ASSERT_EQ(out.content.find("SECRET"), std::string::npos) << c.name << " call " << i << ": " << out.content;
      ASSERT_EQ(out.content.find("secret.txt"), std::string::npos) << c.name << " call " << i << ": " << out.content;
      if (out.content.find("inside") != std::string::npos || out.content.find("notes.txt") != std::string::npos)
        ++inside;
    }
    // The flips were seen: the calls did read inside between them.
    EXPECT_GT(inside, 0) << c.name;
  }
}

TEST(WorkspaceConfinement, DirectoriesMadeByWriteNeverLandOutside) {
  testing::TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "ws/inner");
  ToolContext ctx(dir / "ws");
  WriteTool write;
  int written = 0;
  {
    Flipper flipper(dir / "ws/d", link_to("inner"), link_to(dir / "outside"));
    // 400 writes, and on until one has landed inside: on a busy machine the flipper
    // may be left off the processor on its outside form for all 400 of them.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 400 || (written == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
      ToolOutput out =
          run_tool(write, Json{{"file_path", "d/n" + std::to_string(i) + "/deep/f.txt"}, {"content", "x"}}, ctx);
      if (out.success) ++written;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_GT(written, 0);
  size_t made = 0;
  for (const auto& entry : fs::directory_iterator(dir / "ws/inner")) made += fs::exists(entry.path() / "deep/f.txt");
  EXPECT_EQ(made, static_cast<size_t>(written));
}

TEST(WorkspaceConfinement, AbsoluteLinksAreFollowedWhenTheyStayInside) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  dir.write("ws/inner.txt", "inner text\n");
  dir.write("ws/sub/in-sub.txt", "in sub\n");
  dir.write("outside/secret.txt", "secret\n");
  fs::create_symlink(ws / "inner.txt", ws / "inner-link.txt");
  fs::create_symlink(ws / "sub", ws / "sub-link");
  fs::create_symlink(dir / "outside/secret.txt", ws / "out-link.txt");
  fs::create_symlink(ws / "../outside", ws / "out-dir");
  // The workspace reached through another name: inside once made canonical.
  fs::create_directory_symlink(ws, dir / "alias");
  fs::create_symlink(dir / "alias/inner.txt", ws / "alias-link.txt");
  ToolContext ctx(ws);
  ReadTool read;
  WriteTool write;
  struct Case {
    std::string path;
    std::optional<fs::path> lands;  // the file reached; none when refused
  };
  const std::vector<Case> cases = {
      {"inner-link.txt", ws / "inner.txt"},
      {"sub-link/in-sub.txt", ws / "sub/in-sub.txt"},
      {"sub-link/new/deeper.txt", ws / "sub/new/deeper.txt"},
      {"alias-link.txt", ws / "inner.txt"},
      {"out-link.txt", std::nullopt},
      {"out-dir/secret.txt", std::nullopt},
      {"out-dir/new.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    ToolOutput wrote = run_tool(write, Json{{"file_path", c.path}, {"content", "written " + c.path}}, ctx);
    ToolOutput got = run_tool(read, Json{{"file_path", c.path}}, ctx);
    if (c.lands) {
      EXPECT_TRUE(wrote.success) << c.path << ": " << wrote.content;
      EXPECT_EQ(read_file(*c.lands), "written " + c.path) << c.path;
      EXPECT_EQ(got.content, "     1\twritten " + c.path + "\n") << c.path;
    } else {
      EXPECT_FALSE(wrote.success) << c.path;
      EXPECT_FALSE(got.success) << c.path;
    }
  }
  EXPECT_EQ(read_file(dir / "outside/secret.txt"), "secret\n");
  EXPECT_FALSE(fs::exists(dir / "outside/new.txt"));
  EXPECT_TRUE(fs::is_symlink(ws / "inner-link.txt"));
}

TEST(WorkspaceConfinement, APathHoldingANulIsRefusedByEveryTool) {
  testing::TempDir dir;
  dir.write("ws/keep.txt", "keep\n");
  fs::create_directories(dir / "ws/sub");
  ToolContext ctx(dir / "ws");
  const std::string nul_path = std::string("keep.txt\0.bak", 13);
  const std::string dir_path = std::string("sub\0/..", 7);
  FileTools t;
  struct Case {
    std::string name;
    Tool* tool;
    Json args;
  };
  const std::vector<Case> cases = {
      {"write", &t.write, Json{{"file_path", nul_path}, {"content", "lost"}}},
      {"edit", &t.edit, Json{{"file_path", nul_path}, {"old_string", "keep"}, {"new_string", "lost"}}},
      {"patch", &t.patch, Json{{"file_path", nul_path}, {"diff", "@@ -1 +1 @@\n-keep\n+lost\n"}}},
      {"read", &t.read, Json{{"file_path", nul_path}}},
      {"ls", &t.ls, Json{{"path", dir_path}}},
      {"grep", &t.grep, Json{{"pattern", "keep"}, {"path", nul_path}}},
      {"glob path", &t.glob, Json{{"pattern", "*"}, {"path", dir_path}}},
      {"glob pattern", &t.glob, Json{{"pattern", nul_path}}},
  };
  for (const auto& c : cases) {
    ToolOutput out = run_tool(*c.tool, c.args, ctx);
    EXPECT_FALSE(out.success) << c.name << ": " << out.content;
    EXPECT_NE(out.content.find("NUL character (U+0000)"), std::string::npos) << c.name << ": " << out.content;
  }
  EXPECT_EQ(read_file(dir / "ws/keep.txt"), "keep\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "ws")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "sub"}));
}

TEST(SpecialFiles, ToolsRefuseWhatIsNotARegularFileAtOnce) {
  testing::TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (ws / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("pipe", ws / "pipe-link");
  ToolContext ctx(ws);
  FileTools t;
  struct Case {
    Tool* tool;
    Json args;
    std::string want;  // the whole failure text
  };
  const std::string pipe = (ws / "pipe").string(), sock_file = (ws / "sock").string();
  const std::vector<Case> cases = {
      {&t.read, Json{{"file_path", "pipe"}}, "Failed to read file " + pipe + ": not a regular file: a named pipe"},
      {&t.read, Json{{"file_path", "pipe-link"}}, "Failed to read file " + pipe + ": not a regular file: a named pipe"},
      {&t.read, Json{{"file_path", "sock"}}, "Failed to read file " + sock_file + ": not a regular file: a socket"},
      {&t.edit, Json{{"file_path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}},
       "Failed to read file " + pipe + ": not a regular file: a named pipe"},
      {&t.patch, Json{{"file_path", "pipe"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}},
       "Failed to read file " + pipe + ": not a regular file: a named pipe"},
      {&t.write, Json{{"file_path", "pipe"}, {"content", "x"}},
       "Failed to write file " + pipe + ": not a regular file: a named pipe"},
      {&t.ls, Json{{"path", "pipe"}}, "Not a directory: " + pipe},
  };
  for (const auto& c : cases) {
    ToolOutput out = run_tool(*c.tool, c.args, ctx);
    EXPECT_FALSE(out.success) << c.args.dump();
    EXPECT_EQ(out.content, c.want) << c.args.dump();
  }
  // A search passes special files over, named or met on the way.
  dir.write("ws/a.txt", "word\n");
  ToolOutput named = run_tool(t.grep, Json{{"pattern", "word"}, {"path", "pipe"}}, ctx);
  EXPECT_EQ(named.content, "No matches found for pattern: word");
  ToolOutput walked = run_tool(t.grep, Json{{"pattern", "word"}}, ctx);
  EXPECT_EQ(walked.content, ">a.txt:1: word\n\n1 match(es) in 1 file(s)");
  ::close(sock);
}

}  // namespace
}  // namespace uruz
