// The bash tool collecting output of the same size shaped two ways in the same run:
// short lines (the reference) and a single line without a newline, at growing
// sizes. Collection is linear and bounded when the ratio (one line / short lines)
// stays near 1 as the size grows and the peak memory stays flat. Each figure is the
// median wall time of several warm runs. Usage: bash_output_bench [--runs N]
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "median_time.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/bash.hpp"
#include "tools/tool_context.hpp"

namespace {

int g_runs = 3;

double median_seconds(const std::function<void()>& fn) { return uruz::bench::median_seconds(g_runs, fn); }

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") g_runs = std::max(1, std::atoi(argv[i + 1]));
  uruz::BashTool tool;
  const uruz::ToolContext ctx(std::filesystem::temp_directory_path());
  auto run = [&](const std::string& command) {
    uruz::Json args{{"command", command}};
    auto output = uruz::runtime::block_on(tool.execute(args, ctx));
    if (!output.success) std::abort();
  };
  fmt::print("{:>8}  {:>12}  {:>12}  {:>7}  {:>12}\n", "MB", "lines s", "one line s", "ratio", "peak RSS MB");
  for (int mb : {8, 32, 128}) {
    const std::string bytes = std::to_string(mb * 1000000);
    const double lines = median_seconds([&] { run("yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c " + bytes); });
    const double line = median_seconds([&] { run("head -c " + bytes + " /dev/zero | tr '\\0' x"); });
    fmt::print("{:>8}  {:>12.3f}  {:>12.3f}  {:>7.2f}  {:>12}\n", mb, lines, line, line / lines, peak_rss_mb());
  }
}
