// What running a prompt as a sub-agent costs a user: from spawning a sub-agent to
// its "sub_agent_completed" event, against opening a session of the same agent and
// streaming the same prompt on it to its last event. The model is an in-process
// HTTP server on 127.0.0.1 that answers every chat-completions request at once with
// a one-turn streamed answer, so what is measured is the engine's own cost over
// real HTTP. Both sides open their sessions through Agent::session (the sub-agent's
// type names no definition). 500 runs of each, interleaved, then 20 rounds of 50
// sub-agents at once against 50 sessions at once, all in the same run. Prints the
// medians, p99s and the ratios of the medians (the target is at most 1.3).
//
//   orchestrator_bench [runs]
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "orchestrator/agent_orchestrator.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"

namespace {

using namespace uruz;
using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

const char* kAnswer = "The files are listed.";

// The streamed one-turn answer of every request.
std::string sse_answer() {
  const std::string head =
      R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"delta":)";
  std::string body;
  body += "data: " + head + R"({"role":"assistant","content":""},"finish_reason":null}]})" + "\n\n";
  body += "data: " + head + R"({"content":")" + kAnswer + R"("},"finish_reason":null}]})" + "\n\n";
  body += "data: " + head + R"({},"finish_reason":"stop"}]})" + "\n\n";
  body +=
      R"(data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":100,"completion_tokens":10,"total_tokens":110}})"
      "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

// A chat-completions endpoint answering at once, keeping connections alive; one
// thread per connection, on threads of its own (not the runtime's).
class InstantModelServer {
 public:
  InstantModelServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  // Connections the client keeps alive end with the process.
  ~InstantModelServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    thread_.join();
    for (auto& t : connections_) t.detach();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      connections_.emplace_back([s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
  static void serve(tcp::socket socket) {
    static const std::string body = sse_answer();
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::content_type, "text/event-stream");
      response.keep_alive(request.keep_alive());
      response.body() = body;
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

struct Times {
  std::vector<double> us;
  double median() {
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
  }
  double p99() {
    std::sort(us.begin(), us.end());
    return us[us.size() * 99 / 100];
  }
};

void fail(const std::string& what) {
  std::fprintf(stderr, "orchestrator_bench: %s\n", what.c_str());
  std::exit(1);
}

// Opens a session and streams the prompt on it to its last event.
asio::awaitable<void> session_prompt(std::shared_ptr<Agent> agent, std::string workspace) {
  auto open = agent->session(std::move(workspace));
  auto session = co_await std::move(open);
  auto start = session->stream("List the files");
  PromptStream stream = co_await std::move(start);
  std::string answer;
  while (auto event = co_await stream.events.recv())
    if (const auto* end = std::get_if<AgentEndEvent>(&event->payload)) answer = end->text;
  if (answer != kAnswer) fail("unexpected session answer: " + answer);
}

// Spawns a sub-agent and reads its events to "sub_agent_completed".
asio::awaitable<void> subagent_prompt(std::shared_ptr<AgentOrchestrator> orchestrator, std::string workspace) {
  auto config = SubAgentConfig::make("bench-agent", "List the files");
  config.workspace = std::move(workspace);
  auto spawn = orchestrator->spawn_subagent(std::move(config));
  SubAgentHandle handle = co_await std::move(spawn);
  auto stream = handle.events();
  for (;;) {
    auto event = co_await stream.recv();
    if (!event) fail("event stream closed");
    if (const auto* done = event->get<OrchestratorEvent::SubAgentCompleted>()) {
      if (!done->success || done->output != kAnswer) fail("unexpected sub-agent outcome: " + done->output);
      co_return;
    }
  }
}

template <class Make>
double timed(Make make) {
  auto start = Clock::now();
  runtime::block_on(make());
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `count` of the prompts made by `make` at once.
template <class Make>
asio::awaitable<void> at_once(int count, Make make) {
  std::vector<runtime::JoinHandle<void>> running;
  for (int i = 0; i < count; ++i) running.push_back(runtime::spawn_joinable(make()));
  for (auto& r : running)
    if (!co_await r.join()) fail("a prompt failed");
}

int run(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  namespace fs = std::filesystem;
  fs::path workspace = fs::temp_directory_path() / "uruz-orchestrator-bench";
  fs::create_directories(workspace);
  InstantModelServer server;

  auto agent = runtime::block_on(Agent::create(fmt::format(R"(
default_model = "openai/gpt-4o"
providers {{
  name = "openai"
  api_key = "unused"
  base_url = "http://127.0.0.1:{}/v1"
  models {{
    id = "gpt-4o"
  }}
}}
)",
                                                           server.port())));
  auto orchestrator = AgentOrchestrator::from_agent(agent);
  const std::string ws = workspace.string();
  auto session_run = [&] { return session_prompt(agent, ws); };
  auto subagent_run = [&] { return subagent_prompt(orchestrator, ws); };

  for (int i = 0; i < 30; ++i) {  // warm-up
    timed(session_run);
    timed(subagent_run);
  }
  Times sessions, subagents;
  for (int i = 0; i < runs; ++i) {
    sessions.us.push_back(timed(session_run));
    subagents.us.push_back(timed(subagent_run));
  }
  std::printf("session + stream:   median %8.1f us  p99 %8.1f us  (%d runs)\n", sessions.median(), sessions.p99(),
              runs);
  std::printf("spawn to completed: median %8.1f us  p99 %8.1f us  (%d runs)\n", subagents.median(), subagents.p99(),
              runs);
  std::printf("ratio of medians: %.2f (target <= 1.3)\n", subagents.median() / sessions.median());

  const int rounds = 20;
  Times sessions50, subagents50;
  for (int i = 0; i < rounds; ++i) {
    sessions50.us.push_back(timed([&] { return at_once(50, session_run); }));
    subagents50.us.push_back(timed([&] { return at_once(50, subagent_run); }));
  }
  std::printf("50 sessions at once:   median %8.1f us  (%d rounds)\n", sessions50.median(), rounds);
  std::printf("50 sub-agents at once: median %8.1f us  (%d rounds)\n", subagents50.median(), rounds);
  std::printf("ratio of medians: %.2f (target <= 1.3)\n", subagents50.median() / sessions50.median());
  fs::remove_all(workspace);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orchestrator_bench: %s\n", e.what());
    return 1;
  }
}
