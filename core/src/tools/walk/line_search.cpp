#include "tools/walk/line_search.hpp"

#include <cstring>
#include <optional>

#include <re2/re2.h>

namespace uruz::tools::walk {
namespace {

// Whether the expression holds something whose meaning differs between one line
// searched alone and the same line inside the whole buffer: "\A" and "\z" (start
// and end of text), or a flag group that could turn multi-line mode off.
bool needs_line_by_line(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z') return true;
      ++i;
    } else if (pattern.substr(i).starts_with("(?")) {
      for (size_t k = i + 2; k < pattern.size() && pattern[k] != ')' && pattern[k] != ':'; ++k)
        if (pattern[k] == '-') return true;
    }
  }
  return false;
}

// The longest text that every match of `regex` begins with; empty when there is
// none (alternatives, case folding, a leading wildcard).
std::string required_prefix(const re2::RE2& regex) {
  std::string low, high;
  if (!regex.PossibleMatchRange(&low, &high, 64)) return {};
  size_t k = 0;
  while (k < low.size() && k < high.size() && low[k] == high[k]) ++k;
  // A lone byte finds too many candidates to beat the expression's own search.
  return k >= 2 ? low.substr(0, k) : std::string();
}

size_t line_end(std::string_view text, size_t start) {
  const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
  return nl ? static_cast<const char*>(nl) - text.data() : text.size();
}

}  // namespace

LineSearch::LineSearch(const std::string& expression) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  line_regex_ = std::make_unique<re2::RE2>(expression, options);
  if (!line_regex_->ok()) return;
  if (!needs_line_by_line(expression)) {
    // Never letting the buffer expression consume a newline keeps every match inside
    // one line, so each search stops at the end of the line it matched in; a match
    // allowed to run on to the end of the buffer would make the search quadratic.
    re2::RE2::Options buffer_options = options;
    buffer_options.set_never_nl(true);
    buffer_regex_ = std::make_unique<re2::RE2>("(?m)" + expression, buffer_options);
    if (!buffer_regex_->ok()) buffer_regex_.reset();
  }
  prefix_ = required_prefix(*line_regex_);
  has_dollar_ = expression.find('$') != std::string::npos;
  if (expression.find_first_of("*+{") == std::string::npos) longest_match_ = 4 * expression.size();
}

LineSearch::LineSearch(LineSearch&&) noexcept = default;
LineSearch& LineSearch::operator=(LineSearch&&) noexcept = default;
LineSearch::~LineSearch() = default;

bool LineSearch::ok() const { return line_regex_->ok(); }

std::string LineSearch::error() const { return line_regex_->error(); }

std::string_view LineSearch::line_text(std::string_view text, size_t start, size_t end) {
  if (end < text.size() && end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

bool LineSearch::line_matches(std::string_view line) const {
  return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_regex_);
}

void LineSearch::each_matching_line(std::string_view text,
                                    const std::function<bool(size_t start, size_t end)>& hit) const {
  const re2::StringPiece whole(text.data(), text.size());
  std::optional<size_t> (*next)(const LineSearch&, std::string_view, size_t) = nullptr;
  if (!prefix_.empty()) {
    next = [](const LineSearch& self, std::string_view content, size_t pos) -> std::optional<size_t> {
      const void* at = ::memmem(content.data() + pos, content.size() - pos, self.prefix_.data(), self.prefix_.size());
      if (!at) return std::nullopt;
      return static_cast<const char*>(at) - content.data();
    };
  } else if (buffer_regex_ && !(has_dollar_ && std::memchr(text.data(), '\r', text.size()))) {
    // "$" must see a line without its "\r", which only a line searched alone gives.
    if (!buffer_regex_->Match(whole, 0, whole.size(), re2::RE2::UNANCHORED, nullptr, 0)) return;
    next = [](const LineSearch& self, std::string_view content, size_t pos) -> std::optional<size_t> {
      const re2::StringPiece all(content.data(), content.size());
      re2::StringPiece found;
      if (!self.buffer_regex_->Match(all, pos, all.size(), re2::RE2::UNANCHORED, &found, 1)) return std::nullopt;
      return found.data() - content.data();
    };
  }
  if (!next) {
    for (size_t start = 0; start < text.size();) {
      const size_t end = line_end(text, start);
      if (line_matches(line_text(text, start, end)) && !hit(start, end)) return;
      start = end + 1;
    }
    return;
  }
  // Every line that matches alone holds a candidate, so no line is missed; a
  // candidate whose line does not match alone (a match across lines) is passed over.
  const size_t size = text.size();
  for (size_t pos = 0; pos < size;) {
    const auto candidate = next(*this, text, pos);
    if (!candidate) break;
    const size_t at = *candidate;
    if (at == size && text.back() == '\n') break;  // past the last line
    size_t start = pos;
    if (at > pos)
      if (const void* nl = ::memrchr(text.data() + pos, '\n', at - pos))
        start = static_cast<const char*>(nl) - text.data() + 1;
    const size_t end = line_end(text, at);
    if (line_matches(line_text(text, start, end)) && !hit(start, end)) return;
    pos = end + 1;
  }
}

bool LineSearch::piece_matches(std::string_view piece, size_t from, size_t to) const {
  return line_regex_->Match(re2::StringPiece(piece.data(), piece.size()), from, to, re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<size_t> LineSearch::longest_match() const { return longest_match_; }

bool LineSearch::any_line_matches(std::string_view text) const {
  bool found = false;
  each_matching_line(text, [&](size_t, size_t) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace uruz::tools::walk
