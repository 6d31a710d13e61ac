// Engine overhead of the agent loop per turn, with a zero-latency in-process model
// client, against serialising the same conversation into the OpenAI-compatible
// request body (the JSON the HTTP client would send), measured in the same run.
// Prints median and p99 per run of each shape and the ratio of the medians; the
// first and last hundred runs are compared to show the cost stays flat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "agent/loop.hpp"
#include "llm/client.hpp"
#include "llm/openai.hpp"
#include "runtime/runtime.hpp"
#include "tools/executor.hpp"

namespace {

using namespace uruz;
using Clock = std::chrono::steady_clock;

// Answers at once: a read call while `tool_turns` remain, then "Done.".
class InstantClient final : public LlmClient {
 public:
  explicit InstantClient(bool with_tool) : with_tool_(with_tool) {}
  void reset() { calls_ = 0; }
  asio::awaitable<LlmResponse> complete(std::vector<Message>, std::optional<std::string>,
                                        std::vector<ToolDefinition>) override {
    LlmResponse r;
    r.message.role = "assistant";
    if (with_tool_ && calls_++ == 0) {
      r.message.content.push_back(ContentBlock{ContentBlock::ToolUse{"c1", "read", Json{{"file_path", "small.txt"}}}});
    } else {
      r.message.content.push_back(ContentBlock{ContentBlock::Text{"Done."}});
    }
    r.usage = TokenUsage{100, 10, 110, std::nullopt, std::nullopt};
    co_return r;
  }
  asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(std::vector<Message>, std::optional<std::string>,
                                                                     std::vector<ToolDefinition>) override {
    throw Error("not used");
  }

 private:
  bool with_tool_;
  int calls_ = 0;
};

std::vector<Message> history_of(size_t n) {
  std::vector<Message> h;
  for (size_t i = 0; i < n; ++i)
    h.push_back(i % 2 ? Message::user("question " + std::to_string(i) + std::string(200, 'q'))
                      : Message::tool_result("t" + std::to_string(i), std::string(400, 'r'), false));
  return h;
}

struct Stats {
  double median_us, p99_us, first100_us, last100_us;
};

Stats stats(std::vector<double> us) {
  auto mean = [](auto b, auto e) { double s = 0; for (auto i = b; i != e; ++i) s += *i; return s / double(e - b); };
  Stats s{};
  s.first100_us = mean(us.begin(), us.begin() + 100);
  s.last100_us = mean(us.end() - 100, us.end());
  std::sort(us.begin(), us.end());
  s.median_us = us[us.size() / 2];
  s.p99_us = us[us.size() * 99 / 100];
  return s;
}

}  // namespace

int main() {
  constexpr int kRuns = 1000;
  auto ws = std::filesystem::temp_directory_path() / "uruz-loop-bench";
  std::filesystem::create_directories(ws);
  std::ofstream(ws / "small.txt") << "one\ntwo\nthree\n";
  auto executor = std::make_shared<ToolExecutor>(ws.string());
  OpenAiClient serializer("key", "model");
  std::printf("%-10s %8s %12s %10s %14s %10s %8s %14s\n", "shape", "history", "median_us", "p99_us",
              "serialise_us", "ratio", "flat", "first/last100");
  for (bool with_tool : {false, true}) {
    for (size_t size : {20, 200}) {
      auto llm = std::make_shared<InstantClient>(with_tool);
      AgentConfig config;
      config.permission_checker = nullptr;
      class AllowAll final : public PermissionChecker {
       public:
        PermissionDecision check(const std::string&, const Json&) const override { return PermissionDecision::Allow; }
      };
      config.permission_checker = std::make_shared<AllowAll>();
      config.tools = executor->registry()->definitions();
      config.continuation_enabled = false;
      AgentLoop loop(config, ToolContext(ws), llm, executor);
      auto history = history_of(size);
      std::vector<double> run_us, ser_us;
      for (int i = 0; i < kRuns; ++i) {
        llm->reset();
        auto t0 = Clock::now();
        auto result = runtime::block_on(loop.execute_loop(history, "go", std::nullopt, std::nullopt,
                                                          runtime::CancellationToken()));
        auto t1 = Clock::now();
        // The same conversation, as the request body of the run's last call.
        std::string body = to_text(serializer.build_request(result.messages, loop.system_prompt(), config.tools));
        auto t2 = Clock::now();
        run_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ser_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        if (body.empty()) return 1;
      }
      Stats r = stats(run_us), s = stats(ser_us);
      std::printf("%-10s %8zu %12.1f %10.1f %14.1f %10.2f %8.2f %7.1f/%.1f\n", with_tool ? "one-tool" : "text-only",
                  size, r.median_us, r.p99_us, s.median_us, r.median_us / s.median_us, r.last100_us / r.first100_us,
                  r.first100_us, r.last100_us);
    }
  }
  std::filesystem::remove_all(ws);
  return 0;
}
