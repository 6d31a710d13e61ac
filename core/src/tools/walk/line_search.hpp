// Finds the lines of a text that a regular expression (RE2, linear time) matches,
// searching the whole text as one buffer and splitting lines only around the places
// where the expression matches; each such line is then checked alone, so a match
// never spans lines and "^" and "$" anchor at line boundaries. The grep tool and the
// agentic search share it.
//
// Immutable once compiled; any thread may search with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace uruz::tools::walk {

class LineSearch {
 public:
  // Compiles `expression` (flags such as "(?i)" included); see ok().
  explicit LineSearch(const std::string& expression);
  LineSearch(LineSearch&&) noexcept;
  LineSearch& operator=(LineSearch&&) noexcept;
  ~LineSearch();

  // Whether the expression compiled; error() says why not.
  bool ok() const;
  std::string error() const;

  // Calls `hit(start, end)` for each line of `text` that the expression matches, in
  // order: the line runs from `start` to its "\n" (or the end of the text) at `end`.
  // The line is matched without a "\r" before its "\n". Stops when `hit` returns
  // false. Only for an expression that compiled.
  void each_matching_line(std::string_view text, const std::function<bool(size_t start, size_t end)>& hit) const;

  // Whether any line of `text` matches.
  bool any_line_matches(std::string_view text) const;

  // Whether a match lies inside [from, to) of `piece`, a piece of one line (without
  // its line end) whose bytes around that range are the line's own: "^", "$" and
  // "\b" see them as the line's, so no match is found that the whole line lacks.
  bool piece_matches(std::string_view piece, size_t from, size_t to) const;

  // The most bytes a match can span, when the expression bounds it: one without
  // "*", "+" or "{" repeats nothing but by "?", and each of its bytes matches at
  // most one character of four bytes. nullopt for any other.
  std::optional<size_t> longest_match() const;

 private:
  // The line from `start` to its terminator at `end`, without a "\r" before "\n".
  static std::string_view line_text(std::string_view text, size_t start, size_t end);
  bool line_matches(std::string_view line) const;

  std::unique_ptr<re2::RE2> line_regex_;
  // The expression in multi-line mode, never consuming a newline; none when the
  // expression holds something that means otherwise in a buffer.
  std::unique_ptr<re2::RE2> buffer_regex_;
  // Text that every match begins with, searched for directly when not empty.
  std::string prefix_;
  bool has_dollar_ = false;
  std::optional<size_t> longest_match_;
};

}  // namespace uruz::tools::walk
