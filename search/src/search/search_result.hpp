// The hits of the web meta-search: one page as the engines found it, and the
// outcome of a whole search. Plain records.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace uruz::search {

struct SearchResult {
  std::string url;  // as the engine gave it, after its own clean-up
  std::string title;
  std::string content;  // the snippet
  // The page's rank, counted from 1, in each engine list it appeared in.
  std::vector<uint32_t> positions;
  std::set<std::string> engines;  // names of the engines that found it
  double score = 0;               // 0 until aggregated

  // A hit as an engine makes it: no positions, no engines, score 0.
  static SearchResult hit(std::string url, std::string title, std::string content) {
    SearchResult out;
    out.url = std::move(url);
    out.title = std::move(title);
    out.content = std::move(content);
    return out;
  }
};

struct EngineFailure {
  std::string engine;   // the engine's name
  std::string message;  // "timed out" for a time-out
};

struct SearchResults {
  std::vector<SearchResult> results;  // merged, best first
  std::vector<EngineFailure> errors;  // in engine order
  uint64_t result_count = 0;          // entries in `results`
  uint64_t elapsed_ms = 0;            // wall time of the search
};

}  // namespace uruz::search
