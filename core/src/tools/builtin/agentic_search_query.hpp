// What the agentic search makes of a call before it looks at any file: the mode,
// the limits and the keywords of a natural-language query. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace uruz {

struct AgenticSearchConfig;

enum class SearchMode { Fast, Deep, FilenameOnly };

// Lower-cased: "filename_only" and "filename" give FilenameOnly, "deep" Deep,
// anything else Fast.
SearchMode search_mode_from_str(std::string_view text);

// The keywords of a query, at most eight, first occurrence kept: every pair of
// adjacent words as written, then each word stripped at both ends of characters
// that are neither alphanumeric nor "_", lower-cased, when it is at least three
// bytes long and not a stop word.
std::vector<std::string> extract_keywords(std::string_view query);

// The arguments of one call, with the configuration's defaults (or the built-in
// ones without a configuration) for what the call leaves out or gives in another
// type.
struct AgenticSearchArgs {
  std::string query;
  SearchMode mode = SearchMode::Fast;
  size_t max_results = 10;
  size_t context_lines = 2;
  std::optional<std::string> include;
};

// nullopt when `query` is not a text.
std::optional<AgenticSearchArgs> read_agentic_search_args(const Json& args, const AgenticSearchConfig* config);

}  // namespace uruz
