/*
 * Starts the Python servers that the MCP tests talk to and lets the tests observe them from
 * outside. A stdio fixture is handed over as a transport, while HttpFixture owns a child process
 * and a temporary directory through which the two exchange files: the port, the recorded requests
 * and the printed output. Its constructor returns once the port is known and accepts a connection,
 * and its destructor ends the child before removing the directory. The group helpers read /proc
 * and so depend on Linux. The remaining helpers turn requests, exceptions and tool results into
 * plain values to compare.
 */
#include "mcp_servers.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "file_io.hpp"
#include "runtime/runtime.hpp"

namespace uruz::testing {

std::shared_ptr<StdioTransport> start_fixture(const std::string& mode, uint64_t timeout_secs,
                                              std::vector<std::string> args, EnvMap env) {
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  std::vector<std::string> argv{std::string(root ? root : ".") + "/tests/support/mcp_fixture.py", mode};
  argv.insert(argv.end(), args.begin(), args.end());
  return runtime::block_on(StdioTransport::spawn_with_timeout("python3", argv, std::move(env), timeout_secs));
}

// This asks the same python3 that PATH gives the fixtures, so scripts and interpreter belong
// together. The line end that print adds is stripped, or it would become part of each path built
// from the result.
std::string python_scripts_dir() {
  FILE* pipe = ::popen("python3 -c 'import sysconfig; print(sysconfig.get_path(\"scripts\"))'", "r");
  if (!pipe) throw std::runtime_error("cannot run python3");
  char buffer[4096];
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool group_alive(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool alive = false;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    // Only the entries of /proc whose names are all digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is looked at: its file then reads as an error.
    FileDescriptor stat(open_beneath_no_links(::dirfd(proc), (name + "/stat").c_str(), O_RDONLY));
    if (!stat) continue;
    std::string text;
    try {
      text = read_descriptor(stat.get());
    } catch (const FileError&) {
      continue;
    }
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // For "12 (a) b) S 1 7 ..." the last ")" is the one before " S 1 7", which gives the state S,
    // the parent 1 and the group 7. Searching for the first ")" would misread such a name.
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    // Z and X mark processes that have ended but still have an entry, for instance because their
    // parent has not collected them.
    if (pgrp == pgid && state != 'Z' && state != 'X') alive = true;
  }
  ::closedir(proc);
  return alive;
}

bool group_gone(pid_t pgid) {
  // A hundred rounds of 50 ms give about five seconds, plus the time the scans take.
  for (int i = 0; i < 100; ++i) {
    if (!group_alive(pgid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// The probe connects and closes without sending HTTP, so it adds nothing to the requests that
// tests count.
bool accepts_connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The last bytes of what the fixture printed, for the reason it did not start.
std::string tail_of(const std::string& path) {
  constexpr std::streamoff kShown = 4096;
  // Opening at the end makes tellg give the size. A file that cannot be opened counts as empty.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  if (size <= 0) return "(it printed nothing)";
  // With 5000 bytes the reading starts at 904 and the text gets a leading "..."; up to 4096 bytes
  // are shown whole.
  in.seekg(std::max<std::streamoff>(0, size - kShown));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return size > kShown ? "..." + text : text;
}

}  // namespace

HttpFixture::HttpFixture(const std::string& kind, std::vector<std::string> args) {
  // mkdtemp writes the chosen name over the X's, so it needs a string of its own that can be
  // changed.
  std::string pattern = (std::filesystem::temp_directory_path() / "uruz-http-XXXXXX").string();
  dir_ = ::mkdtemp(pattern.data());
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  std::vector<std::string> argv{"python3",  std::string(root ? root : ".") + "/tests/support/mcp_http_server.py",
                                kind,       dir_ + "/port",
                                "--record", dir_ + "/requests"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argv`, which must not change until the spawn is done.
  // The list has to end with a null pointer.
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  // What the server prints goes to a file, to be shown when it does not start.
  const std::string output = dir_ + "/output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This has to come after the open: standard error is made a copy of standard output, which by
  // then is the file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the HTTP fixture");
  // Importing the SDK takes a while on a loaded machine: the wait is by the clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string why = "within 60 s";
  while (std::chrono::steady_clock::now() < deadline) {
    // Zero stands for a port not known yet. The file may be absent or still empty, and then it is
    // read again in the next round.
    if (port_ == 0) {
      std::ifstream in(dir_ + "/port");
      if (!(in >> port_)) port_ = 0;
    }
    if (port_ != 0 && accepts_connection(port_)) return;
    int status = 0;
    // A child that has ended is noticed at once instead of at the deadline. This call has also
    // collected it, so pid_ is reset: the number may soon belong to another process, which kill()
    // must not hit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = WIFEXITED(status) ? fmt::format("and exited with status {}", WEXITSTATUS(status))
                              : fmt::format("and ended by signal {}", WTERMSIG(status));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The destructor does not run for an object whose constructor throws, so a child that is still
  // running must be ended here. If it has already ended, this does nothing.
  kill();
  throw std::runtime_error(fmt::format("the HTTP fixture did not start {}; it printed: {}", why, tail_of(output)));
}

HttpFixture::~HttpFixture() {
  kill();
  // With an error code the removal does not throw, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void HttpFixture::kill() {
  // This makes repeated calls harmless and keeps 0 and -1 from the system call, which would signal
  // a whole group or every process it may reach. Waiting afterwards leaves no zombie.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::string> HttpFixture::requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/requests");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool HttpFixture::slow_tool_started() const { return std::filesystem::exists(dir_ + "/requests.slow"); }

std::vector<Json> requests_of(const HttpFixture& server) {
  std::vector<Json> out;
  for (const auto& line : server.requests()) out.push_back(Json::parse(line));
  return out;
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Only the first item is looked at: an image followed by a text gives an empty string.
std::string first_text(const CallToolResult& result) {
  if (result.content.empty()) return "";
  if (auto* text = std::get_if<ToolContent::Text>(&result.content.front().value)) return text->text;
  return "";
}

}  // namespace uruz::testing
