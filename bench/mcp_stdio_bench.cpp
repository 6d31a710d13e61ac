// Tool calls over stdio to the stdlib echo server (tests/support/mcp_fixture.py):
// 2,000 sequential call_tool round trips through the engine's MCP client, then the
// same number made by 8 concurrent callers, against the official MCP Python SDK's
// client (ClientSession over stdio_client, a child interpreter timing itself) on
// a second instance of the same server in the same run. Prints p50 and p99 of
// each and the ratio engine / SDK (lower is better; the target is p50 <= 0.3).
// Usage: mcp_stdio_bench [--calls N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "json/json.hpp"
#include "mcp/client.hpp"
#include "mcp/transport/stdio.hpp"
#include "runtime/runtime.hpp"

namespace {

using uruz::Json;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Also the divisor for each concurrent caller's share and the lower bound of --calls, so every
// caller makes at least one call.
constexpr int kCallers = 8;

const std::string kFixture = std::string(URUZ_SOURCE_DIR) + "/tests/support/mcp_fixture.py";

// Takes the values by copy, so sorting leaves the caller's order alone. Picks the nearest rank
// without interpolating: for 2,000 values and p = 0.99, 0.99 * 1999 = 1979.01 gives index 1979. An
// empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

// Awaits each reply before sending the next request, so one coroutine has one call in flight;
// concurrency comes from running several of them on the same client. The shared_ptr parameter
// lives in the coroutine frame and keeps the client alive until the last call.
asio::awaitable<std::vector<double>> timed_calls(std::shared_ptr<uruz::McpClientImpl> client, int calls, int caller) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    Json args = Json::object();
    args["caller"] = caller;
    args["i"] = i;
    // The clock starts after the arguments are built, so the sample covers the call and the check
    // of its result.
    auto start = Clock::now();
    auto result = co_await client->call_tool("echo", std::move(args));
    // A failed call may return faster than a real one and would distort the percentiles, so the
    // run ends here.
    if (result.is_error || result.content.empty()) std::abort();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return out;
}

struct Figures {
  std::vector<double> sequential;
  std::vector<double> concurrent;
};

Figures engine_figures(int calls) {
  auto transport =
      uruz::runtime::block_on(uruz::StdioTransport::spawn_with_timeout("python3", {kFixture, "echo"}, {}, 60));
  auto client = std::make_shared<uruz::McpClientImpl>("bench", transport);
  uruz::runtime::block_on(client->initialize());
  // Warm-up: these 50 latencies are thrown away, so start-up costs stay out of the sequential
  // figures.
  uruz::runtime::block_on(timed_calls(client, 50, 0));
  Figures figures;
  figures.sequential = uruz::runtime::block_on(timed_calls(client, calls, 0));
  std::vector<std::future<std::vector<double>>> callers;
  // co_spawn starts each caller without waiting for it, which makes the calls overlap. The share
  // is an integer division: 2,000 calls make 250 per caller, and 2,001 also make 250, dropping the
  // remainder.
  for (int c = 0; c < kCallers; ++c)
    callers.push_back(asio::co_spawn(uruz::runtime::Runtime::get().task_executor(),
                                     timed_calls(client, calls / kCallers, c), asio::use_future));
  // get() blocks until that caller is done and rethrows its exception. Samples are joined caller
  // by caller, not by time, which is enough because percentile sorts them.
  for (auto& c : callers) {
    auto part = c.get();
    figures.concurrent.insert(figures.concurrent.end(), part.begin(), part.end());
  }
  uruz::runtime::block_on(client->close());
  return figures;
}

Figures sdk_figures(int calls) {
  const std::string command = fmt::format("python3 '{}/bench/mcp_sdk_client.py' {} {} python3 '{}' echo",
                                          URUZ_SOURCE_DIR, calls, kCallers, kFixture);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) std::abort();
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The output is read to its end before this wait; a child blocked on a full pipe could not exit.
  // Any status but 0 counts as failure, including death by a signal.
  if (::pclose(pipe) != 0) {
    fmt::print(stderr, "the SDK client failed\n");
    std::exit(1);
  }
  // Expects an object with two arrays of numbers, in microseconds like the engine's samples, or
  // the ratios mean nothing.
  Json figures = Json::parse(text);
  return {figures["sequential"].get<std::vector<double>>(), figures["concurrent"].get<std::vector<double>>()};
}

void run(int argc, char** argv) {
  int calls = 2000;
  // The bound leaves out a --calls with no value after it. Text that is not a number reads as 0
  // and is raised to kCallers.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--calls") calls = std::max(kCallers, std::atoi(argv[i + 1]));
  // The engine's run is finished before the SDK's begins, so the two do not compete for the
  // processor.
  Figures engine = engine_figures(calls);
  Figures sdk = sdk_figures(calls);
  fmt::print("{} call_tool round trips to the stdlib echo server over stdio (latency in microseconds)\n", calls);
  fmt::print("{:<22} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "", "engine p50", "SDK p50", "ratio", "engine p99",
             "SDK p99", "ratio");
  auto row = [](const char* name, const std::vector<double>& ours, const std::vector<double>& theirs) {
    const double p50 = percentile(ours, 0.5), sdk50 = percentile(theirs, 0.5);
    const double p99 = percentile(ours, 0.99), sdk99 = percentile(theirs, 0.99);
    fmt::print("{:<22} {:>10.1f} {:>10.1f} {:>10.2f} {:>10.1f} {:>10.1f} {:>10.2f}\n", name, p50, sdk50, p50 / sdk50,
               p99, sdk99, p99 / sdk99);
  };
  row("sequential", engine.sequential, sdk.sequential);
  row(fmt::format("{} concurrent callers", kCallers).c_str(), engine.concurrent, sdk.concurrent);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "mcp_stdio_bench: {}\n", error.what());
    return 1;
  }
  return 0;
}
