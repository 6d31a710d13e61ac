// Child processes with piped output, for the bash tool, the stdio servers and the
// helper programs: a child is started with posix_spawn in a process group of its
// own, its standard input on the null device (or a pipe, or a descriptor, when
// asked for), its standard output and error on pipes read through Asio (or its
// standard error the host's own, when asked for). The owner of a ChildProcess is
// the only reader of its pipes. When the owner lets go of a child that has not been
// reaped, the whole group is killed and the child reaped, so nothing keeps running
// behind a dropped or cancelled call. A child started to hold its descendants is
// killed with its whole tree instead, also what left the group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "process/env_map.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

struct ProcessSpec {
  std::string program;                      // looked up on PATH when it has no "/"
  std::vector<std::string> args;            // after the program name
  std::filesystem::path cwd;                // empty: the host's working directory
  std::shared_ptr<const EnvMap> extra_env;  // added to (or replacing in) the starting environment
  bool pipe_stdin = false;                  // otherwise standard input is the null device
  // The environment the child starts from; empty: the host's whole environment.
  std::shared_ptr<const EnvMap> base_env = nullptr;
  bool inherit_stderr = false;  // the host's standard error in place of a pipe
  // Standard input reads this descriptor, which the caller keeps; -1: the null
  // device, or the pipe of `pipe_stdin`.
  int stdin_fd = -1;
  // The program runs under the command helper (process/helper_program.hpp), which
  // holds every process it starts, also those that leave its group or session: the
  // child's kill, and the host's end, kill them all. The child seen here is the
  // helper; its output is the program's, passed on, and it exits as the program did.
  bool hold_descendants = false;
};

// The host's variables whose names `wanted` accepts.
EnvMap host_variables(const std::function<bool(std::string_view name)>& wanted);

// How a child ended, from its wait status: "exit code 3", "signal 9".
std::string wait_status_text(int status);

class ChildProcess {
 public:
  // Starts the child; throws std::system_error when it cannot be started.
  static std::unique_ptr<ChildProcess> spawn(runtime::Executor executor, const ProcessSpec& launch);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  asio::readable_pipe& stdout_pipe() { return out_; }
  // Not open with `inherit_stderr`.
  asio::readable_pipe& stderr_pipe() { return err_; }
  // Present only with `pipe_stdin`.
  std::optional<asio::writable_pipe>& stdin_pipe() { return in_; }

  // Sends SIGKILL to the child's whole process group (nothing once reaped); a child
  // holding its descendants is told to kill its whole tree and then itself.
  void kill_group();
  // Sends SIGTERM to the child's whole process group (nothing once reaped); a child
  // holding its descendants passes it on to those outside the group.
  void terminate_group();

  // Waits until the child has exited, without reaping it: until it is reaped, its
  // group keeps its number and can still be signalled. Honours cancellation.
  asio::awaitable<void> exited();
  // The child's wait status once it has exited (reaped or not); nullopt while it runs.
  std::optional<int> exit_status();

  // Waits for the child to exit and reaps it: its exit status, or -1 when a signal
  // ended it. Honours cancellation (the child is then left running).
  asio::awaitable<int> wait();

  bool reaped() const { return reaped_; }

 private:
  ChildProcess(runtime::Executor executor, pid_t pid, int out, int err, int in, int pidfd);

  pid_t pid_;
  asio::readable_pipe out_;
  asio::readable_pipe err_;
  std::optional<asio::writable_pipe> in_;
  asio::posix::stream_descriptor exit_watch_;  // a pidfd: readable once the child exits
  bool reaped_ = false;
  int status_ = 0;
  int raw_status_ = 0;  // the wait status, once reaped
};

// Ends every child still running: kills each child's process group (or, for a
// child holding its descendants, its whole tree), reaps the child, and refuses to
// start new ones from then on (they fail with ECANCELED). For the host's exit;
// waits at most about two seconds. Without a call (the host killed), a child
// holding its descendants still kills its tree when the host's end of its control
// pipe closes. A process that started a session of its own (setsid) under any
// other child has left that child's group and is not reached.
void end_child_processes();

struct ProcessOutput {
  std::string output;  // both streams' lines in the order read, each ending in "\n"
  bool timed_out = false;
};

// The bytes of output a run collects; what comes after is only streamed.
inline constexpr size_t kProcessOutputCap = 102400;
// Ends the collected text where output was left out.
inline constexpr std::string_view kProcessOutputCut = "\n... (output truncated)\n";

// The most bytes of output handed on at once.
inline constexpr size_t kOutputPieceCap = 65536;

// Receives a child's output while it runs, in order and in pieces of at most
// kOutputPieceCap bytes: the whole lines read at once together, each with its
// "\n"; a line longer than a piece in several, cut on character boundaries, its
// "\n" closing the last. The reading waits for it, so a slow receiver holds the
// child back. It gives false once it wants no more (its receiver is gone).
using OutputSink = std::function<asio::awaitable<bool>(std::string piece)>;

// Reads both output streams of `child` at once (neither can block the other;
// invalid UTF-8 is repaired, never stops the reading; "\r\n" ends a line as "\n"
// does), collects their lines up to the cap for the text as a whole (the line that
// does not fit keeps its head, then the cut marker; later lines are left out),
// hands the output on to `on_output` when given, and waits for the child to exit
// — all within `limit`. The two streams' pieces interleave as they are read (a
// line longer than a piece may be parted by the other stream's). Work is linear in
// the output, and the memory is bounded by the cap and the piece, whatever the
// length of a line. When the limit passes first, the child's group is killed and
// the child reaped. `exit_code` is set when the child exited in time; a limit too
// long for the clock is none. Runs on a strand of its own
// (runtime::on_worker_strand), whatever the caller's executor.
struct ProcessRun {
  ProcessOutput out;
  std::optional<int> exit_code;
};
asio::awaitable<ProcessRun> run_process_output(ChildProcess& child, std::chrono::milliseconds limit,
                                               OutputSink on_output);

// What a helper program gave back: its standard output up to a cap, and how it
// ended.
struct CollectedOutput {
  std::string output;
  bool over_cap = false;  // it wrote more than the cap and was killed for it
  int wait_status = 0;
};

// Reads the child's standard output up to `cap` bytes, reading and dropping its
// standard error meanwhile, then reaps the child. A child that writes more than
// `cap` is killed, its output so far kept. Honours cancellation (the child is left
// to its owner). Runs on a strand of its own, as run_process_output.
asio::awaitable<CollectedOutput> collect_output(ChildProcess& child, size_t cap);

}  // namespace uruz
