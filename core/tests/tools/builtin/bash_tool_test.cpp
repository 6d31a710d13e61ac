#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "process/process.hpp"
#include "process_probe.hpp"
#include "runtime/time.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/bash.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

using namespace std::chrono_literals;
using testing::becomes_gone;
using testing::run_tool;

class BashToolTest : public ::testing::Test {
 protected:
  ToolOutput bash(Json args) { return run_tool(tool_, std::move(args), ToolContext(dir_.path())); }
  testing::TempDir dir_;
  BashTool tool_;
};

TEST_F(BashToolTest, CollectsBothStreamsAndTheExitCode) {
  struct Case {
    std::string command;
    std::vector<std::string> want_any;  // acceptable outputs (stream order may vary)
    int exit_code;
  };
  std::vector<Case> cases = {
      {"echo a; echo b >&2", {"a\nb\n", "b\na\n"}, 0},
      {"exit 3", {""}, 3},
      {"kill -9 $$", {""}, -1},
      {"printf 'x\\r\\ny'", {"x\ny\n"}, 0},
      {"pwd", {dir_.path().string() + "\n"}, 0},
      {"cat; echo done", {"done\n"}, 0},  // standard input is the null device
      {"printf 'ok\\n\\377bad\\nafter\\n'",
       {"ok\n\xEF\xBF\xBD"
        "bad\nafter\n"},
       0},
  };
  for (const auto& c : cases) {
    ToolOutput out = bash(Json{{"command", c.command}});
    EXPECT_NE(std::find(c.want_any.begin(), c.want_any.end(), out.content), c.want_any.end())
        << c.command << " gave " << out.content;
    EXPECT_EQ(out.metadata, (Json{{"exit_code", c.exit_code}})) << c.command;
    EXPECT_EQ(out.success, c.exit_code == 0) << c.command;
  }
  EXPECT_EQ(bash(Json::object()).content, "command parameter is required");
}

// A call raced against a time-out that lands at any moment of it, also as its
// output readers start, from a task whose executor never runs a step at once (as
// a caller-first task's, which blocking calls from the host run on): every call
// ends, with the command's output or with the time-out. The time-outs spread over
// twice the shortest of a few calls without one, measured here, so that they land
// before and after the calls' ends however loaded the machine is.
TEST_F(BashToolTest, ACallWhoseTimeOutLandsAtAnyMomentEnds) {
  constexpr int kCalls = 400;
  const runtime::Executor queued = asio::require(runtime::Runtime::get().executor(), asio::execution::blocking.never);
  auto on_queued = [&](auto task) {
    return asio::co_spawn(asio::make_strand(queued), std::move(task), asio::use_future);
  };
  auto call = [this](runtime::Clock::duration limit) -> asio::awaitable<std::optional<ToolOutput>> {
    auto running = tool_.execute(Json{{"command", "echo hi"}}, ToolContext(dir_.path()));
    co_return co_await runtime::timeout(limit, std::move(running));
  };
  auto shortest = runtime::Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = runtime::Clock::now();
    ASSERT_TRUE(on_queued(call(std::chrono::hours(1))).get());
    shortest = std::min(shortest, runtime::Clock::now() - start);
  }
  std::minstd_rand random(5);
  const runtime::Clock::duration span = std::max<runtime::Clock::duration>(2 * shortest, std::chrono::milliseconds(3));
  std::uniform_int_distribution<int64_t> spread(0, span.count());
  int timed_out = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::optional<ToolOutput> out;
    ASSERT_NO_THROW(out = on_queued(call(runtime::Clock::duration(spread(random)))).get())
        << "call " << i << " ended without an outcome";
    if (!out) ++timed_out;
    else EXPECT_EQ(out->content, "hi\n");
  }
  EXPECT_GT(timed_out, 0);
  EXPECT_LT(timed_out, kCalls);
}

TEST_F(BashToolTest, TimeOutKillsTheWholeGroup) {
  // The shell prints its own pid and that of a background grandchild, then waits.
  ToolOutput out = bash(Json{{"command", "sleep 100 & echo $!; echo $$; sleep 10"}, {"timeout", 2000}});
  EXPECT_FALSE(out.success);
  EXPECT_FALSE(out.metadata);
  ASSERT_TRUE(out.content.ends_with("\n\n[Command timed out after 2000ms]")) << out.content;
  std::istringstream pids(out.content);
  pid_t grandchild = 0, shell = 0;
  pids >> grandchild >> shell;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(becomes_gone(shell));
  EXPECT_TRUE(becomes_gone(grandchild));
}

TEST_F(BashToolTest, AChildThatClosesItsOutputIsStillTimedOut) {
  // sh exits at once; the background sleep holds the pipes, then closes them and
  // keeps running: the limit covers the wait for exit too.
  ToolOutput out = bash(Json{{"command", "sh -c 'sleep 100 & echo $!; echo started'"}, {"timeout", 1500}});
  ASSERT_TRUE(out.content.ends_with("[Command timed out after 1500ms]")) << out.content;
  pid_t sleeper = std::stoi(out.content);
  EXPECT_TRUE(becomes_gone(sleeper));

  out = bash(Json{{"command", "exec >&- 2>&-; sleep 100"}, {"timeout", 1000}});
  EXPECT_EQ(out.content, "\n\n[Command timed out after 1000ms]");
}

// What a command starts in a session of its own (setsid), and what such a process
// leaves behind when it exits (a double fork), is killed with the command.
TEST_F(BashToolTest, TimeOutKillsWhatLeftTheGroup) {
  for (const char* command : {
           "setsid sleep 100 & echo $!; sleep 10",
           "setsid sh -c 'sleep 100 & echo $!'; sleep 10",
           "setsid sh -c 'sleep 100 > /dev/null 2>&1 & echo $!'; sleep 10",
       }) {
    ToolOutput out = bash(Json{{"command", command}, {"timeout", 1000}});
    ASSERT_TRUE(out.content.ends_with("\n\n[Command timed out after 1000ms]")) << command << ": " << out.content;
    pid_t escaped = std::stoi(out.content);
    EXPECT_TRUE(becomes_gone(escaped)) << command;
  }
}

TEST_F(BashToolTest, ACommandThatStopsItsParentIsStillTimedOut) {
  // The shell's parent is the helper that holds the command's tree (its name cut
  // to 15 characters); the command stops it. The pid goes to a file: output the
  // helper has not passed on yet when it is stopped never arrives. The time-out leaves a loaded machine time to start
  // the shell.
  std::string pid_file = (dir_.path() / "pid").string();
  const std::string command = "setsid sleep 100 & echo $! > " + pid_file +
                              "; [ \"$(cat /proc/$PPID/comm)\" = rir-uruz-comman ] && kill -STOP $PPID; sleep 100";
  ToolOutput out = bash(Json{{"command", command}, {"timeout", 3000}});
  ASSERT_TRUE(out.content.ends_with("\n\n[Command timed out after 3000ms]")) << out.content;
  EXPECT_TRUE(becomes_gone(std::stoi(testing::read_file(pid_file))));
}

TEST_F(BashToolTest, ADroppedCallKillsItsChildAndWhatLeftTheGroup) {
  std::string pid_file = (dir_.path() / "pid").string();
  // The shell's own pid, then a pid of a session of its own.
  for (std::string start : {"echo $$ > ", "setsid sleep 100 & echo $! > "}) {
    auto race = [&]() -> asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      ToolContext ctx(dir_.path());
      auto call = tool_.execute(Json{{"command", start + pid_file + "; sleep 100"}}, ctx);
      auto timer = runtime::sleep(1500ms);
      co_await (std::move(call) || std::move(timer));
    };
    runtime::block_on(race());
    pid_t started = std::stoi(testing::read_file(pid_file));
    EXPECT_TRUE(becomes_gone(started)) << start;
  }
}

TEST_F(BashToolTest, StreamsEveryLineInBoundedPiecesWhileCollectingUpToTheCap) {
  auto [tx, rx] = runtime::channel<ToolStreamEvent>(64);
  ToolContext ctx(dir_.path());
  ctx.stream_tx = tx;
  tx.reset();
  auto drain = [](runtime::Receiver<ToolStreamEvent> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> pieces;
    while (auto event = co_await rx.recv()) pieces.push_back(std::move(event->text));
    co_return pieces;
  };
  auto streamed = asio::co_spawn(runtime::Runtime::get().executor(), drain(std::move(rx)), asio::use_future);
  // 100,000 lines of 20 bytes: 2,000,000 bytes.
  ToolOutput out = run_tool(tool_, Json{{"command", "yes 0123456789012345678 | head -n 100000"}}, ctx);
  ctx.stream_tx.reset();
  EXPECT_TRUE(out.success);
  // 5,120 lines fill the cap exactly; the rest is left out and the cut marked.
  std::string head;
  for (int i = 0; i < 5120; ++i) head += "0123456789012345678\n";
  EXPECT_EQ(out.content, head + std::string(kProcessOutputCut));
  // Every line goes on, whole, the lines read at once together.
  std::string whole;
  for (const auto& piece : streamed.get()) {
    EXPECT_LE(piece.size(), kOutputPieceCap);
    EXPECT_TRUE(piece.ends_with("\n"));
    whole += piece;
  }
  EXPECT_EQ(whole.size(), 2000000u);
  EXPECT_TRUE(whole == [] {
    std::string all;
    for (int i = 0; i < 100000; ++i) all += "0123456789012345678\n";
    return all;
  }());
}

TEST_F(BashToolTest, TheCapHoldsForTheWholeTextWhateverTheLines) {
  const std::string cut(kProcessOutputCut);
  struct Case {
    std::string name;
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one long line without a newline", "head -c 1000000 /dev/zero | tr '\\0' x",
       std::string(kProcessOutputCap, 'x') + cut},
      {"a long last line keeps its head", "echo first; head -c 200000 /dev/zero | tr '\\0' y; echo",
       "first\n" + std::string(kProcessOutputCap - 6, 'y') + cut},
      {"the cut never splits a character", "printf a; for i in $(seq 60000); do printf '\\303\\251'; done",
       "a" +
           [] {
             std::string e;
             for (size_t i = 0; i < (kProcessOutputCap - 1) / 2; ++i) e += "\xC3\xA9";
             return e;
           }() +
           cut},
      {"invalid bytes in a long line are repaired", "printf '\\377'; head -c 300000 /dev/zero | tr '\\0' z",
       "\xEF\xBF\xBD" + std::string(kProcessOutputCap - 3, 'z') + cut},
      {"output that fits is whole", "head -c 50000 /dev/zero | tr '\\0' w; echo", std::string(50000, 'w') + "\n"},
  };
  for (const auto& c : cases) {
    ToolOutput out = bash(Json{{"command", c.command}});
    EXPECT_TRUE(out.success) << c.name;
    EXPECT_EQ(out.content.size(), c.want.size()) << c.name;
    EXPECT_TRUE(out.content == c.want) << c.name;
  }
}

TEST_F(BashToolTest, ALongLineIsStreamedInBoundedPiecesWhileOnlyItsHeadIsCollected) {
  struct Case {
    std::string name, command, want, collected;
  };
  std::string e;
  for (int i = 0; i < 100000; ++i) e += "\xC3\xA9";
  const std::string cut(kProcessOutputCut);
  const std::vector<Case> cases = {
      {"one byte characters", "head -c 3000000 /dev/zero | tr '\\0' q; printf '\\r\\nend'",
       std::string(3000000, 'q') + "\nend\n", std::string(kProcessOutputCap, 'q') + cut},
      {"two byte characters are never parted", "yes \xC3\xA9 | head -n 100000 | tr -d '\\n'; echo", e + "\n",
       e.substr(0, kProcessOutputCap) + cut},
      {"a line's \\r\\n across a piece's end", "head -c 65535 /dev/zero | tr '\\0' r; printf '\\r\\nnext\\n'",
       std::string(65535, 'r') + "\nnext\n", std::string(65535, 'r') + "\nnext\n"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = runtime::channel<ToolStreamEvent>(64);
    ToolContext ctx(dir_.path());
    ctx.stream_tx = tx;
    tx.reset();
    auto drain = [](runtime::Receiver<ToolStreamEvent> rx) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> texts;
      while (auto event = co_await rx.recv()) texts.push_back(std::move(event->text));
      co_return texts;
    };
    auto streamed = asio::co_spawn(runtime::Runtime::get().executor(), drain(std::move(rx)), asio::use_future);
    ToolOutput out = run_tool(tool_, Json{{"command", c.command}}, ctx);
    ctx.stream_tx.reset();
    EXPECT_TRUE(out.content == c.collected) << c.name;
    std::string whole;
    for (const auto& piece : streamed.get()) {
      EXPECT_LE(piece.size(), kOutputPieceCap) << c.name;
      EXPECT_TRUE(utf8::is_valid(piece)) << c.name;
      whole += piece;
    }
    EXPECT_EQ(whole.size(), c.want.size()) << c.name;
    EXPECT_TRUE(whole == c.want) << c.name;
  }
}

TEST_F(BashToolTest, ABurstOnStderrWithStdoutIdleDoesNotBlock) {
  ToolOutput out = bash(Json{{"command", "yes eeeeeeee | head -c 1000000 >&2; echo end"}});
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.metadata, (Json{{"exit_code", 0}}));
  // Collected up to the cap: the head of the line that did not fit, then the marker.
  EXPECT_EQ(out.content.size(), kProcessOutputCap + kProcessOutputCut.size());
  EXPECT_TRUE(out.content.ends_with(std::string("eeeeeee") + std::string(kProcessOutputCut)));
}

TEST_F(BashToolTest, CommandEnvReachesTheCommandBesideTheHostEnvironment) {
  BashTool tool(nullptr, std::make_shared<EnvMap>(EnvMap{{"FOO", "1"}, {"HOME", "/nowhere"}}));
  ::setenv("URUZ_HOST_VAR", "inherited", 1);
  ToolOutput out = run_tool(tool, Json{{"command", "echo $FOO $HOME $URUZ_HOST_VAR"}}, ToolContext(dir_.path()));
  EXPECT_EQ(out.content, "1 /nowhere inherited\n");
}

TEST_F(BashToolTest, LenientTimeoutAndTheSandbox) {
  EXPECT_TRUE(bash(Json{{"command", "true"}, {"timeout", "5"}}).success);
  EXPECT_TRUE(bash(Json{{"command", "true"}, {"timeout", -5}}).success);

  struct Recording final : BashSandbox {
    asio::awaitable<SandboxOutput> exec_command(std::string command, std::string dir) override {
      seen = command + "@" + dir;
      co_return SandboxOutput{"out;", "err", 2};
    }
    std::string seen;
  };
  auto sandbox = std::make_shared<Recording>();
  BashTool tool(sandbox);
  ToolOutput out = run_tool(tool, Json{{"command", "touch marker"}, {"timeout", 1}}, ToolContext(dir_.path()));
  EXPECT_EQ(sandbox->seen, "touch marker@/workspace");
  EXPECT_EQ(out.content, "out;err");
  EXPECT_EQ(out.metadata, (Json{{"exit_code", 2}}));
  EXPECT_FALSE(out.success);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "marker"));
}

}  // namespace
}  // namespace uruz
