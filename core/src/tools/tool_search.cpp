/*
 * Ranks tools by how well their keywords fit the words of a query. A search cuts the query into
 * terms, scores each entry against them, filters by the threshold, then sorts and shortens the
 * list. A disabled index or a query without terms returns earlier, with a fixed relevance of 1.
 * Nothing is written to the index on the way.
 */
#include "tools/tool_search.hpp"

#include <algorithm>

#include "text_case.hpp"
#include "utf8_text.hpp"

namespace uruz {

std::vector<std::string> query_terms(const std::string& query) {
  std::string text = utf8::to_lossy(query);
  std::vector<std::string> terms;
  std::vector<char32_t> word;
  auto flush = [&] {
    // Stripping can leave nothing, as for "--", and the length test below then drops the word.
    // Length counts bytes, so "a" goes but a lone "é" stays.
    size_t begin = 0, end = word.size();
    while (begin < end && !is_unicode_alnum(word[begin])) ++begin;
    while (end > begin && !is_unicode_alnum(word[end - 1])) --end;
    std::string piece;
    for (size_t i = begin; i < end; ++i) utf8::append_code_point(piece, word[i]);
    word.clear();
    std::string term = lower_case(piece);
    if (term.size() > 1) terms.push_back(std::move(term));
  };
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = utf8::next_code_point(text, pos);
    if (is_unicode_space(c)) {
      if (!word.empty()) flush();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) flush();
  return terms;
}

float compute_relevance(const std::vector<std::string>& terms, const ToolEntry& entry) {
  // Without terms the division below would be by zero; an entry without keywords scores 0 even
  // when its name holds a term.
  if (terms.empty() || entry.keywords.empty()) return 0;
  std::string name = lower_case(entry.name);
  double points = 0, partials = 0;
  for (const auto& term : terms) {
    if (std::find(entry.keywords.begin(), entry.keywords.end(), term) != entry.keywords.end()) {
      points += 2;
      continue;
    }
    bool partial = std::any_of(entry.keywords.begin(), entry.keywords.end(), [&](const std::string& k) {
      return k.find(term) != std::string::npos || term.find(k) != std::string::npos;
    });
    if (partial || name.find(term) != std::string::npos) partials += 1;
  }
  // Terms "read" and "files" against keywords "read" and "file" give (2 + 0.5) / 4 = 0.625.
  double relevance = (points + 0.5 * partials) / (2.0 * static_cast<double>(terms.size()));
  return static_cast<float>(std::min(relevance, 1.0));
}

std::vector<ToolMatch> ToolIndex::search(const std::string& query, size_t limit) const {
  std::vector<ToolMatch> matches;
  if (!enabled) {
    for (const auto& [_, entry] : entries) matches.push_back({entry.name, 1.0f, entry.always_include});
    return matches;
  }
  auto terms = query_terms(query);
  if (terms.empty()) {
    for (const auto& [_, entry] : entries)
      if (entry.always_include) matches.push_back({entry.name, 1.0f, true});
    return matches;
  }
  for (const auto& [_, entry] : entries) {
    float relevance = compute_relevance(terms, entry);
    // An always-included entry keeps its real score, so it may sort last and still be cut by the
    // limits below.
    if ((entry.always_include && honor_always_include) || relevance >= threshold)
      matches.push_back({entry.name, relevance, entry.always_include});
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ToolMatch& a, const ToolMatch& b) { return a.relevance > b.relevance; });
  matches.resize(std::min({matches.size(), max_tools, limit}));
  return matches;
}

}  // namespace uruz
