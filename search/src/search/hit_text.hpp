// The fields of a hit as every engine gives them: a title and a snippet of one
// line each, every run of white space (line breaks included) folded into one
// blank and trimmed, cut at a bound with "…"; an address of at most 8 KiB, since
// a cut address is another address. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace uruz::search {

inline constexpr size_t kMaxTitleBytes = 2048;
inline constexpr size_t kMaxSnippetBytes = 8192;
// A hit whose address is longer is dropped.
inline constexpr size_t kMaxAddressBytes = 8192;

// Text folded as it is appended, piece by piece: a run of white space (Unicode
// White_Space) becomes one blank, and only once text follows it, so the folded
// text never starts or ends with one. A run may span pieces.
class FoldedText {
 public:
  void append(std::string_view piece);
  const std::string& text() const { return text_; }
  size_t size() const { return text_.size(); }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
  bool blank_pending_ = false;
};

// `text` folded and trimmed (FoldedText), then cut at `max_bytes`.
std::string one_line(std::string_view text, size_t max_bytes);

// Folded text (at most a blank at either end, which is dropped) of at most
// `max_bytes`; longer, its first `max_bytes` cut on a character boundary and
// followed by "…".
std::string cut_folded(std::string_view folded, size_t max_bytes);

}  // namespace uruz::search
