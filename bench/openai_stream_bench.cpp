// The OpenAI-compatible stream reader's parsing core (SSE framing, chunk records,
// tool-call assembly; no network, no channel) fed a 10 MB recorded answer in
// chunks of 1 B, 64 B, 1 KiB and 16 KiB, against parsing the same event payloads
// with the JSON parser alone, measured in the same run (thread CPU time).
// Counters: events_per_s, cpu_ratio = reader CPU time / bare JSON parse CPU time, and
// reference_ms, the bare parse's CPU time per pass (to compare runs and machines).
#include <time.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/json_node.hpp"
#include "llm/openai_stream.hpp"

namespace {

using namespace uruz;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Recording {
  std::string body;
  std::vector<std::string> payloads;  // every data payload except "[DONE]"
};

// A long answer as a provider streams it: reasoning, text pieces (some outside
// ASCII) and tool calls whose arguments come in fragments, then usage and [DONE].
const Recording& recording() {
  static const Recording rec = [] {
    Recording r;
    auto add = [&](std::string payload) {
      r.body += "data: " + payload + "\n\n";
      r.payloads.push_back(std::move(payload));
    };
    const std::string head =
        R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model","choices":[{"index":0,"delta":)";
    const std::string tail = R"(,"finish_reason":null}]})";
    for (int round = 0; r.body.size() < 10u * 1024 * 1024; ++round) {
      add(head + R"({"reasoning_content":"weighing option )" + std::to_string(round) + R"("})" + tail);
      for (int i = 0; i < 8; ++i)
        add(head + R"({"content":"Piece )" + std::to_string(i) + R"( of the answer — naïve café \u00e9 "})" + tail);
      const std::string index = std::to_string(round);
      add(head + R"({"tool_calls":[{"index":)" + index + R"(,"id":"call_)" + index +
          R"(","type":"function","function":{"name":"read","arguments":""}}]})" + tail);
      for (const std::string& piece : {std::string(R"({\"path\":)"), R"(\"src/file_)" + index + R"(.cpp\",)",
                                       R"(\"line\":)" + index, std::string("}")})
        add(head + R"({"tool_calls":[{"index":)" + index + R"(,"function":{"arguments":")" + piece + R"("}}]})" + tail);
    }
    add(R"({"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":900000,"total_tokens":901000}})");
    r.body += "data: [DONE]\n\n";
    return r;
  }();
  return rec;
}

double parse_payloads_alone() {
  const auto& rec = recording();
  const double start = thread_cpu_seconds();
  for (const auto& payload : rec.payloads) benchmark::DoNotOptimize(parse_json(payload));
  return thread_cpu_seconds() - start;
}

std::pair<double, size_t> read_stream(size_t chunk) {
  const auto& rec = recording();
  const std::string_view body(rec.body);
  const double start = thread_cpu_seconds();
  OpenAiStreamParser parser(StreamCallInfo{"openai", "bench-model", "http://bench", std::chrono::steady_clock::now()});
  std::vector<StreamEvent> events;
  size_t count = 0;
  for (size_t at = 0; at < body.size(); at += chunk) {
    parser.feed(body.substr(at, chunk), events);
    count += events.size();
    events.clear();
  }
  parser.finish(events);
  count += events.size();
  return {thread_cpu_seconds() - start, count};
}

void BM_OpenAiStreamReader(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  recording();
  double reader = 0, reference = 0;
  size_t events = 0;
  for (auto _ : state) {
    reference += parse_payloads_alone();
    auto [seconds, count] = read_stream(chunk);
    reader += seconds;
    events += count;
  }
  state.counters["body_mb"] = static_cast<double>(recording().body.size()) / (1024.0 * 1024.0);
  state.counters["events_per_s"] = static_cast<double>(events) / reader;
  state.counters["cpu_ratio"] = reader / reference;
  state.counters["reference_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenAiStreamReader)->Arg(1)->Arg(64)->Arg(1024)->Arg(16384)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
