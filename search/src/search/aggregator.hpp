// Merges the hit lists of several engines into one ranked list. A page is one
// entry whatever scheme, letter case or trailing slash each engine wrote its
// address with; a page that several engines found, near the top of their lists,
// ranks higher. Const operations are safe from several threads at once.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "search/search_result.hpp"

namespace uruz::search {

// The key under which hits of one page merge: the address without its leading
// "https://" prefixes, then its leading "http://" prefixes, then its trailing
// slashes, lower-cased.
std::string merge_key(const std::string& url);

class Aggregator {
 public:
  // Per engine name; an engine without an entry weighs 1.0.
  std::map<std::string, double> weights;

  // Entries in order of score, highest first, equal scores in the order their
  // pages were first seen. Each entry keeps the first address and the longest
  // title and content among its hits, every engine that found it and every
  // position it had. Score: W * n / p summed over its positions p, where n is the
  // number of its engines and W the product of their weights. `errors` empty,
  // `elapsed_ms` 0.
  SearchResults aggregate(std::vector<std::pair<std::string, std::vector<SearchResult>>> lists) const;
};

}  // namespace uruz::search
