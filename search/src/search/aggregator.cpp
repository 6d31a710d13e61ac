/*
 * Folds the engines' lists into one vector of entries while a hash map remembers where each page's
 * entry sits, then scores the entries and sorts them. Scoring needs a second pass because an
 * entry's engines and positions are complete only after the last list has been read.
 */
#include "search/aggregator.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "text_case.hpp"

namespace uruz::search {

std::string merge_key(const std::string& url) {
  std::string_view rest = url;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return lower_case(std::string(rest));
}

SearchResults Aggregator::aggregate(std::vector<std::pair<std::string, std::vector<SearchResult>>> lists) const {
  // Entries in the order their pages were first seen; the stable sort below keeps
  // that order among equal scores.
  std::vector<SearchResult> merged;
  std::unordered_map<std::string, size_t> index;
  for (auto& [engine, hits] : lists) {
    for (size_t i = 0; i < hits.size(); ++i) {
      SearchResult& hit = hits[i];
      const auto position = static_cast<uint32_t>(i + 1);
      // The map holds indexes, not pointers, since push_back may move the entries. merged.size()
      // is read before the push and so is the slot the new entry will take.
      auto [it, added] = index.try_emplace(merge_key(hit.url), merged.size());
      if (added) {
        hit.engines = {engine};
        hit.positions = {position};
        merged.push_back(std::move(hit));
        continue;
      }
      SearchResult& entry = merged[it->second];
      entry.engines.insert(engine);
      entry.positions.push_back(position);
      // Lengths are in bytes, and on a tie the earlier text stays.
      if (hit.title.size() > entry.title.size()) entry.title = std::move(hit.title);
      if (hit.content.size() > entry.content.size()) entry.content = std::move(hit.content);
    }
  }

  for (SearchResult& entry : merged) {
    double product = 1.0;
    for (const std::string& engine : entry.engines) {
      auto weight = weights.find(engine);
      product *= weight == weights.end() ? 1.0 : weight->second;
    }
    const auto n = static_cast<double>(entry.engines.size());
    double score = 0;
    // With weights of 1, a page at positions 1 and 2 of two engines scores 2/1 + 2/2 = 3, while
    // one engine's top hit scores 1.
    for (uint32_t p : entry.positions) score += product * n / static_cast<double>(p);
    entry.score = score;
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });

  SearchResults out;
  out.result_count = merged.size();
  out.results = std::move(merged);
  return out;
}

}  // namespace uruz::search
