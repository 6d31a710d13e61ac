/*
 * Folds text as it arrives and cuts the result at a byte bound. FoldedText remembers a blank it
 * has seen without writing it, so pieces can be appended one after another. one_line runs both
 * steps on one text, while cut_folded also takes slices of text folded earlier.
 */
#include "search/hit_text.hpp"

#include "text/unicode_space.hpp"

namespace uruz::search {

void FoldedText::append(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size()) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    // Most text is ASCII: its blanks and the rest are told apart without decoding.
    if (byte < 0x80) {
      if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
        blank_pending_ = true;
      } else {
        // The blank is written only when text follows: "a \n" and then "b" give "a b".
        if (blank_pending_ && !text_.empty()) text_ += ' ';
        blank_pending_ = false;
        text_ += piece[i];
      }
      ++i;
      continue;
    }
    const text::Utf8Char c = text::decode_utf8(piece, i);
    if (text::is_unicode_space(c.cp)) {
      blank_pending_ = true;
    } else {
      if (blank_pending_ && !text_.empty()) text_ += ' ';
      blank_pending_ = false;
      text_.append(piece.substr(i, c.len));
    }
    i += c.len;
  }
}

std::string cut_folded(std::string_view folded, size_t max_bytes) {
  if (folded.starts_with(' ')) folded.remove_prefix(1);
  if (folded.ends_with(' ')) folded.remove_suffix(1);
  if (folded.size() <= max_bytes) return std::string(folded);
  std::string_view kept = text::utf8_prefix(folded, max_bytes);
  // "ab cd" cut at 3 keeps "ab ", which becomes "ab…"; the mark comes on top of `max_bytes`.
  if (kept.ends_with(' ')) kept.remove_suffix(1);
  std::string out(kept);
  out += "…";
  return out;
}

std::string one_line(std::string_view text, size_t max_bytes) {
  FoldedText folded;
  folded.append(text);
  return cut_folded(folded.text(), max_bytes);
}

}  // namespace uruz::search
