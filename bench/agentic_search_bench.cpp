// The agentic search's fast mode against ripgrep on the same tree in the same run:
// a four-keyword query over the Boost headers of the system, run as a session runs
// the tool (the session's own registry, settings and document parsers), against
// `rg -j1 -i -F -c` with the same four keywords. Each figure is the median wall time
// of several warm runs; the ratio (ours / rg) is what to read.
// Usage: agentic_search_bench [--runs N] [--boost DIR] [--query TEXT]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "median_time.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_context.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "tools/builtin/agentic_search_query.hpp"
#include "tools/executor.hpp"
#include "tools/tool.hpp"

namespace {

// Nothing listens on port 9: the search never calls the model.
constexpr const char* kConfig = R"(
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "sk-bench"
  base_url = "http://127.0.0.1:9/v1"
  models {
    id = "gpt-4o"
  }
}
)";

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) try {
  int runs = 5;
  std::string boost = "/usr/include/boost";
  // Two words around a stop word: the two pairs and the two words.
  std::string query = "allocator of mutex";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--boost") boost = argv[i + 1];
    if (flag == "--query") query = argv[i + 1];
  }
  if (std::system("command -v rg >/dev/null") != 0) {
    fmt::print("rg is not installed\n");
    return 1;
  }
  if (!std::filesystem::is_directory(boost)) {
    fmt::print("{} is not a directory\n", boost);
    return 1;
  }
  const auto keywords = uruz::extract_keywords(query);
  fmt::print("query \"{}\": keywords {}\n", query, fmt::join(keywords, " | "));

  uruz::runtime::EnterGuard entered;
  auto agent = uruz::runtime::block_on(uruz::Agent::create(kConfig));
  auto session = agent->session_blocking(boost, {});
  auto executor = session->parts().tool_executor;
  std::string summary;
  const double ours = uruz::bench::median_seconds(runs, [&] {
    auto result = uruz::runtime::block_on(executor->execute("agentic_search", uruz::Json{{"query", query}}));
    summary = result.output.substr(0, result.output.find('\n'));
  });

  std::string patterns;
  for (const auto& keyword : keywords) patterns += " -e " + shell_quoted(keyword);
  const std::string rg = fmt::format("rg -j1 -i -F -c --no-messages{} {} >/dev/null", patterns, shell_quoted(boost));
  const double reference = uruz::bench::median_seconds(runs, [&] {
    if (std::system(rg.c_str()) < 0) std::abort();
  });
  fmt::print("agentic_search fast: ours {:.3f}s [{}]\n", ours, summary);
  fmt::print("  {}: {:.3f}s  ratio {:.2f} (target <= 2)\n", rg, reference, ours / reference);
  return 0;
} catch (const std::exception& e) {
  std::fputs(e.what(), stderr);
  std::fputs("\n", stderr);
  return 1;
}
