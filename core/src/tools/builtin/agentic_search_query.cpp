/*
 * Turns the raw JSON of one call into typed arguments and, separately, a query text into the
 * keywords to search for. The argument reader needs a text query and fills each other gap from the
 * configuration or a fixed default. Keyword extraction splits at white space, gathers word pairs
 * ahead of single words, then drops repeats and stops at the cap, so the order of gathering
 * decides what survives a long query.
 */
#include "tools/builtin/agentic_search_query.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "text/unicode_space.hpp"
#include "text_case.hpp"
#include "tools/agentic_search_config.hpp"
#include "tools/builtin/args.hpp"

namespace uruz {
namespace {

constexpr size_t kMaxKeywords = 8;

// Compared byte for byte, so entries must be lower case and callers must lower-case first.
constexpr std::array<std::string_view, 72> kStopWords = {
    "a",     "an",    "the",   "is",     "are",     "was",    "were",    "be",     "been", "being", "have",  "has",
    "had",   "do",    "does",  "did",    "will",    "would",  "could",   "should", "may",  "might", "shall", "can",
    "need",  "dare",  "ought", "how",    "what",    "where",  "when",    "why",    "who",  "which", "that",  "this",
    "these", "those", "it",    "its",    "in",      "on",     "at",      "to",     "for",  "of",    "with",  "by",
    "from",  "up",    "about", "into",   "through", "during", "and",     "or",     "but",  "not",   "no",    "nor",
    "so",    "yet",   "both",  "either", "work",    "works",  "working", "find",   "get",  "use",   "make",  "look"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool keeps(char32_t cp) { return cp == U'_' || is_unicode_alnum(cp); }

// `word` without the characters at either end that keeps() refuses.
std::string_view strip_word(std::string_view word) {
  size_t begin = 0;
  while (begin < word.size()) {
    const auto c = text::decode_utf8(word, begin);
    if (keeps(c.cp)) break;
    begin += c.len;
  }
  // UTF-8 is decoded forwards, so the end is found by a second pass that moves it past each kept
  // character. For "(foo-bar)?" begin is 1 and end stops at 8, giving "foo-bar" with its inner
  // hyphen; a word of punctuation alone comes out empty.
  size_t end = begin;
  for (size_t pos = begin; pos < word.size();) {
    const auto c = text::decode_utf8(word, pos);
    pos += c.len;
    if (keeps(c.cp)) end = pos;
  }
  return word.substr(begin, end - begin);
}

// The words are views into `query`, which must outlive them. Runs of white space yield no empty
// words.
std::vector<std::string_view> split_words(std::string_view query) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < query.size()) {
    const auto space = text::find_space(query, pos);
    const size_t stop = space.pos == std::string_view::npos ? query.size() : space.pos;
    if (stop > pos) words.push_back(query.substr(pos, stop - pos));
    if (space.pos == std::string_view::npos) break;
    pos = space.pos + space.len;
  }
  return words;
}

// A whole non-negative JSON number under `key`, as a size.
std::optional<size_t> size_arg(const Json& args, const std::string& key) {
  auto value = tool_args::whole_number_arg(args, key);
  if (!value || *value > std::numeric_limits<size_t>::max()) return std::nullopt;
  return static_cast<size_t>(*value);
}

}  // namespace

SearchMode search_mode_from_str(std::string_view text) {
  const std::string lower = lower_case(std::string(text));
  if (lower == "filename_only" || lower == "filename") return SearchMode::FilenameOnly;
  if (lower == "deep") return SearchMode::Deep;
  return SearchMode::Fast;
}

std::vector<std::string> extract_keywords(std::string_view query) {
  const auto words = split_words(query);
  std::vector<std::string> candidates;
  // Writing i + 1 < size() keeps an empty query from wrapping below zero. Pairs skip the stop word
  // test: "how does auth work" gives three pairs, then only "auth". Nine distinct words already
  // fill the cap with pairs.
  for (size_t i = 0; i + 1 < words.size(); ++i)
    candidates.push_back(std::string(words[i]) + " " + std::string(words[i + 1]));
  for (auto word : words) {
    std::string keyword = lower_case(std::string(strip_word(word)));
    // The length is in bytes, so a two-character word with an accented letter can pass.
    if (keyword.size() >= 3 && !is_stop_word(keyword)) candidates.push_back(std::move(keyword));
  }
  std::vector<std::string> keywords;
  for (auto& candidate : candidates) {
    if (std::find(keywords.begin(), keywords.end(), candidate) != keywords.end()) continue;
    keywords.push_back(std::move(candidate));
    if (keywords.size() == kMaxKeywords) break;
  }
  return keywords;
}

std::optional<AgenticSearchArgs> read_agentic_search_args(const Json& args, const AgenticSearchConfig* config) {
  auto query = tool_args::string_arg(args, "query");
  if (!query) return std::nullopt;
  AgenticSearchArgs read;
  read.query = std::move(*query);
  // A mode given but not recognised means Fast; the configured default applies only when no text
  // is given.
  if (auto mode = tool_args::string_arg(args, "mode")) read.mode = search_mode_from_str(*mode);
  else if (config) read.mode = search_mode_from_str(config->default_mode);
  // Only an unusable value falls back; a given number is not clamped here.
  read.max_results = size_arg(args, "max_results").value_or(config ? config->max_results : 10);
  read.context_lines = size_arg(args, "context_lines").value_or(config ? config->context_lines : 2);
  read.include = tool_args::string_arg(args, "include");
  return read;
}

}  // namespace uruz
