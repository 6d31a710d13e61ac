// Engine overhead of the agent loop per turn, with a zero-latency in-process model
// client, against serialising the same conversation into the OpenAI-compatible
// request body (the JSON the HTTP client would send), measured in the same run.
// Each run's reference is the body of every request the run made (one per turn:
// the conversation up to that turn's answer). Prints median and p99 per run and per
// turn, and the ratio of the medians per turn; the first and last hundred runs are
// compared to show the cost stays flat. The hand-over of an empty task to the
// runtime and back, which every run pays once, is printed for scale.
//
//   agent_loop_bench [text-only|one-tool [history]]   runs only the shapes named
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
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
  asio::awaitable<LlmResponse> complete(SharedMessages, std::optional<std::string>,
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
  asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(SharedMessages, std::optional<std::string>,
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
  auto mean = [](auto b, auto e) {
    double s = 0;
    for (auto i = b; i != e; ++i) s += *i;
    return s / double(e - b);
  };
  Stats s{};
  s.first100_us = mean(us.begin(), us.begin() + 100);
  s.last100_us = mean(us.end() - 100, us.end());
  std::sort(us.begin(), us.end());
  s.median_us = us[us.size() / 2];
  s.p99_us = us[us.size() * 99 / 100];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRuns = 1000;
  std::string only_shape = argc > 1 ? argv[1] : "";
  size_t only_size = argc > 2 ? std::stoul(argv[2]) : 0;
  auto ws = std::filesystem::temp_directory_path() / "uruz-loop-bench";
  std::filesystem::create_directories(ws);
  std::ofstream(ws / "small.txt") << "one\ntwo\nthree\n";
  auto executor = std::make_shared<ToolExecutor>(ws.string());
  OpenAiClient serializer("key", "model");

  std::vector<double> handover_us;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    int v = runtime::block_on([]() -> asio::awaitable<int> { co_return 1; }());
    handover_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (v != 1) return 1;
  }
  std::printf("hand-over of an empty task to the runtime and back: median %.1f us, p99 %.1f us\n\n",
              stats(handover_us).median_us, stats(handover_us).p99_us);

  std::printf("%-10s %7s %6s %11s %9s %11s %9s %13s %7s %6s %15s\n", "shape", "history", "turns", "run_med_us",
              "run_p99", "turn_med_us", "turn_p99", "serialise_us", "ratio", "flat", "first/last100");
  for (bool with_tool : {false, true}) {
    for (size_t size : {20, 200}) {
      if (!only_shape.empty() && only_shape != (with_tool ? "one-tool" : "text-only")) continue;
      if (only_size && only_size != size) continue;
      auto llm = std::make_shared<InstantClient>(with_tool);
      AgentConfig config;
      class AllowAll final : public PermissionChecker {
       public:
        PermissionDecision check(const std::string&, const Json&) const override { return PermissionDecision::Allow; }
      };
      config.permission_checker = std::make_shared<AllowAll>();
      config.tools = executor->registry()->definitions();
      config.continuation_enabled = false;
      AgentLoop loop(config, ToolContext(ws), llm, executor);
      auto history = history_of(size);
      std::vector<double> run_us, turn_us, ser_us;
      size_t turns = 0;
      for (int i = 0; i < kRuns; ++i) {
        llm->reset();
        auto t0 = Clock::now();
        auto result = runtime::block_on(
            loop.execute_loop(history, "go", std::nullopt, std::nullopt, runtime::CancellationToken()));
        auto t1 = Clock::now();
        // The requests of the run's turns: the conversation up to each answer.
        std::vector<std::vector<Message>> requests;
        for (size_t j = history.size(); j < result.messages.size(); ++j)
          if (result.messages[j].role == "assistant")
            requests.emplace_back(result.messages.begin(), result.messages.begin() + static_cast<long>(j));
        turns = requests.size();
        auto t2 = Clock::now();
        size_t bytes = 0;
        for (const auto& request : requests)
          bytes += to_text(serializer.build_request(request, loop.system_prompt(), config.tools)).size();
        auto t3 = Clock::now();
        if (turns == 0 || bytes == 0) return 1;
        double run = std::chrono::duration<double, std::micro>(t1 - t0).count();
        run_us.push_back(run);
        turn_us.push_back(run / double(turns));
        ser_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count() / double(turns));
      }
      Stats r = stats(run_us), t = stats(turn_us), s = stats(ser_us);
      std::printf("%-10s %7zu %6zu %11.1f %9.1f %11.1f %9.1f %13.1f %7.2f %6.2f %7.1f/%.1f\n",
                  with_tool ? "one-tool" : "text-only", size, turns, r.median_us, r.p99_us, t.median_us, t.p99_us,
                  s.median_us, t.median_us / s.median_us, r.last100_us / r.first100_us, r.first100_us, r.last100_us);
    }
  }
  std::filesystem::remove_all(ws);
  return 0;
}
