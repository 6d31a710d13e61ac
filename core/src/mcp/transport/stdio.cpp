#include "mcp/transport/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "held_secrets.hpp"
#include "json/json_node.hpp"
#include "json/json_text_writer.hpp"
#include "jsonrpc/dispatcher.hpp"
#include "jsonrpc/envelope.hpp"
#include "jsonrpc/line_reader.hpp"
#include "jsonrpc/pending_requests.hpp"
#include "log.hpp"
#include "process/process.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "text/unicode_space.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {

constexpr size_t kLineQueue = 100;
constexpr size_t kStdioNotificationQueue = 100;
constexpr size_t kReadBuffer = 8192;
// A line of the server's (stderr, or stdout that is no message) longer than this
// is logged cut.
constexpr size_t kLoggedLine = 4096;
constexpr auto kCloseGrace = std::chrono::seconds(2);
// After the output ends, how long the child has to exit before the server counts
// as gone with its output closed.
constexpr auto kExitAfterOutput = std::chrono::milliseconds(500);

// The host variables a server is given; every other one stays with the host.
constexpr std::array<std::string_view, 8> kInheritedNames = {"HOME", "LOGNAME", "PATH", "SHELL",
                                                             "TERM", "USER",    "LANG", "TMPDIR"};

bool inherited(std::string_view name) {
  if (name.starts_with("LC_")) return true;
  for (auto wanted : kInheritedNames)
    if (name == wanted) return true;
  return false;
}

// ["a", "b"]: each argument quoted, as the spawn error shows them.
std::string argument_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The text of a response the server's own request gets: a "ping" is answered with
// an empty result, anything else with "Method not found". The id is echoed as given.
// Written as text: a server may send thousands of requests in a row.
std::string answer_to_server_request(const JsonNode& id, std::string_view method) {
  std::string answer = R"({"jsonrpc":"2.0","id":)";
  if (id.is_string()) append_string_text(answer, id.string);
  else append_text(answer, id.to_value());
  answer += method == "ping" ? R"(,"result":{}})" : R"(,"error":{"code":-32601,"message":"Method not found"}})";
  answer += '\n';
  return answer;
}

}  // namespace

struct StdioTransport::State {
  runtime::Executor strand;
  std::unique_ptr<ChildProcess> child;  // used on the strand only
  uint64_t timeout_secs = 60;

  std::atomic<bool> closed{false};
  std::atomic<bool> gone{false};  // the server exited or its output ended

  runtime::Sender<std::string> lines;  // to the writer task
  std::atomic<bool> notifications_taken{false};

  // Lines go to the child in one order: written at once by the caller while nothing
  // waits before them, otherwise queued for the writer task.
  std::mutex write_mutex;
  size_t queued = 0;       // lines given to the writer and not yet written
  bool input_open = true;  // the child's input can still be written
  int input_fd = -1;       // non-blocking; closed only under `write_mutex`

  // The requests waiting for their answers; closed once the server is gone.
  std::shared_ptr<jsonrpc::PendingRequests> pending = std::make_shared<jsonrpc::PendingRequests>();
  McpPeer peer;

  std::mutex mutex;                        // guards the members below, never held across a wait
  std::optional<std::string> exit_status;  // how the child ended
  std::optional<runtime::Receiver<McpNotification>> notification_slot;
  // Answers to the server's requests dropped since one last went through.
  size_t dropped_answers = 0;

  // The server is gone: no longer connected, every waiting request fails at once.
  void end(const std::string& status) {
    if (pending->closed()) return;
    gone = true;
    pending->close(fmt::format("MCP server process exited ({})", status));
    log::debug("MCP server process {} exited ({})", child->pid(), status);
  }

  void record_exit(int wait_status) {
    std::string text = wait_status_text(wait_status);
    {
      std::lock_guard lock(mutex);
      exit_status = text;
    }
    end(text);
  }

  // Writes what it can of `line` at once when no line waits before it; false when
  // nothing may be written now. Holds `write_mutex`.
  bool write_now(std::string& line) {
    // A write from the host's own thread could raise SIGPIPE there; the runtime's
    // threads have it blocked.
    if (queued != 0 || !runtime::Runtime::on_runtime_thread()) return false;
    ssize_t n = ::write(input_fd, line.data(), line.size());
    if (n < 0) return false;  // the writer meets (and reports) the same fault, or waits for room
    line.erase(0, static_cast<size_t>(n));
    // The rest goes first into the queue, which is empty.
    if (!line.empty() && lines.try_send(std::move(line))) ++queued;
    return true;
  }

  // Hands `line` to the child without waiting and takes it; false (and `line` left
  // as it was) when the queue is full or the input is closed.
  bool try_put(std::string& line) {
    std::lock_guard lock(write_mutex);
    if (!input_open) return false;
    if (write_now(line)) return true;
    if (!lines.try_send(line)) return false;
    line.clear();
    ++queued;
    return true;
  }

  // Hands `line` to the child, waiting for room in the queue; throws ChannelClosed
  // when the input is closed.
  asio::awaitable<void> put(std::string line) {
    {
      std::lock_guard lock(write_mutex);
      if (!input_open) throw runtime::ChannelClosed();
      if (write_now(line)) co_return;
      ++queued;
    }
    try {
      co_await lines.send(std::move(line));
    } catch (...) {
      std::lock_guard lock(write_mutex);
      --queued;
      throw;
    }
  }

  // The writer wrote one queued line.
  void written() {
    std::lock_guard lock(write_mutex);
    --queued;
  }

  // No more lines reach the child; on the strand.
  void close_input() {
    {
      std::lock_guard lock(write_mutex);
      input_open = false;
      if (auto& input = child->stdin_pipe(); input && input->is_open()) {
        boost::system::error_code ignored;
        input->close(ignored);
      }
    }
    // A writer waiting for a line finds the stop (the queue has room whenever the
    // writer waits); one in the middle of a write fails.
    lines.try_send(std::string());
  }

  std::optional<std::string> ended_text() const { return pending->closed(); }

  // Sends the answer to one of the server's requests without waiting: past a full
  // line queue it is dropped, with one warning for each run of drops.
  void answer(std::string line) {
    const bool sent = try_put(line);
    std::lock_guard lock(mutex);
    if (sent) {
      dropped_answers = 0;
    } else if (dropped_answers++ == 0) {
      log::warn("MCP server '{}' sends requests faster than it reads their answers: answers dropped", peer.name);
    }
  }
};

namespace {

using StdioState = StdioTransport::State;

asio::awaitable<void> write_lines(std::shared_ptr<StdioState> state, runtime::Receiver<std::string> queue) {
  auto& input = *state->child->stdin_pipe();
  while (true) {
    std::optional<std::string> line = co_await queue.recv();
    // An empty line is the closing transport's stop.
    if (!line || line->empty() || !input.is_open()) break;
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closed before the fault is told: a request made once it is known fails at
      // once instead of queueing a line nobody writes.
      state->close_input();
      if (!state->closed) log::error("Failed to write to MCP stdin: {}", ec.message());
      break;
    }
    state->written();
  }
  queue.close();
  state->close_input();
}

// `line` cut for the log, as the server's standard error is; masked before the
// cut, which could leave the start of a secret unmatched.
std::string logged(std::string_view line) {
  const std::string masked = mask_held_secrets(std::string(line));
  if (masked.size() <= kLoggedLine) return utf8::to_lossy(masked);
  return utf8::to_lossy(std::string_view(masked).substr(0, kLoggedLine)) + " ...";
}

// What one line of the server's output calls for.
struct Reaction {
  std::optional<std::string> answer;  // a line to send back
  std::optional<McpNotification> notification;
};

// Reads one trimmed, non-empty line: a response goes to its waiter here.
Reaction react(jsonrpc::Dispatcher& dispatcher, std::string_view line) {
  if (!utf8::is_valid(line)) {
    log::warn("Unknown MCP message: {}", logged(line));
    return {};
  }
  jsonrpc::Dispatcher::Inbound inbound = dispatcher.take(line);
  using Kind = jsonrpc::Dispatcher::Inbound::Kind;
  const JsonNode& message = inbound.message;
  switch (inbound.kind) {
    case Kind::Handled: return {};
    case Kind::Request: {
      // With an id it is the server's own request, whatever the id: never a
      // response to one of ours.
      const JsonNode* method = message.find("method");
      return {answer_to_server_request(*message.find("id"), method->is_string() ? method->string : ""), std::nullopt};
    }
    case Kind::Notification:
      try {
        return {std::nullopt, McpNotification::from_json_rpc(json_rpc_notification_from_json(message))};
      } catch (const JsonReadError&) {
      }
      break;
    case Kind::Unreadable: break;
  }
  log::warn("Unknown MCP message: {}", logged(line));
  return {};
}

asio::awaitable<void> read_output(std::shared_ptr<StdioState> state, runtime::Sender<McpNotification> notifications,
                                  runtime::OneshotSender<bool> output_ended) {
  jsonrpc::Dispatcher dispatcher(state->pending, "MCP", state->peer.name, state->peer.max_message_bytes);
  jsonrpc::LineFramer framer(state->peer.max_message_bytes);
  const jsonrpc::LineHandler take = [&](jsonrpc::LineFramer::Line whole) -> asio::awaitable<void> {
    if (whole.too_long) {
      if (!dispatcher.too_large(whole.text)) log::warn("{}", dispatcher.too_large_text());
      co_return;
    }
    std::string_view trimmed = utf8::is_valid(whole.text) ? text::trim_space(whole.text) : whole.text;
    if (trimmed.empty()) co_return;
    Reaction reaction = react(dispatcher, trimmed);
    // Nothing here waits: a server that writes on without reading must never stop
    // this reader, or neither side reads again.
    if (reaction.answer) state->answer(std::move(*reaction.answer));
    if (reaction.notification) {
      try {
        // While nobody has taken the stream, notifications past a full queue are dropped.
        if (!state->notifications_taken) notifications.try_send(std::move(*reaction.notification));
        else co_await notifications.send(std::move(*reaction.notification));
      } catch (const runtime::ChannelClosed&) {
      }
    }
  };
  const boost::system::error_code ec = co_await jsonrpc::receive_lines(state->child->stdout_pipe(), framer, take);
  if (ec == asio::error::eof) log::debug("MCP stdout closed");
  else if (!state->closed) log::error("Failed to read MCP stdout: {}", ec.message());
  notifications.reset();
  output_ended.send(true);
  // The output ends as the child exits; a child that lives on without it cannot
  // answer either.
  auto exit = state->child->exited();
  if (!co_await runtime::timeout(kExitAfterOutput, std::move(exit))) state->end("output closed");
}

asio::awaitable<void> drain_errors(std::shared_ptr<StdioState> state) {
  auto& errors = state->child->stderr_pipe();
  std::array<char, kReadBuffer> chunk;
  std::string line;
  bool cut = false;
  auto flush = [&] {
    if ((!line.empty() || cut) && log::enabled(log::Level::Debug)) {
      // The rest of a cut line is never read: a secret it splits is masked at the cut.
      if (cut) line = mask_held_secrets(std::move(line), TextEnd::Cut);
      log::debug("MCP server stderr: {}{}", utf8::to_lossy(line), cut ? " ..." : "");
    }
    line.clear();
    cut = false;
  };
  auto keep = [&](std::string_view piece) {
    const size_t room = kLoggedLine - std::min(line.size(), kLoggedLine);
    cut = cut || piece.size() > room;
    line.append(piece.substr(0, room));
  };
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await errors.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view rest(chunk.data(), n);
    for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      keep(rest.substr(0, nl));
      flush();
      rest.remove_prefix(nl + 1);
    }
    keep(rest);
  }
  flush();
}

// Ends the server once the child has exited: after the rest of its output has been
// read (answers written just before the exit still reach their callers), or a
// moment later when something it started keeps the output open.
asio::awaitable<void> watch_exit(std::shared_ptr<StdioState> state, runtime::OneshotReceiver<bool> output_ended) {
  try {
    co_await state->child->exited();
    auto drained = output_ended.recv();
    co_await runtime::timeout(kExitAfterOutput, std::move(drained));
  } catch (const std::exception&) {
    co_return;
  }
  if (auto status = state->child->exit_status()) state->record_exit(*status);
}

asio::awaitable<void> close_child(std::shared_ptr<StdioState> state) {
  ChildProcess& child = *state->child;
  if (child.reaped()) co_return;
  state->close_input();
  auto exited = [&child]() -> asio::awaitable<bool> {
    auto exit = child.exited();
    co_return (co_await runtime::timeout(kCloseGrace, std::move(exit))).has_value();
  };
  if (!co_await exited()) {
    child.terminate_group();
    co_await exited();
  }
  // Also whatever the server started and left behind: the group keeps its number
  // while its leader is not reaped.
  child.kill_group();
  boost::system::error_code ignored;
  child.stdout_pipe().close(ignored);
  child.stderr_pipe().close(ignored);
  co_await child.wait();
  if (auto status = child.exit_status()) state->record_exit(*status);
}

}  // namespace

StdioTransport::StdioTransport(std::shared_ptr<StdioState> state) : state_(std::move(state)) {}

namespace {

// Starts one of the transport's tasks on its strand; what a task lets out is logged.
void start_task(const runtime::Executor& strand, asio::awaitable<void> task) {
  asio::co_spawn(strand, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::error("MCP stdio task failed: {}", e.what());
    }
  });
}

}  // namespace

asio::awaitable<std::shared_ptr<StdioTransport>> StdioTransport::spawn_with_timeout(std::string command,
                                                                                    std::vector<std::string> args,
                                                                                    EnvMap env, uint64_t timeout_secs,
                                                                                    McpPeer peer) {
  auto state = std::make_shared<StdioState>();
  state->strand = runtime::Runtime::get().task_executor();
  state->timeout_secs = timeout_secs;
  state->peer = std::move(peer);
  if (state->peer.name.empty()) state->peer.name = command;
  ProcessSpec launch;
  launch.program = command;
  launch.args = args;
  launch.pipe_stdin = true;
  launch.base_env = std::make_shared<const EnvMap>(host_variables(inherited));
  launch.extra_env = std::make_shared<const EnvMap>(std::move(env));
  try {
    state->child = ChildProcess::spawn(state->strand, launch);
    state->input_fd = state->child->stdin_pipe()->native_handle();
    ::fcntl(state->input_fd, F_SETFL, ::fcntl(state->input_fd, F_GETFL) | O_NONBLOCK);
  } catch (const std::system_error& error) {
    throw Error(error.code().message())
        .context(fmt::format("Failed to spawn MCP server: {} {}", command, argument_list(args)));
  }
  auto [lines, queue] = runtime::channel<std::string>(kLineQueue);
  auto [notifications, notification_rx] = runtime::channel<McpNotification>(kStdioNotificationQueue);
  auto [output_ended, output_ended_rx] = runtime::oneshot<bool>();
  state->lines = std::move(lines);
  state->notification_slot.emplace(std::move(notification_rx));
  start_task(state->strand, write_lines(state, std::move(queue)));
  start_task(state->strand, read_output(state, std::move(notifications), std::move(output_ended)));
  start_task(state->strand, drain_errors(state));
  start_task(state->strand, watch_exit(state, std::move(output_ended_rx)));
  co_return std::shared_ptr<StdioTransport>(new StdioTransport(std::move(state)));
}

StdioTransport::~StdioTransport() {
  if (state_->closed.exchange(true)) return;
  // Released without `close`: the server and its group are killed at once; the
  // tasks end as its pipes close, and the child is reaped when the last lets go.
  auto state = state_;
  try {
    asio::post(state->strand, [state] {
      ChildProcess& child = *state->child;
      if (child.reaped()) return;
      child.kill_group();
      state->close_input();
      boost::system::error_code ignored;
      child.stdout_pipe().close(ignored);
      child.stderr_pipe().close(ignored);
    });
  } catch (const std::exception&) {
    // Out of memory: the child is killed when its handle goes.
  }
}

pid_t StdioTransport::pid() const { return state_->child->pid(); }

std::optional<std::string> StdioTransport::exit_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_status;
}

bool StdioTransport::is_connected() const { return !state_->closed && !state_->gone; }

namespace {

// The time a wait may take, or nullopt when `secs` cannot be represented as a
// deadline (the wait then has no limit).
std::optional<runtime::Clock::duration> wait_limit(uint64_t secs) {
  using std::chrono::seconds;
  const auto room = std::chrono::duration_cast<seconds>(runtime::Clock::time_point::max() - runtime::Clock::now());
  if (secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return seconds(secs);
}

}  // namespace

asio::awaitable<JsonRpcResponse> StdioTransport::request(JsonRpcRequest request) {
  auto state = state_;
  if (state->closed) throw Error("Transport not connected");
  if (auto ended = state->ended_text()) throw Error(*ended);
  const auto limit = wait_limit(state->timeout_secs);
  const auto deadline = limit ? runtime::Clock::now() + *limit : runtime::Clock::time_point::max();
  // In place before the line is sent, so a fast answer is never missed.
  jsonrpc::PendingRequests::Slot slot = state->pending->add(jsonrpc::id_key(request.id));
  if (limit && state->timeout_secs > 0) slot.start_clock(*limit);
  std::string line = to_text(request);
  line += '\n';
  const std::string timed_out = fmt::format("MCP request timed out after {}s", state->timeout_secs);
  std::optional<jsonrpc::PendingRequests::Outcome> outcome;
  try {
    if (state->timeout_secs == 0) {
      // No time to wait: only an answer already there counts.
      state->try_put(line);
      outcome = slot.try_outcome();
      if (!outcome) throw Error(timed_out);
    } else {
      if (!state->try_put(line)) {
        // The queue is full: waiting for room counts against the same deadline.
        auto queued = state->put(std::move(line));
        if (limit) {
          if (!co_await runtime::timeout(deadline - runtime::Clock::now(), std::move(queued))) throw Error(timed_out);
        } else {
          co_await std::move(queued);
        }
      }
      outcome = co_await slot.outcome();
    }
  } catch (const runtime::ChannelClosed&) {
    if (auto ended = state->ended_text()) throw Error(*ended);
    throw Error("Failed to send request");
  }
  using Kind = jsonrpc::PendingRequests::Outcome::Kind;
  switch (outcome->kind) {
    case Kind::Answered: break;
    case Kind::TimedOut: throw Error(timed_out);
    case Kind::Replaced: throw Error("Response channel closed");
    case Kind::Failed:
    case Kind::Closed: throw Error(outcome->failure);
  }
  try {
    co_return json_rpc_response_from_json(outcome->message);
  } catch (const JsonReadError& error) {
    throw Error(error.what());
  }
}

asio::awaitable<void> StdioTransport::notify(JsonRpcNotification notification) {
  auto state = state_;
  if (state->closed) throw Error("Transport not connected");
  if (auto ended = state->ended_text()) throw Error(*ended);
  std::string line = to_text(notification);
  line += '\n';
  bool queued = false;
  try {
    if (state->timeout_secs == 0) {
      queued = state->try_put(line);
    } else if (auto limit = wait_limit(state->timeout_secs)) {
      auto sending = state->put(std::move(line));
      queued = (co_await runtime::timeout(*limit, std::move(sending))).has_value();
    } else {
      co_await state->put(std::move(line));
      queued = true;
    }
  } catch (const runtime::ChannelClosed&) {
  }
  if (!queued) throw Error("Failed to send notification");
}

runtime::Receiver<McpNotification> StdioTransport::notifications() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->notification_slot) {
      runtime::Receiver<McpNotification> out = std::move(*state_->notification_slot);
      state_->notification_slot.reset();
      state_->notifications_taken = true;
      return out;
    }
  }
  auto [sender, ended] = runtime::channel<McpNotification>(1);
  return std::move(ended);
}

asio::awaitable<void> StdioTransport::close() {
  auto state = state_;
  if (state->closed.exchange(true)) co_return;
  auto closing = runtime::on_strand(state->strand, close_child(state));
  co_await std::move(closing);
}

}  // namespace uruz
