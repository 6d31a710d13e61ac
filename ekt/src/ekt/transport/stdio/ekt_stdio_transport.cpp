#include "ekt/transport/stdio/ekt_stdio_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/response_wait.hpp"
#include "jsonrpc/dispatcher.hpp"
#include "jsonrpc/line_reader.hpp"
#include "jsonrpc/message_limit.hpp"
#include "log.hpp"
#include "process/process.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/runtime.hpp"
#include "utf8_text.hpp"

namespace uruz::ekt {

// The child's standard input: one writer at a time, so a message and its line
// feed go out as one uninterrupted write. Closed when the last holder lets go.
struct EktStdioTransport::Input {
  explicit Input(asio::writable_pipe p) : pipe(std::move(p)) {}
  runtime::AsyncMutex lock;
  asio::writable_pipe pipe;
};

namespace {

using boost::system::error_code;

// Writes `line` whole. A write to a child that has exited fails with EPIPE rather
// than raising SIGPIPE because it runs on a runtime thread, where SIGPIPE is blocked.
// What the pipe takes at once is written at once; only the rest waits for room.
asio::awaitable<void> write_line(std::shared_ptr<EktStdioTransport::Input> input, std::string line) {
  auto guard = co_await input->lock.lock();
  error_code ec;
  size_t written = 0;
  const ssize_t n = ::write(input->pipe.native_handle(), line.data(), line.size());
  if (n >= 0) written = static_cast<size_t>(n);
  else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    ec = error_code(errno, boost::system::system_category());
  if (!ec && written < line.size()) {
    written += co_await asio::async_write(input->pipe, asio::buffer(line.data() + written, line.size() - written),
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw EktError::io(ec.message());
  if (written != line.size()) throw EktError::io("failed to write whole message");
}

asio::awaitable<void> send_line(std::shared_ptr<EktStdioTransport::Input> input, std::string line) {
  if (runtime::Runtime::on_runtime_thread()) {
    co_await write_line(std::move(input), std::move(line));
    co_return;
  }
  // A caller on a thread of its own would take SIGPIPE there: the write moves to the runtime.
  auto write = runtime::on_worker_strand(write_line(std::move(input), std::move(line)));
  co_await std::move(write);
}

// The message's text and its line feed.
template <class Message>
std::string line_of(const Message& message) {
  std::string line;
  try {
    line = message.to_text();
  } catch (const std::exception& error) {
    throw EktError::serialization(error.what());
  }
  line += '\n';
  return line;
}

// Hands every response line of the child's output to its waiter. A line that is
// not a response is skipped, one past the message bound fails the request it
// names and is never held whole; a line that is not UTF-8 ends the delivery. The
// rest of the output is then read and dropped, so the child never blocks on a full
// pipe. At the end of the output no response can come: the requests waiting then,
// and those sent later, end at once as closed. The child is reaped once it exits.
asio::awaitable<void> read_responses(std::unique_ptr<ChildProcess> child,
                                     std::shared_ptr<jsonrpc::PendingRequests> pending, std::string program) {
  {
    jsonrpc::Dispatcher dispatcher(pending, "EKT", program, jsonrpc::kDefaultMaxMessageBytes);
    jsonrpc::LineFramer framer(dispatcher.max_message());
    bool delivering = true;
    const jsonrpc::LineHandler take = [&](jsonrpc::LineFramer::Line line) -> asio::awaitable<void> {
      if (!delivering) co_return;
      if (line.too_long) {
        if (!dispatcher.too_large(line.text)) log::warn("{}", dispatcher.too_large_text());
      } else if (!utf8::is_valid(line.text)) {
        delivering = false;
      } else {
        // Log output, an empty line or another message is not for us.
        dispatcher.take(line.text);
      }
      co_return;
    };
    // Past a line that is not UTF-8 the output is still read, and dropped.
    co_await jsonrpc::receive_lines(child->stdout_pipe(), framer, take);
  }
  pending->close("the EKT server's output ended");
  try {
    const int status = co_await child->wait();
    log::debug("EKT server process {} ended with status {}", child->pid(), status);
  } catch (const std::exception& error) {
    log::warn("EKT server process {} not reaped: {}", child->pid(), error.what());
  }
}

}  // namespace

std::shared_ptr<EktStdioTransport> EktStdioTransport::spawn(std::string program, std::vector<std::string> args) {
  ProcessSpec launch;
  launch.program = std::move(program);
  launch.args = std::move(args);
  launch.pipe_stdin = true;
  launch.inherit_stderr = true;
  const runtime::Executor strand = runtime::Runtime::get().task_executor();
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(strand, launch);
  } catch (const std::system_error& error) {
    throw EktError::transport("Failed to spawn process: " + error.code().message());
  }
  if (!child->stdin_pipe()) throw EktError::transport("Failed to capture stdin");
  if (!child->stdout_pipe().is_open()) throw EktError::transport("Failed to capture stdout");
  auto input = std::make_shared<Input>(std::move(*child->stdin_pipe()));
  child->stdin_pipe().reset();
  // Non-blocking, so that a write takes what fits and never holds up the thread.
  const int fd = input->pipe.native_handle();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    throw EktError::transport("Failed to capture stdin");
  auto pending = std::make_shared<jsonrpc::PendingRequests>();
  runtime::spawn(strand, read_responses(std::move(child), pending, launch.program));
  return std::shared_ptr<EktStdioTransport>(new EktStdioTransport(std::move(input), std::move(pending)));
}

EktStdioTransport::EktStdioTransport(std::shared_ptr<Input> input, std::shared_ptr<jsonrpc::PendingRequests> pending)
    : input_(std::move(input)), pending_(std::move(pending)) {}

EktStdioTransport::~EktStdioTransport() = default;

asio::awaitable<EktResponse> EktStdioTransport::send_request(EktRequest request) {
  std::string line = line_of(request);
  jsonrpc::PendingRequests::Slot slot = wait_for(*pending_, request);
  co_await send_line(input_, std::move(line));
  co_return co_await response_of(slot);
}

asio::awaitable<void> EktStdioTransport::send_notification(EktNotification notification) {
  std::string line = line_of(notification);
  co_await send_line(input_, std::move(line));
}

asio::awaitable<void> EktStdioTransport::close() { co_return; }

size_t EktStdioTransport::pending_count() const { return pending_->size(); }

}  // namespace uruz::ekt
