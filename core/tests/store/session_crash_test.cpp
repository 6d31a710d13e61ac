// A process saving a session is killed at random moments: the session file must
// always hold a whole record, the last one saved or the one being saved.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "store/file_session_store.hpp"
#include "store/session_data.hpp"
#include "tools/temp_dir.hpp"

extern char** environ;

namespace uruz {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVariable = "URUZ_CRASH_SAVER_DIR";
constexpr const char* kId = "crashing";

// The text of message `i`: its number, then 1 to 4 KB of filler.
std::string message_text(size_t i) { return fmt::format("{}:{}", i, std::string(1024 + (i * 797) % 3072, 'x')); }

void append_line(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The last number on a line beginning with `word` in the progress file; -1 for none.
long last_with(const std::string& progress, const std::string& word) {
  long found = -1;
  size_t at = 0;
  while (at < progress.size()) {
    size_t end = progress.find('\n', at);
    if (end == std::string::npos) break;  // a line cut by the kill
    std::string line = progress.substr(at, end - at);
    if (line.starts_with(word + " ")) found = std::stol(line.substr(word.size() + 1));
    at = end + 1;
  }
  return found;
}

// The helper mode of this test binary: run only by the test below, with the
// directory in the environment. Saves one session with one message more each time
// until it is killed, noting "begin N" before and "done N" after each save.
TEST(SessionFileCrash, DISABLED_SaverChild) {
  const char* dir = std::getenv(kDirVariable);
  ASSERT_TRUE(dir);
  const fs::path progress = fs::path(dir) / "progress";
  auto store = runtime::block_on(FileSessionStore::create(fs::path(dir) / "sessions"));
  SessionData data;
  if (auto stored = runtime::block_on(store->load(kId))) {
    data = std::move(*stored);
  } else {
    data.id = kId;
    data.config.workspace = dir;
  }
  for (;;) {
    data.messages.push_back(Message::user(message_text(data.messages.size())));
    append_line(progress, fmt::format("begin {}", data.messages.size()));
    runtime::block_on(store->save(data));
    append_line(progress, fmt::format("done {}", data.messages.size()));
  }
}

TEST(SessionFileCrash, AKilledSaverLeavesTheLastOrTheNextRecord) {
  testing::TempDir tmp;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(fmt::format("{}={}", kDirVariable, tmp.path().string()));
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SessionFileCrash.DISABLED_SaverChild";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string path = self;
  char* argv[] = {path.data(), filter.data(), disabled.data(), nullptr};

  auto store = runtime::block_on(FileSessionStore::create(tmp / "sessions"));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fs::remove(tmp / "progress");
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Wait for the first save of this run, then let it go on for a random while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (last_with(testing::read_file(tmp / "progress"), "done") < 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the saver ended by itself";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the saver never saved";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string progress = testing::read_file(tmp / "progress");
    const long done = last_with(progress, "done");
    const long begun = last_with(progress, "begin");
    auto stored = runtime::block_on(store->load(kId));
    ASSERT_TRUE(stored);
    const long held = static_cast<long>(stored->messages.size());
    EXPECT_TRUE(held == done || held == begun) << "file holds " << held << ", done " << done << ", begun " << begun;
    for (size_t i = 0; i < stored->messages.size(); ++i) ASSERT_EQ(stored->messages[i].text(), message_text(i)) << i;
    // A temporary file cut short by the kill never shows as a session.
    EXPECT_EQ(runtime::block_on(store->list()), std::vector<std::string>{kId});
  }
}

}  // namespace
}  // namespace uruz
