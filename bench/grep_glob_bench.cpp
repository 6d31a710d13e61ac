// Grep and glob against the usual command-line tools on the same trees in the same
// run: the Boost headers of the system and a generated tree of 15,000 files. Each
// figure is the median wall time of several warm runs; the ratios (ours / theirs)
// are what to read. The tools run on all threads, as ours does, and on one. Pin
// the whole run to a set of cores (taskset) on a busy machine, so both sides get
// the same ones. Usage: grep_glob_bench [--runs N] [--files N] [--boost DIR]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "median_time.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/tool_context.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The tool's content for `args` run with `root` as the workspace, as the model sees it.
std::string run_tool(uruz::Tool& tool, const std::string& root, uruz::Json args) {
  return uruz::runtime::block_on(tool.execute(std::move(args), uruz::ToolContext(root))).content;
}

int g_runs = 5;

double median_seconds(const std::function<void()>& fn) { return uruz::bench::median_seconds(g_runs, fn); }

double command_seconds(const std::string& command) {
  return median_seconds([&] {
    if (std::system(command.c_str()) < 0) std::abort();
  });
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have(const char* program) { return std::system(fmt::format("command -v {} >/dev/null", program).c_str()) == 0; }

// A deterministic tree of `count` small source-like files in 100-file directories.
std::string generate_tree(size_t count) {
  std::string root = (std::filesystem::temp_directory_path() / "uruz-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) std::abort();
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"int",    "return", "value", "struct", "const", "auto",   "std::vector",
                                          "size_t", "if",     "else",  "for",    "while", "buffer", "count",
                                          "name",   "result", "error", "item",   "index", "node"};
  const std::vector<std::string> extensions = {".hpp", ".cpp", ".txt", ".md", ".hpp", ".cpp"};
  for (size_t i = 0; i < count; ++i) {
    const std::string dir = fmt::format("{}/d{:03}/s{:02}", root, i / 2000, (i / 100) % 20);
    if (i % 100 == 0) std::filesystem::create_directories(dir);
    std::ofstream out(fmt::format("{}/file{}{}", dir, i, extensions[i % extensions.size()]));
    const int lines = 10 + static_cast<int>(rng() % 30);
    for (int l = 0; l < lines; ++l) {
      for (int w = 0; w < 6; ++w) out << words[rng() % words.size()] << (w == 5 ? "" : " ");
      if (rng() % 5000 == 0) out << " GENERATED_NEEDLE_TOKEN";
      if (rng() % 3000 == 0) out << " needle_" << rng() % 1000 << "_end";
      out << "\n";
    }
  }
  return root;
}

struct Search {
  const char* what;
  std::string pattern;
  bool regex;
};

void bench_tree(const std::string& label, const std::string& root, const std::vector<Search>& searches) {
  fmt::print("\n== {} ({})\n", label, root);
  for (const auto& s : searches) {
    uruz::GrepTool grep_tool;
    std::string summary;
    const double ours = median_seconds([&] { summary = run_tool(grep_tool, root, {{"pattern", s.pattern}}); });
    summary = summary.substr(summary.rfind('\n') + 1);
    const std::string p = quoted(s.pattern), dir = quoted(root);
    const double rg_all = command_seconds(fmt::format("rg --hidden -n --no-messages {} {} >/dev/null", p, dir));
    const double rg = command_seconds(fmt::format("rg -j1 --hidden -n --no-messages {} {} >/dev/null", p, dir));
    const double git =
        command_seconds(fmt::format("cd {} && git grep --no-index -n {} {} >/dev/null", dir, s.regex ? "-E" : "-F", p));
    const double grep = command_seconds(fmt::format("grep -rn {} {} {} >/dev/null", s.regex ? "-E" : "-F", p, dir));
    fmt::print("grep {} {}: ours {:.3f}s [{}]\n", s.what, s.pattern, ours, summary);
    fmt::print("  rg {:.3f}s  ratio {:.2f} (target <= 1.0)\n", rg_all, ours / rg_all);
    fmt::print("  rg -j1 {:.3f}s  ratio {:.2f}\n", rg, ours / rg);
    fmt::print("  git grep --no-index {:.3f}s  ratio {:.2f}\n", git, ours / git);
    fmt::print("  grep -rn {:.3f}s  ratio {:.2f} (target < 1)\n", grep, ours / grep);
  }
  uruz::GlobTool glob_tool;
  std::string summary;
  const double ours = median_seconds([&] {
    auto content = run_tool(glob_tool, root, {{"pattern", "**/*.hpp"}});
    summary = content.substr(content.rfind('\n') + 1);
  });
  const std::string dir = quoted(root);
  fmt::print("glob **/*.hpp: ours {:.3f}s [{}]\n", ours, summary);
  if (have("fdfind")) {
    const double fd_all = command_seconds(fmt::format("fdfind -u -g '*.hpp' . {} >/dev/null", dir));
    const double fd = command_seconds(fmt::format("fdfind -j1 -u -g '*.hpp' . {} >/dev/null", dir));
    fmt::print("  fdfind {:.3f}s  ratio {:.2f} (target <= 1.0)\n", fd_all, ours / fd_all);
    fmt::print("  fdfind -j1 {:.3f}s  ratio {:.2f}\n", fd, ours / fd);
  }
  const double find = command_seconds(fmt::format("find {} -name '*.hpp' >/dev/null", dir));
  fmt::print("  find {:.3f}s  ratio {:.2f}\n", find, ours / find);
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 15000;
  std::string boost = "/usr/include/boost";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") g_runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--files") files = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--boost") boost = argv[i + 1];
  }
  if (!have("rg")) {
    fmt::print("rg is not installed\n");
    return 1;
  }
  if (std::filesystem::is_directory(boost))
    bench_tree("Boost headers", boost,
               {{"literal", "BOOST_ASIO_HAS_IO_URING", false}, {"regex", "std::unique_ptr<[a-z_]+>", true}});
  fmt::print("\ngenerating {} files...\n", files);
  const std::string tree = generate_tree(files);
  bench_tree(fmt::format("generated {} files", files), tree,
             {{"literal", "GENERATED_NEEDLE_TOKEN", false}, {"regex", "needle_[0-9]+_end", true}});
  std::filesystem::remove_all(tree);
  return 0;
}
