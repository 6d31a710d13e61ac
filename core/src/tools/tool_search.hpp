// Chooses which tools are worth offering the model for a piece of text, by keyword
// matching, so a session with many tools need not send every definition each turn.
// An index is a plain value; searching only reads it, so copies may be searched
// from several threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace uruz {

struct ToolEntry {
  std::string name;                   // given back in matches; searched lower-cased as a last resort
  std::string description;            // not searched
  std::vector<std::string> keywords;  // compared with lower-cased query words as stored
  bool always_include = false;        // offered whatever the query (see ToolIndex::search)
};

struct ToolMatch {
  std::string name;
  float relevance = 0;  // 0 to 1
  bool always_include = false;
};

struct ToolIndex {
  std::map<std::string, ToolEntry> entries;  // by tool name
  size_t max_tools = 0;                      // the most matches a search gives back
  float threshold = 0;                       // the least relevance a match needs
  bool honor_always_include = true;          // always-included entries pass below the threshold
  bool enabled = true;                       // when false every entry is given back unscored

  // The best matches for `query`, highest relevance first (ties in entry order), at
  // most min(max_tools, limit) of them. A query without words gives the
  // always-included entries.
  std::vector<ToolMatch> search(const std::string& query, size_t limit) const;
};

// The words of a query: split on white space, stripped of leading and trailing
// characters that are not letters or digits, lower-cased, and kept when longer than
// one byte.
std::vector<std::string> query_terms(const std::string& query);

// (2 per exactly matched term + 0.5 per partly matched term) / (2 × terms), at most 1.
float compute_relevance(const std::vector<std::string>& terms, const ToolEntry& entry);

}  // namespace uruz
