// Awaited pre_tool_use hook points through the EKT hook executor over stdio,
// against the protocol's floor: the same request line written and its answer line
// read by a bare blocking loop over pipes, on a second instance of the same
// stdio hook server (tests/support/ekt_server.py --stdio, which answers every
// request itself) in the same run. The two alternate in blocks so drift of the
// machine hits both alike. Prints mean and p50 per round trip and the ratio
// executor / floor (target <= 1.3); beside it the stdio transport alone, and the
// executor over HTTP to the same server program on 127.0.0.1.
// Over a WebSocket to that server, a decision as a session asks for it (the
// previous call's post_tool_use notification, then the pre_tool_use request)
// through the executor, against the same two messages and the answer on a bare
// blocking WebSocket client with TCP_NODELAY to the same server, alternating in
// blocks; ratio executor / bare (target <= 2); the same for a decision alone
// against a bare request and its answer, and beside them the WebSocket transport
// alone (with a smaller event, so the server's share is smaller too).
// Usage: ekt_bench [--calls N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "ekt/protocol/messages.hpp"
#include "ekt/transport/stdio/ekt_stdio_transport.hpp"
#include "ekt/transport/transport_layer.hpp"
#include "ekt/transport/websocket/ekt_websocket_transport.hpp"
#include "ekt_hooks/executor/ekt_hook_executor.hpp"
#include "hooks/events.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using uruz::Json;

constexpr int kBlocks = 10;
constexpr int kWarmUp = 200;

const std::string kServer = std::string(URUZ_SOURCE_DIR) + "/tests/support/ekt_server.py";

uruz::PreToolUseEvent tool_event() {
  return uruz::PreToolUseEvent{"bench-session", "bash", Json{{"command", "ls -la"}}, "/tmp/bench", {"read", "grep"}};
}

uruz::PostToolUseEvent tool_done_event() {
  return uruz::PostToolUseEvent{"bench-session", "bash", Json{{"command", "ls -la"}}, {true, "total 0\n", 0, 3}};
}

// The event messages the executor sends for the two hook points (its own ids aside).
Json tool_payload() {
  return {{"tool", "bash"},
          {"arguments", {{"command", "ls -la"}}},
          {"working_directory", "/tmp/bench"},
          {"recent_tools", {"read", "grep"}}};
}
Json tool_done_payload() {
  return {{"tool", "bash"},
          {"arguments", {{"command", "ls -la"}}},
          {"result", {{"success", true}, {"output", "total 0\n"}, {"exit_code", 0}, {"duration_ms", 3}}}};
}
Json event_params(uruz::ekt::EventType type, Json payload) {
  return uruz::ekt::EktEvent::make(type, "bench-session-id", "bench-agent-id", std::move(payload)).to_json();
}

// A child with its standard input and output on pipes, used with blocking calls.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffer;

  explicit Child(std::vector<std::string> args) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Child() {
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
  }

  void write_all(const std::string& text) const {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(in, text.data() + off, text.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  }
  std::string read_line() {
    while (true) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl + 1);
        buffer.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
};

// Microseconds of each of `calls` round trips of the bare loop.
std::vector<double> floor_calls(Child& server, const std::string& line, int calls) {
  std::vector<double> out;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    server.write_all(line);
    const std::string answer = server.read_line();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer.find("\"allow\"") == std::string::npos) std::abort();
  }
  return out;
}

asio::awaitable<std::vector<double>> executor_calls(std::shared_ptr<uruz::EktHookExecutor> executor, int calls) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    uruz::HookEvent event{tool_event()};
    auto start = Clock::now();
    const uruz::HookResult result = co_await executor->fire(std::move(event));
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (result.kind != uruz::HookResult::Kind::Continue || result.modified) std::abort();
  }
  co_return out;
}

// The same over a transport alone, to tell the executor's share apart.
asio::awaitable<std::vector<double>> transport_calls(std::shared_ptr<uruz::ekt::TransportLayer> transport, int calls) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(calls));
  const Json params = {{"event_type", "pre_action"}, {"payload", Json::object()}};
  for (int i = 0; i < calls; ++i) {
    auto request = uruz::ekt::EktRequest::make(uruz::ekt::kEventMethod, params);
    auto start = Clock::now();
    const uruz::ekt::EktResponse response = co_await transport->send_request(std::move(request));
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!response.result) std::abort();
  }
  co_return out;
}

std::vector<double> timed(const std::shared_ptr<uruz::EktHookExecutor>& executor, int calls) {
  return uruz::runtime::block_on(executor_calls(executor, calls));
}

// A decision as a session asks for it: the notification of the call before, then
// the request; timed from the notification to the verdict.
asio::awaitable<std::vector<double>> decision_after_notice_calls(std::shared_ptr<uruz::EktHookExecutor> executor,
                                                                 int calls) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    uruz::HookEvent notice{tool_done_event()};
    uruz::HookEvent event{tool_event()};
    auto start = Clock::now();
    co_await executor->fire(std::move(notice));
    const uruz::HookResult result = co_await executor->fire(std::move(event));
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (result.kind != uruz::HookResult::Kind::Continue || result.modified) std::abort();
  }
  co_return out;
}

// A blocking WebSocket client with TCP_NODELAY: the floor of one exchange.
class BareWebSocket {
 public:
  BareWebSocket(const std::string& port, const std::string& target) : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + port, target);
    ws_.text(true);
  }
  // Microseconds of each of `calls` exchanges: `notice` (when not empty), then
  // `request` and its answer.
  std::vector<double> calls(const std::string& notice, const std::string& request, int calls) {
    std::vector<double> out;
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      if (!notice.empty()) ws_.write(asio::buffer(notice));
      ws_.write(asio::buffer(request));
      buffer_.clear();
      ws_.read(buffer_);
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (boost::beast::buffers_to_string(buffer_.data()).find("\"allow\"") == std::string::npos) std::abort();
    }
    return out;
  }

 private:
  asio::io_context io_;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const char* name, const std::vector<double>& v) {
  fmt::print("{:<28} {:>7} calls  mean {:8.1f} us  p50 {:8.1f} us\n", name, v.size(), mean(v), median(v));
}

}  // namespace

namespace {

void run(int argc, char** argv) {
  int calls = 10000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--calls") calls = std::max(kBlocks, std::atoi(argv[i + 1]));
  const int block = calls / kBlocks;

  auto stdio = uruz::runtime::block_on(uruz::EktHookExecutor::connect(
      uruz::ekt::Transport{uruz::ekt::Transport::Stdio{"python3", {kServer, "--stdio"}}}));
  Child bare({"python3", kServer, "--stdio"});
  // The line the executor writes for the same hook point (its own ids aside).
  const std::string line =
      uruz::ekt::EktRequest::make(
          uruz::ekt::kEventMethod,
          uruz::ekt::EktEvent::make(uruz::ekt::EventType::PreAction, "bench-session-id", "bench-agent-id",
                                    {{"tool", "bash"},
                                     {"arguments", {{"command", "ls -la"}}},
                                     {"working_directory", "/tmp/bench"},
                                     {"recent_tools", {"read", "grep"}}})
              .to_json())
          .to_text() +
      "\n";

  timed(stdio, kWarmUp);
  floor_calls(bare, line, kWarmUp);
  std::vector<double> engine, floor;
  for (int b = 0; b < kBlocks; ++b) {
    auto e = timed(stdio, block);
    auto f = floor_calls(bare, line, block);
    engine.insert(engine.end(), e.begin(), e.end());
    floor.insert(floor.end(), f.begin(), f.end());
  }
  print("stdio, through the executor", engine);
  print("stdio, bare loop (floor)", floor);
  fmt::print("ratio executor / floor: mean {:.3f}  p50 {:.3f}  (target <= 1.3)\n", mean(engine) / mean(floor),
             median(engine) / median(floor));

  auto transport = uruz::ekt::EktStdioTransport::spawn("python3", {kServer, "--stdio"});
  uruz::runtime::block_on(transport_calls(transport, kWarmUp));
  print("stdio, the transport alone", uruz::runtime::block_on(transport_calls(transport, calls)));

  // The same server program over HTTP and WebSocket; it prints its port first.
  Child network({"python3", kServer});
  std::string port = network.read_line();
  port.pop_back();
  auto over_http = uruz::runtime::block_on(uruz::EktHookExecutor::connect(
      uruz::ekt::Transport{uruz::ekt::Transport::Http{"http://127.0.0.1:" + port + "/ekt", std::nullopt}}));
  timed(over_http, kWarmUp);
  print("http, through the executor", timed(over_http, calls));

  auto over_ws = uruz::runtime::block_on(uruz::EktHookExecutor::connect(
      uruz::ekt::Transport{uruz::ekt::Transport::WebSocket{"ws://127.0.0.1:" + port + "/ws", std::nullopt}}));
  BareWebSocket bare_ws(port, "/ws");
  using uruz::ekt::EventType;
  const std::string notice = uruz::ekt::EktNotification::make(uruz::ekt::kEventMethod,
                                                              event_params(EventType::PostAction, tool_done_payload()))
                                 .to_text();
  const std::string request =
      uruz::ekt::EktRequest::make(uruz::ekt::kEventMethod, event_params(EventType::PreAction, tool_payload()))
          .to_text();
  // A WebSocket exchange costs the server more than a stdio line: fewer calls.
  const int ws_calls = std::max(kBlocks, calls / 5);
  const int ws_block = ws_calls / kBlocks;
  auto decisions = [&](int n) { return uruz::runtime::block_on(decision_after_notice_calls(over_ws, n)); };
  decisions(kWarmUp);
  bare_ws.calls(notice, request, kWarmUp);
  std::vector<double> ws_engine, ws_floor, ws_alone, ws_alone_floor;
  for (int b = 0; b < kBlocks; ++b) {
    auto e = decisions(ws_block);
    auto f = bare_ws.calls(notice, request, ws_block);
    auto a = timed(over_ws, ws_block);
    auto af = bare_ws.calls("", request, ws_block);
    ws_engine.insert(ws_engine.end(), e.begin(), e.end());
    ws_floor.insert(ws_floor.end(), f.begin(), f.end());
    ws_alone.insert(ws_alone.end(), a.begin(), a.end());
    ws_alone_floor.insert(ws_alone_floor.end(), af.begin(), af.end());
  }
  print("ws, notice + decision", ws_engine);
  print("ws, bare notice + request", ws_floor);
  fmt::print("ratio executor / bare: mean {:.3f}  p50 {:.3f}  (target <= 2)\n", mean(ws_engine) / mean(ws_floor),
             median(ws_engine) / median(ws_floor));
  print("ws, decision alone", ws_alone);
  print("ws, bare request alone", ws_alone_floor);
  fmt::print("ratio executor / bare, decision alone: mean {:.3f}  p50 {:.3f}\n", mean(ws_alone) / mean(ws_alone_floor),
             median(ws_alone) / median(ws_alone_floor));
  auto ws_transport = uruz::runtime::block_on(
      uruz::ekt::EktWebSocketTransport::connect("ws://127.0.0.1:" + port + "/ws", std::nullopt));
  uruz::runtime::block_on(transport_calls(ws_transport, kWarmUp));
  print("ws, the transport alone", uruz::runtime::block_on(transport_calls(ws_transport, ws_calls)));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ekt_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
