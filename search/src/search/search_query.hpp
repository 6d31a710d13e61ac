// One query of the web meta-search: the text and the settings that choose the
// engines and shape their requests. A plain record; engines read it, never change
// it, and one query is shared read-only by every engine of a search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uruz::search {

// What kind of results an engine serves; every engine serves `General`.
enum class Category { General };

enum class SafeSearch { Off, Moderate, Strict };

enum class TimeRange { Day, Week, Month, Year };

struct SearchQuery {
  std::string query;
  // Selects the engines when `engines` is empty.
  std::vector<Category> categories;
  // Engine shortcuts; when not empty, they select the engines instead of the categories.
  std::vector<std::string> engines;
  std::optional<std::string> language;
  uint32_t page = 1;  // counted from 1
  SafeSearch safesearch = SafeSearch::Off;
  std::optional<TimeRange> time_range;

  // The text unchanged, category `General`, no engine filter, page 1, safe search
  // off, no language and no time range.
  explicit SearchQuery(std::string text) : query(std::move(text)), categories{Category::General} {}
};

}  // namespace uruz::search
