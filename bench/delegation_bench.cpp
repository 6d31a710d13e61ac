// What delegating costs a user: a prompt whose model hands the work to a sub-agent
// through the task tool, the child answering at once, against the same prompt
// answered plainly, both through the session's send with a zero-latency
// in-process model client, 1,000 runs each (interleaved, each from an empty
// history) in the same run. Prints the median and p99 per prompt of both and the
// ratio of the medians (the target is at most 1.5). For scale it also times the
// plain prompt with one round of an ordinary tool (ls) before the answer: the
// delegated prompt makes three model calls and runs a second loop, the plain one
// makes one call.
//
//   delegation_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "llm/client.hpp"
#include "permissions/policy.hpp"
#include "runtime/runtime.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"

namespace {

using namespace uruz;
using Clock = std::chrono::steady_clock;

// Answers at once, by the conversation's last message: the delegating prompt gets
// a task call, the child's prompt and every tool result a final answer.
class InstantClient final : public LlmClient {
 public:
  asio::awaitable<LlmResponse> complete(SharedMessages messages, std::optional<std::string>, ToolList) override {
    co_return answer(*messages);
  }
  asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(SharedMessages messages,
                                                                     std::optional<std::string>, ToolList) override {
    auto [tx, rx] = runtime::channel<StreamEvent>(kStreamEventCapacity);
    StreamEvent done{StreamEvent::Done{answer(*messages)}};
    tx.try_send(std::move(done));
    co_return std::move(rx);
  }

 private:
  static LlmResponse answer(const std::vector<Message>& messages) {
    LlmResponse r;
    r.message.role = "assistant";
    const Message& last = messages.back();
    const auto* text = last.content.empty() ? nullptr : std::get_if<ContentBlock::Text>(&last.content.front().value);
    if (text && text->text == "Look: list the files") {
      r.message.content.push_back(ContentBlock{ContentBlock::ToolUse{"call-1", "ls", Json::object()}});
      r.stop_reason = "tool_use";
    } else if (text && text->text == "Delegate: list the files") {
      Json args{{"agent", "general"}, {"description", "List"}, {"prompt", "List the files"}};
      r.message.content.push_back(ContentBlock{ContentBlock::ToolUse{"call-1", "task", std::move(args)}});
      r.stop_reason = "tool_use";
    } else {
      r.message.content.push_back(ContentBlock{ContentBlock::Text{"The files are listed."}});
      r.stop_reason = "end_turn";
    }
    r.usage = TokenUsage{100, 10, 110, std::nullopt, std::nullopt};
    return r;
  }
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

double send_once(AgentSession& session, const std::string& prompt) {
  auto start = Clock::now();
  auto result = runtime::block_on(session.send(prompt, std::vector<Message>{}));
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (result.text != "The files are listed.") {
    std::fprintf(stderr, "unexpected answer: %s\n", result.text.c_str());
    std::exit(1);
  }
  return us;
}

int run(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  namespace fs = std::filesystem;
  fs::path workspace = fs::temp_directory_path() / "uruz-delegation-bench";
  fs::create_directories(workspace);

  auto agent = runtime::block_on(Agent::create(R"(
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "unused"
  base_url = "http://127.0.0.1:9/v1"
  models {
    id = "gpt-4o"
  }
}
)"));
  SessionOptions options;
  options.permission_checker = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
  auto session =
      runtime::block_on(agent->build_session(workspace.string(), std::make_shared<InstantClient>(), options));

  for (int i = 0; i < 50; ++i) {  // warm-up
    send_once(*session, "List the files");
    send_once(*session, "Delegate: list the files");
  }
  Times plain, delegated, one_tool;
  for (int i = 0; i < runs; ++i) {
    plain.us.push_back(send_once(*session, "List the files"));
    delegated.us.push_back(send_once(*session, "Delegate: list the files"));
    one_tool.us.push_back(send_once(*session, "Look: list the files"));
  }
  std::printf("plain prompt:     median %8.1f us  p99 %8.1f us  (%d runs)\n", plain.median(), plain.p99(), runs);
  std::printf("through task:     median %8.1f us  p99 %8.1f us  (%d runs)\n", delegated.median(), delegated.p99(),
              runs);
  std::printf("ratio of medians: %.2f (target <= 1.5)\n", delegated.median() / plain.median());
  std::printf("for scale, one ls call: median %8.1f us, %.2f x the plain prompt\n", one_tool.median(),
              one_tool.median() / plain.median());
  fs::remove_all(workspace);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delegation_bench: %s\n", e.what());
    return 1;
  }
}
