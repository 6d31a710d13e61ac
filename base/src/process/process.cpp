#include "process/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "log.hpp"
#include "process/helper_program.hpp"
#include "runtime/time.hpp"
#include "text/pieces.hpp"
#include "utf8_text.hpp"

extern char** environ;

namespace uruz {

namespace {

std::system_error sys_error(int err, const char* what) { return std::system_error(err, std::generic_category(), what); }

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> environment(const std::shared_ptr<const EnvMap>& base,
                                     const std::shared_ptr<const EnvMap>& extra) {
  EnvMap env = base ? *base : host_variables([](std::string_view) { return true; });
  if (extra)
    for (const auto& [k, v] : *extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

EnvMap host_variables(const std::function<bool(std::string_view name)>& wanted) {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (wanted(name)) env[std::string(name)] = std::string(entry.substr(eq + 1));
  }
  return env;
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

namespace {

// The children that are started and not yet reaped, by pid (each leads a group of
// the same number), with the write end of the control pipe of a child that holds
// its descendants (-1 for the others). A child is reaped only together with leaving
// this table, under its lock, and groups are signalled only under that lock for
// pids still in it: a group is never signalled once its leader is gone and the
// number may be reused.
struct LiveChildren {
  std::mutex mutex;
  std::map<pid_t, int> pids;
  bool ended = false;  // the host is ending: no new children
};

LiveChildren& live_children();

// A process forked from the host has none of the host's children: the table is
// held across fork() so that it is whole in the child, which forgets them and
// closes its copies of their control pipes (a helper takes the last one closing as
// its host's end). Ending the child's children then leaves the host's alone.
void hold_for_fork() { live_children().mutex.lock(); }
void release_after_fork() { live_children().mutex.unlock(); }
void forget_in_forked_child() {
  LiveChildren& table = live_children();
  for (const auto& [pid, control] : table.pids)
    if (control >= 0) ::close(control);
  table.pids.clear();
  table.mutex.unlock();
}

LiveChildren& live_children() {
  // Used until the process exits, also from threads running during static
  // destruction: never destroyed.
  static auto* table = [] {
    auto* made = new LiveChildren;
    pthread_atfork(hold_for_fork, release_after_fork, forget_in_forked_child);
    return made;
  }();
  return *table;
}

// The status of a child reaped by `end_child_processes`: killed by SIGKILL.
constexpr int kKilledStatus = SIGKILL;

// Reaps `pid` if it has exited: its wait status, or nullopt while it runs. A child
// that `end_child_processes` reaped counts as killed.
std::optional<int> try_reap(pid_t pid) {
  LiveChildren& table = live_children();
  std::lock_guard lock(table.mutex);
  if (!table.pids.count(pid)) return kKilledStatus;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0 && errno == EINTR) return std::nullopt;
  if (r < 0 && errno != ECHILD) throw sys_error(errno, "waitpid");
  auto entry = table.pids.find(pid);
  if (entry->second >= 0) ::close(entry->second);
  table.pids.erase(entry);
  return r == pid ? status : kKilledStatus;
}

// Waits for `pid` to exit without reaping it, then reaps it.
void reap_when_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  try {
    (void)try_reap(pid);
  } catch (const std::system_error&) {
  }
}

// Under the table's lock. A child holding its descendants kills them all when told
// to on its control pipe; a SIGKILL for its group would end it first and leave
// what escaped the group running. The command may have stopped it (SIGSTOP to its
// parent): it is woken to act.
void signal_locked(pid_t pid, int control, int signal) {
  if (control >= 0 && signal == SIGKILL) {
    while (::write(control, &kCommandKill, 1) < 0 && errno == EINTR) {
    }
    ::kill(pid, SIGCONT);
    return;
  }
  ::kill(-pid, signal);
}

void signal_group(pid_t pid, int signal) {
  LiveChildren& table = live_children();
  std::lock_guard lock(table.mutex);
  if (auto entry = table.pids.find(pid); entry != table.pids.end()) signal_locked(pid, entry->second, signal);
}

// The file `program` names, looked up on the host's PATH as posix_spawnp would
// when it has no "/"; throws std::system_error as posix_spawn would fail.
std::string program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  int err = ENOENT;
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw sys_error(err, "posix_spawn");
}

// The wait status of `pid` if it has exited, leaving it unreaped.
std::optional<int> peek_exit(pid_t pid) {
  LiveChildren& table = live_children();
  std::lock_guard lock(table.mutex);
  if (!table.pids.count(pid)) return kKilledStatus;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
    return std::nullopt;
  // Back to the form waitpid reports.
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return info.si_status & 0x7f;
}

}  // namespace

void end_child_processes() {
  LiveChildren& table = live_children();
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(table.mutex);
    table.ended = true;
    for (const auto& [pid, control] : table.pids) {
      signal_locked(pid, control, SIGKILL);
      pids.push_back(pid);
    }
  }
  // Killed children exit at once; one stuck in the kernel is given a moment, not
  // the host's exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (pid_t pid : pids) {
    while (true) {
      std::optional<int> status;
      try {
        status = try_reap(pid);
      } catch (const std::system_error&) {
        break;
      }
      if (status || std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(1000);
    }
  }
}

ChildProcess::ChildProcess(runtime::Executor executor, pid_t pid, int out, int err, int in, int pidfd)
    : pid_(pid), out_(executor, out), err_(executor), exit_watch_(executor, pidfd) {
  if (err >= 0) err_.assign(err);
  if (in >= 0) in_.emplace(executor, in);
}

namespace {

// Why the system would cut a text of `launch`, if it would: a NUL ends a program,
// an argument, the directory or an environment entry there, and a "=" ends a
// variable's name.
std::optional<std::string> cut_text(const ProcessSpec& launch) {
  constexpr std::string_view kNul = " contains a NUL character (U+0000)";
  auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (holds_nul(launch.program)) return "the program" + std::string(kNul);
  for (const auto& arg : launch.args)
    if (holds_nul(arg)) return "an argument" + std::string(kNul);
  if (holds_nul(launch.cwd.native())) return "the working directory" + std::string(kNul);
  for (const auto* env : {launch.base_env.get(), launch.extra_env.get()}) {
    if (!env) continue;
    for (const auto& [name, value] : *env) {
      if (holds_nul(name) || holds_nul(value)) return "an environment entry" + std::string(kNul);
      if (name.find('=') != std::string::npos) return "an environment variable's name contains \"=\"";
    }
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(runtime::Executor executor, const ProcessSpec& launch) {
  // Refused, never started with a shorter text than it was given.
  if (auto cut = cut_text(launch)) throw std::system_error(std::make_error_code(std::errc::invalid_argument), *cut);
  // Under the command helper the program is looked up here, on the host's PATH as
  // before, and the helper is given its path and its name.
  std::vector<std::string> argv_text;
  if (launch.hold_descendants) {
    std::string helper;
    try {
      helper = helper_program(kCommandHelper).string();
    } catch (const std::system_error& e) {
      log::warn("Cannot start {}: {}", launch.program, e.what());
      throw;
    }
    argv_text = {helper, program_path(launch.program), launch.program};
  } else {
    argv_text = {launch.program};
  }
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1}, control[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw sys_error(errno, "pipe");
  if (!launch.inherit_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all({out[0], out[1]});
    throw sys_error(e, "pipe");
  }
  if (launch.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
    int e = errno;
    close_all({out[0], out[1], err[0], err[1]});
    throw sys_error(e, "pipe");
  }
  // The host keeps the write end for as long as the child lives; it closes with
  // the host however the host ends.
  if (launch.hold_descendants && ::pipe2(control, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    close_all({out[0], out[1], err[0], err[1], in[0], in[1]});
    throw sys_error(e, "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else if (launch.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, launch.stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!launch.inherit_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (launch.hold_descendants) posix_spawn_file_actions_adddup2(&actions, control[0], kCommandControlFd);
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the child and everything it starts can be killed together.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The runtime's threads block SIGPIPE; the child starts with nothing blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(launch.base_env, launch.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ECANCELED;  // the host is ending: no new children
  {
    // Started and entered in the table in one step, so that ending the host's
    // children misses none.
    LiveChildren& table = live_children();
    std::lock_guard lock(table.mutex);
    if (!table.ended) {
      rc = ::posix_spawnp(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
      if (rc == 0) table.pids.emplace(pid, control[1]);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_all({out[1], err[1], in[0], control[0]});
  if (rc != 0) {
    close_all({out[0], err[0], in[1], control[1]});
    throw sys_error(rc, "posix_spawn");
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    signal_group(pid, SIGKILL);
    reap_when_exited(pid);
    close_all({out[0], err[0], in[1]});
    throw sys_error(e, "pidfd_open");
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(executor), pid, out[0], err[0], in[1], pidfd));
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  kill_group();
  // Reaping blocks until the killed child is gone: not on a runtime worker.
  pid_t pid = pid_;
  runtime::Runtime::get().post_blocking([pid] { reap_when_exited(pid); });
}

void ChildProcess::kill_group() {
  if (!reaped_) signal_group(pid_, SIGKILL);
}

void ChildProcess::terminate_group() {
  if (!reaped_) signal_group(pid_, SIGTERM);
}

asio::awaitable<void> ChildProcess::exited() {
  while (!reaped_ && !peek_exit(pid_))
    co_await exit_watch_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

std::optional<int> ChildProcess::exit_status() {
  if (reaped_) return raw_status_;
  return peek_exit(pid_);
}

asio::awaitable<int> ChildProcess::wait() {
  while (!reaped_) {
    if (std::optional<int> status = try_reap(pid_)) {
      reaped_ = true;
      raw_status_ = *status;
      status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
      break;
    }
    co_await exit_watch_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  co_return status_;
}

namespace {

// What a run keeps of its output: the lines of both streams in the order read, up
// to the cap for the text as a whole; the line that does not fit keeps its head and
// the cut is marked. The output also goes to the sink, in pieces, while it wants it.
struct Collector {
  std::string output;
  bool cut = false;
  OutputSink on_output;
  bool sink_open = false;  // the sink still wants output

  size_t room() const { return cut ? 0 : kProcessOutputCap - output.size(); }
  // How many bytes of a line the collected text needs: enough to fill the room,
  // plus one character, so that a head cut on a character boundary stays
  // well-formed.
  size_t head_bytes_needed() const { return cut ? 0 : room() + 4; }

  // `line` is repaired, without its "\n" (or only its head, when `clipped`).
  void collect(std::string_view line, bool clipped) {
    if (cut) return;
    if (!clipped && line.size() + 1 <= room()) {
      output += line;
      output += '\n';
      return;
    }
    output += line.substr(0, utf8::floor_char_boundary(line, room()));
    output += kProcessOutputCut;
    cut = true;
  }

  asio::awaitable<void> hand_on(std::string text) {
    for (std::string& piece : text::cut_into_pieces(std::move(text), kOutputPieceCap)) {
      if (!sink_open) co_return;
      sink_open = co_await on_output(std::move(piece));
    }
  }
};

void append_repaired(std::string& out, std::string_view raw) {
  if (utf8::is_valid(raw)) out += raw;
  else out += utf8::to_lossy(raw);
}

// The lines of one stream as its reads arrive: of each line the head the collector
// needs, and, while output is handed on, the text ready to go. Each byte is looked
// at once; of a line at most a piece is kept beyond the collector's head.
class StreamLines {
 public:
  explicit StreamLines(Collector& collector) : collector_(collector) {}

  void take(std::string_view bytes) {
    const bool streaming = collector_.sink_open;
    for (size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
      keep(bytes.substr(0, nl), streaming);
      end_line(streaming);
      bytes.remove_prefix(nl + 1);
    }
    keep(bytes, streaming);
    if (streaming && unsent_.size() >= kOutputPieceCap) send_head_of_line();
  }

  // The stream has ended: a last line without "\n" ends here.
  void end() {
    if (in_line_) end_line(collector_.sink_open);
  }

  // What is ready to be handed on, taken out.
  std::string take_ready() { return std::exchange(ready_, {}); }

 private:
  void keep(std::string_view part, bool streaming) {
    if (part.empty()) return;
    in_line_ = true;
    if (streaming) unsent_ += part;
    const size_t needed = collector_.head_bytes_needed();
    if (head_.size() >= needed) {
      clipped_ = true;
      return;
    }
    const size_t taken = std::min(part.size(), needed - head_.size());
    head_.append(part.data(), taken);
    clipped_ = clipped_ || taken < part.size();
  }

  void end_line(bool streaming) {
    if (!clipped_ && !head_.empty() && head_.back() == '\r') head_.pop_back();
    if (!collector_.cut) {
      std::string text;
      append_repaired(text, head_);
      collector_.collect(text, clipped_);
    }
    if (streaming) {
      std::string_view rest = unsent_;
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      append_repaired(ready_, rest);
      ready_ += '\n';
    }
    head_.clear();
    unsent_.clear();
    clipped_ = false;
    in_line_ = false;
  }

  // A long line goes on in pieces: what it has of whole characters, but a last
  // "\r", which may yet be the start of its "\r\n".
  void send_head_of_line() {
    std::string_view head = unsent_;
    if (head.back() == '\r') head.remove_suffix(1);
    head = head.substr(0, utf8::complete_prefix(head));
    append_repaired(ready_, head);
    unsent_.erase(0, head.size());
  }

  Collector& collector_;
  std::string head_;  // the collector's head of the current line
  bool clipped_ = false;
  bool in_line_ = false;  // the current line has bytes
  std::string unsent_;    // bytes of the current line not yet ready
  std::string ready_;     // repaired text to hand on
};

// Reads one stream to its end, handing its lines to the collector and what is
// ready to the sink after each read.
asio::awaitable<void> read_lines(asio::readable_pipe& pipe, Collector& collector) {
  StreamLines lines(collector);
  std::string chunk(kOutputPieceCap, '\0');
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // end of file or a read error: this stream has ended
    lines.take(std::string_view(chunk.data(), n));
    if (collector.sink_open) co_await collector.hand_on(lines.take_ready());
  }
  lines.end();
  if (collector.sink_open) co_await collector.hand_on(lines.take_ready());
}

asio::awaitable<int> read_both_and_wait(ChildProcess& child, Collector& collector) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (read_lines(child.stdout_pipe(), collector) && read_lines(child.stderr_pipe(), collector));
  co_return co_await child.wait();
}

asio::awaitable<ProcessRun> run_until(ChildProcess& child, runtime::Clock::time_point deadline, OutputSink on_output) {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool sink_open = static_cast<bool>(on_output);
  Collector collector{{}, false, std::move(on_output), sink_open};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  ProcessRun run;
  auto outcome = co_await (read_both_and_wait(child, collector) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    run.exit_code = std::get<0>(outcome);
  } else {
    run.out.timed_out = true;
    child.kill_group();
    try {
      co_await child.wait();
    } catch (const std::exception&) {
      // Killed either way; a failure to reap is left to the destructor.
    }
  }
  run.out.output = std::move(collector.output);
  co_return run;
}

}  // namespace

asio::awaitable<ProcessRun> run_process_output(ChildProcess& child, std::chrono::milliseconds limit,
                                               OutputSink on_output) {
  auto run = run_until(child, runtime::deadline_after(limit), std::move(on_output));
  co_return co_await runtime::on_worker_strand(std::move(run));
}

namespace {

// Reads the child's standard output to its end, keeping it up to the cap; past the
// cap the child is killed, so that its standard error ends too.
asio::awaitable<void> read_capped(ChildProcess& child, CollectedOutput& collected, size_t cap) {
  char chunk[65536];
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await child.stdout_pipe().async_read_some(asio::buffer(chunk),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (n > cap - collected.output.size()) {
      collected.over_cap = true;
      child.kill_group();
      co_return;
    }
    collected.output.append(chunk, n);
  }
}

asio::awaitable<void> drain(asio::readable_pipe& pipe) {
  char chunk[4096];
  while (true) {
    boost::system::error_code ec;
    co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<CollectedOutput> collect_here(ChildProcess& child, size_t cap) {
  using namespace boost::asio::experimental::awaitable_operators;
  CollectedOutput collected;
  co_await (read_capped(child, collected, cap) && drain(child.stderr_pipe()));
  co_await child.wait();
  collected.wait_status = child.exit_status().value_or(kKilledStatus);
  co_return collected;
}

}  // namespace

asio::awaitable<CollectedOutput> collect_output(ChildProcess& child, size_t cap) {
  auto collecting = collect_here(child, cap);
  co_return co_await runtime::on_worker_strand(std::move(collecting));
}

}  // namespace uruz
