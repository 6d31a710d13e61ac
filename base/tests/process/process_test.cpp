#include "process/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include "file_io.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

// Whether `pid` has gone (a zombie waiting for its parent counts as gone); polls
// for a while, the bound only stops a hang.
bool becomes_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

template <class F>
auto on_strand(F make) {
  return runtime::block_on(asio::co_spawn(runtime::Runtime::get().task_executor(), make(), asio::use_awaitable));
}

TEST(CollectOutput, ReadsTheGivenDescriptorAndStopsAtTheCap) {
  char name[] = "/tmp/uruz-process-test-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  FileDescriptor file(fd);
  const std::string text(100000, 'x');
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto run = [&](ProcessSpec launch, size_t cap) {
    return on_strand([&]() -> asio::awaitable<CollectedOutput> {
      auto child = ChildProcess::spawn(co_await asio::this_coro::executor, launch);
      co_return co_await collect_output(*child, cap);
    });
  };
  ProcessSpec cat;
  cat.program = "cat";
  cat.stdin_fd = file.get();
  CollectedOutput whole = run(cat, text.size());
  EXPECT_FALSE(whole.over_cap);
  EXPECT_EQ(whole.output, text);
  EXPECT_EQ(whole.wait_status, 0);
  // A child that never stops writing is killed at the cap.
  ProcessSpec yes;
  yes.program = "yes";
  CollectedOutput endless = run(yes, 1000);
  EXPECT_TRUE(endless.over_cap);
  EXPECT_LE(endless.output.size(), 1000u);
  EXPECT_TRUE(WIFSIGNALED(endless.wait_status) && WTERMSIG(endless.wait_status) == SIGKILL) << endless.wait_status;
}

// The pids a command under the command helper prints, one a line, then the child.
struct Started {
  std::unique_ptr<ChildProcess> child;
  std::vector<pid_t> pids;
};

Started start_holding(const std::string& command, size_t pid_count) {
  return on_strand([&]() -> asio::awaitable<Started> {
    ProcessSpec launch;
    launch.program = "bash";
    launch.args = {"-c", command};
    launch.hold_descendants = true;
    auto executor = co_await asio::this_coro::executor;
    Started started;
    started.child = ChildProcess::spawn(executor, launch);
    asio::streambuf buffer;
    while (started.pids.size() < pid_count) {
      co_await asio::async_read_until(started.child->stdout_pipe(), buffer, '\n', asio::use_awaitable);
      std::istream in(&buffer);
      std::string line;
      std::getline(in, line);
      started.pids.push_back(std::stoi(line));
    }
    co_return std::move(started);
  });
}

// A text the system would cut at a NUL (or a variable's name at a "=") is refused
// before anything starts: the child never runs a shorter command than it was given.
TEST(ChildProcessSpawn, RefusesWhatTheSystemWouldCut) {
  const std::string nul("a\0b", 3);
  auto env = [](std::string name, std::string value) {
    return std::make_shared<const EnvMap>(EnvMap{{std::move(name), std::move(value)}});
  };
  struct Case {
    const char* name;
    ProcessSpec launch;
    std::string_view refusal;
  };
  std::vector<Case> cases;
  cases.push_back({"program", ProcessSpec{"echo" + nul, {}}, "the program contains a NUL character (U+0000)"});
  cases.push_back({"argument", ProcessSpec{"echo", {"ok", nul}}, "an argument contains a NUL character (U+0000)"});
  cases.push_back(
      {"directory", ProcessSpec{"echo", {}, "/tmp" + nul}, "the working directory contains a NUL character"});
  cases.push_back({"value", ProcessSpec{"echo", {}, {}, env("ZZ", nul)}, "an environment entry contains a NUL"});
  cases.push_back({"name", ProcessSpec{"echo", {}, {}, env(nul, "v")}, "an environment entry contains a NUL"});
  cases.push_back({"equals", ProcessSpec{"echo", {}, {}, env("A=B", "v")}, "an environment variable's name contains"});
  for (auto& c : cases) {
    for (bool holding : {false, true}) {
      c.launch.hold_descendants = holding;
      try {
        ChildProcess::spawn(runtime::Runtime::get().executor(), c.launch);
        ADD_FAILURE() << c.name << ": started";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument) << c.name;
        EXPECT_NE(std::string_view(e.what()).find(c.refusal), std::string_view::npos) << c.name << ": " << e.what();
      }
    }
  }
}

// Under the command helper, the kill and the SIGTERM of a child reach the processes
// that left its group and session: a setsid'd child, and the orphaned child of a
// setsid'd shell that has exited.
TEST(HeldDescendants, KillAndTerminateReachWhatLeftTheGroup) {
  const std::string command =
      "setsid sleep 100 & echo $!; setsid sh -c 'sleep 100 > /dev/null & echo $!'; echo $$; wait";
  for (bool kill : {true, false}) {
    Started started = start_holding(command, 3);
    if (kill) started.child->kill_group();
    else started.child->terminate_group();
    int code = on_strand([&]() -> asio::awaitable<int> { co_return co_await started.child->wait(); });
    EXPECT_EQ(code, -1) << kill;
    for (pid_t pid : started.pids) EXPECT_TRUE(becomes_gone(pid)) << pid << (kill ? " kill" : " terminate");
  }
}

TEST(HeldDescendants, TheChildEndsAsTheCommandDid) {
  struct Case {
    std::string command;
    int status;  // as waitpid reports it
  };
  for (const auto& c : std::vector<Case>{{"exit 3", 3 << 8}, {"kill -TERM $$", SIGTERM}, {"true", 0}}) {
    ProcessSpec launch;
    launch.program = "bash";
    launch.args = {"-c", c.command};
    launch.hold_descendants = true;
    CollectedOutput got = on_strand([&]() -> asio::awaitable<CollectedOutput> {
      auto child = ChildProcess::spawn(co_await asio::this_coro::executor, launch);
      co_return co_await collect_output(*child, 1000);
    });
    EXPECT_EQ(got.wait_status, c.status) << c.command;
  }
  ProcessSpec missing;
  missing.program = "no-such-program-anywhere";
  missing.hold_descendants = true;
  EXPECT_THROW(ChildProcess::spawn(runtime::Runtime::get().executor(), missing), std::system_error);
}

}  // namespace
}  // namespace uruz
