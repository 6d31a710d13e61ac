/*
 * Starts a Python server with its standard input and output on two pipes and talks to it in lines.
 * The first line it prints is the port; after that, command() writes one JSON line and reads one
 * back. Answers are matched to commands by order alone, so commands must not overlap. wait_until()
 * builds polling on top of a caller's read function.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace uruz::testing {

namespace {
constexpr int kReadLimitMs = 60000;
}  // namespace

std::string ServerProcess::script_path(std::string_view script) {
  // Without URUZ_SOURCE_DIR the path is relative, so the test must run from the source root.
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/support/" + std::string(script);
}

ServerProcess::ServerProcess(std::string_view script, std::vector<std::string> args) : name_(script) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. If it inherited in[1], closing
  // to_child_ would not give it end of file. The dup2 copies at 0 and 1 lack the flag and survive
  // the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string path = script_path(script);
  char python[] = "python3";
  std::vector<char*> argv = {python, path.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this write end, read() could not report that the child had ended.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) throw std::runtime_error("failed to start " + name_);
  std::string line = read_line();
  port_ = static_cast<uint16_t>(std::stoi(line));
}

ServerProcess::~ServerProcess() {
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) {
    int status = 0;
    // 100 checks 50 ms apart give the child about 5 seconds to end by itself before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

std::string ServerProcess::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ServerProcess::read_line() {
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Bytes after the newline stay in buffer_ for the next call.
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{from_child_, POLLIN, 0};
    // The limit holds for each wait for more bytes, not for the whole line.
    if (poll(&p, 1, kReadLimitMs) <= 0) throw std::runtime_error(name_ + " did not answer");
    char chunk[65536];
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error(name_ + " ended");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Json ServerProcess::command(const Json& cmd) {
  std::string text = cmd.dump() + "\n";
  size_t off = 0;
  // write() may take only part of the text, so off tracks what is left.
  while (off < text.size()) {
    ssize_t n = write(to_child_, text.data() + off, text.size() - off);
    if (n <= 0) throw std::runtime_error("failed to write to " + name_);
    off += static_cast<size_t>(n);
  }
  Json answer = Json::parse(read_line());
  if (answer.contains("error")) throw std::runtime_error(name_ + ": " + answer["error"].dump());
  return answer;
}

Json ServerProcess::wait_until(const std::function<Json()>& read, const std::function<bool(const Json&)>& ready,
                               std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Json seen = read();
  while (!ready(seen)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // ADD_FAILURE does not stop the test, so the caller goes on with the last value.
      ADD_FAILURE() << name_ << " never saw what the test waited for: " << seen.dump();
      return seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = read();
  }
  return seen;
}

std::string ServerProcess::header(const Json& request, std::string_view name) {
  auto lower = [](std::string s) {
    // std::tolower is undefined for negative values, hence the cast to unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& pair : request["headers"])
    if (lower(pair[0].get<std::string>()) == lower(std::string(name))) return pair[1].get<std::string>();
  return "";
}

}  // namespace uruz::testing
