// rir-uruz-command: starts one command for the engine and holds every process the
// command starts, also those that leave its process group or its session (setsid,
// a double fork). As the child subreaper it becomes the parent of every orphan in
// the command's tree, so the tree cannot slip away from it.
//
// usage: rir-uruz-command PROGRAM ARGV0 [ARG...]
//
// PROGRAM is started as given (the engine has looked it up on its PATH), with
// ARGV0 as its name, the helper's environment, working directory and standard
// input, in the helper's own process group. Its standard output and error are
// pipes of the helper's, passed on byte for byte to the helper's descriptors 1
// and 2: the helper sees when the last process writing to one has closed it, and
// closes its own end then. Descriptor 3 is the control pipe.
//
// The helper ends
// - when the command has exited and both of its output streams are closed by
//   every process that held them: with the command's own wait status (its exit
//   code, or the signal that ended it). Processes left over that hold neither
//   stream (a daemon writing elsewhere) are let go;
// - when the control pipe yields a byte or its end of file (the engine asked for
//   the kill, or the engine is gone): it kills every process of the tree, reaps
//   them, and then ends itself by SIGKILL.
// A SIGTERM for the helper (sent to its group) is passed on to the processes of the
// tree outside that group, which did not get it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "process/helper_program.hpp"

extern char** environ;

namespace {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The state, parent and group of `pid` from /proc; false when it is gone.
bool read_stat(pid_t pid, ProcStat& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name in parentheses may hold anything, parentheses too: the fields
  // start after the last one.
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return false;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(close_paren + 1, " %c %d %d", &out.state, &ppid, &pgrp) != 3) return false;
  out.ppid = ppid;
  out.pgrp = pgrp;
  return true;
}

// Every live process whose chain of parents leads to this one, with its group;
// nothing when /proc cannot be read.
std::optional<std::unordered_map<pid_t, pid_t>> descendants() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::unordered_map<pid_t, pid_t> group;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcStat stat;
    // A zombie can no longer be signalled, and has no children.
    if (!read_stat(static_cast<pid_t>(pid), stat) || stat.state == 'Z') continue;
    children[stat.ppid].push_back(static_cast<pid_t>(pid));
    group[static_cast<pid_t>(pid)] = stat.pgrp;
  }
  ::closedir(proc);
  std::unordered_map<pid_t, pid_t> found;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t child : children[parent])
      if (found.emplace(child, group[child]).second) todo.push_back(child);
  }
  return found;
}

// Sends `signal` to `pid` when it is still one of `tree` (or an orphan of it, now
// this process's child): the number is pinned by a pidfd and its parent checked
// after, so a number reused by an unrelated process is never signalled.
bool signal_member(pid_t pid, const std::unordered_map<pid_t, pid_t>& tree, int signal) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ENOSYS) {
    // A kernel without pidfds: the parent check alone.
    ProcStat stat;
    return read_stat(pid, stat) && (stat.ppid == ::getpid() || tree.count(stat.ppid)) && ::kill(pid, signal) == 0;
  }
  if (pidfd < 0) return false;
  ProcStat stat;
  bool member = read_stat(pid, stat) && (stat.ppid == ::getpid() || tree.count(stat.ppid));
  bool sent = member && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

// Reaps every child that has ended; false once there is no child left at all.
bool reap_ended(pid_t command, int* command_status, bool* command_done) {
  while (true) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == command) {
        *command_status = status;
        *command_done = true;
      }
      continue;
    }
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

[[noreturn]] void end_by_sigkill() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(128 + SIGKILL);
}

// Kills the whole tree and reaps it, then ends. Each round kills every process
// found; what a dying process forked meanwhile is orphaned to this one and found
// by the next round.
[[noreturn]] void kill_tree_and_end(pid_t command) {
  int status = 0;
  bool done = false;
  while (true) {
    bool signalled = false;
    const auto tree = descendants();
    // Without /proc the tree is out of sight: the helper's group at least is
    // killed, the helper with it.
    if (!tree) ::kill(0, SIGKILL);
    for (const auto& [pid, group] : *tree) signalled = signal_member(pid, *tree, SIGKILL) || signalled;
    const bool children_left = reap_ended(command, &status, &done);
    if (!signalled && !children_left) break;
    if (children_left) {
      // Wait for one to end rather than scanning again at once.
      while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  end_by_sigkill();
}

// SIGTERM for the helper's group reached the command and its group; the rest of
// the tree gets it from here.
void pass_on_term() {
  const pid_t own_group = ::getpgrp();
  const auto tree = descendants();
  if (!tree) return;
  for (const auto& [pid, group] : *tree)
    if (group != own_group) signal_member(pid, *tree, SIGTERM);
}

// Ends the way the command ended: its exit code, or the same signal (with no core
// file of the helper's own).
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

// One output stream of the command, passed on to the engine's pipe.
struct Stream {
  int from = -1;      // the read end of the command's pipe
  int to = -1;        // the engine's pipe: descriptor 1 or 2
  bool full = false;  // the engine's pipe had no room: wait until it has

  bool open() const { return from >= 0; }

  // Closes both ends: the engine reads the end of the stream; a process still
  // writing to it gets a broken pipe, as it would if the engine stopped reading.
  void close() {
    ::close(from);
    from = -1;
    // The null device takes the number, so no later descriptor gets it.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && ::dup3(null, to, O_CLOEXEC) >= 0) ::close(null);
    else ::close(to);
    to = -1;
  }

  void pass_on() {
    ssize_t n = ::splice(from, nullptr, to, nullptr, 1 << 16, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n > 0) {
      full = false;
      return;
    }
    if (n == 0) return close();  // every writer has closed it
    if (errno == EINTR) return;
    if (errno == EAGAIN) {
      // Either side may be why; when the command's pipe holds bytes, it is the
      // engine's that is full.
      int waiting = 0;
      full = ::ioctl(from, FIONREAD, &waiting) == 0 && waiting > 0;
      return;
    }
    close();  // the engine stopped reading (EPIPE), or the pipe failed
  }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

[[noreturn]] void fail(const char* what, int err) {
  std::fprintf(stderr, "%s: %s: %s\n", uruz::kCommandHelper.data(), what, std::strerror(err));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM ARGV0 [ARG...]\n", uruz::kCommandHelper.data());
    return 2;
  }
  const int control = uruz::kCommandControlFd;
  if (::fcntl(control, F_SETFD, FD_CLOEXEC) != 0) fail("control pipe", errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("PR_SET_CHILD_SUBREAPER", errno);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail("signalfd", errno);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t command = -1;
  int rc = ::posix_spawn(&command, argv[1], &actions, &attr, argv + 2, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail(argv[1], rc);
  ::close(out[1]);
  ::close(err[1]);

  Stream streams[2] = {{out[0], 1}, {err[0], 2}};
  for (const Stream& s : streams) {
    set_nonblocking(s.from);
    set_nonblocking(s.to);
  }
  int status = 0;
  bool done = false;
  while (!done || streams[0].open() || streams[1].open()) {
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {control, POLLIN, 0};
    fds[count++] = {signals, POLLIN, 0};
    Stream* watched[2] = {nullptr, nullptr};
    for (Stream& s : streams) {
      if (!s.open()) continue;
      watched[count - 2] = &s;
      fds[count++] = s.full ? pollfd{s.to, POLLOUT, 0} : pollfd{s.from, POLLIN, 0};
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    if (fds[0].revents) kill_tree_and_end(command);
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo == SIGTERM) pass_on_term();
      reap_ended(command, &status, &done);
    }
    for (nfds_t i = 2; i < count; ++i)
      if (fds[i].revents) watched[i - 2]->pass_on();
  }
  end_like(status);
}
