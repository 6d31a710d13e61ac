// The four result-page parsers of the web search engines against BeautifulSoup 4
// with its select() on the same pages and selectors (bench/web_search_reference.py,
// html.parser). Each page is about 1 MB: the fixture items of the tests repeated,
// in the markup of tests/support/search_server.py. Both sides parse the page and
// make the hits; medians of the same number of warm runs, each timed inside its
// own process (start-up left out). Target ratio (ours / theirs) 0.2 or less.
//
// The parsers are timed directly: no road of the Python API reaches an engine
// with a page of our choosing (the tool's engines ask the public services), so
// this is the parser itself, not a search.
// Usage: web_search_bench [--runs N] [--bytes N]
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "median_time.hpp"
#include "search/engines/html_parsers.hpp"

namespace {

// Everything the command writes to standard output.
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    fmt::print(stderr, "web_search_bench: cannot run: {}\n", command);
    std::exit(1);
  }
  std::string out;
  char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) {
    fmt::print(stderr, "web_search_bench: failed: {}\n", command);
    std::exit(1);
  }
  return out;
}

template <class Parser>
size_t hits_of(const Parser& parser, std::string_view page) {
  return parser.parse(page).size();
}

size_t parse(const std::string& engine, std::string_view page) {
  using namespace uruz::search;
  if (engine == "ddg") return hits_of(DuckDuckGoParser(), page);
  if (engine == "brave") return hits_of(BraveParser(), page);
  if (engine == "sogou") return hits_of(SogouParser(), page);
  return hits_of(So360Parser(), page);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  long bytes = 1'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--bytes") bytes = std::atol(argv[i + 1]);
  }
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  const std::string script = std::string(root ? root : URUZ_SOURCE_DIR) + "/bench/web_search_reference.py";
  fmt::print("web_search_bench: pages of {} bytes or more, medians of {} runs; target ratio <= 0.2\n", bytes, runs);
  fmt::print("  {:<7} {:>9} {:>6} {:>12} {:>12} {:>8}\n", "engine", "bytes", "hits", "ours ms", "bs4 ms", "ratio");
  for (std::string engine : {"ddg", "brave", "sogou", "360"}) {
    const std::string page = output_of(fmt::format("python3 '{}' page {} {}", script, engine, bytes));
    size_t hits = 0;
    const double ours = uruz::bench::median_seconds(runs, [&] { hits = parse(engine, page); });
    const std::string reference = output_of(fmt::format("python3 '{}' time {} {} {}", script, engine, bytes, runs));
    const size_t space = reference.find(' ');
    const double theirs = std::stod(reference.substr(0, space));
    const size_t their_hits = std::stoul(reference.substr(space + 1));
    if (their_hits != hits) {
      fmt::print(stderr, "web_search_bench: {}: {} hits here, {} in the reference\n", engine, hits, their_hits);
      return 1;
    }
    fmt::print("  {:<7} {:>9} {:>6} {:>12.2f} {:>12.2f} {:>8.3f}\n", engine, page.size(), hits, ours * 1e3,
               theirs * 1e3, ours / theirs);
  }
  return 0;
}
