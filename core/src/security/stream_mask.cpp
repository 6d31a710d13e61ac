#include "security/stream_mask.hpp"

#include "utf8_text.hpp"

namespace uruz {

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";
// The places tried before the held text waits for more.
constexpr int kCutsTried = 4;

// The start of the last word that begins at or before `limit` (after a blank),
// or npos.
size_t word_start_at_or_before(std::string_view text, size_t limit) {
  if (limit == 0) return std::string_view::npos;
  const size_t blank = text.find_last_of(kBlanks, limit - 1);
  return blank == std::string_view::npos ? std::string_view::npos : blank + 1;
}

}  // namespace

std::string StreamMask::push(std::string_view piece) {
  held_ += piece;
  if (held_.size() <= kHeldBack) return {};
  // A cut only after a blank, so that no word is parted: a secret without blanks
  // never crosses it, and one with blanks is shorter than what is held back, so it
  // lies whole in the held text, where the check sees it.
  size_t limit = held_.size() - kHeldBack;
  for (int tried = 0; tried < kCutsTried; ++tried) {
    const size_t cut = word_start_at_or_before(held_, limit);
    if (cut == std::string_view::npos) break;
    if (cut_keeps_matches_whole(cut)) return take(cut);
    limit = cut - 1;
  }
  if (held_.size() <= kHeldMost) return {};
  return take(utf8::floor_char_boundary(held_, held_.size() - kHeldBack));
}

std::string StreamMask::finish() {
  if (held_.empty()) return {};
  std::string rest = provider_->sanitize_output(held_);
  held_.clear();
  return rest;
}

bool StreamMask::cut_keeps_matches_whole(size_t cut) const {
  const std::string_view text = held_;
  // A secret that crosses the cut lies within the words around it.
  size_t from = cut > kHeldBack ? word_start_at_or_before(text, cut - kHeldBack) : 0;
  if (from == std::string_view::npos) from = 0;
  const std::string before = provider_->sanitize_output(text.substr(from, cut - from));
  const std::string after = provider_->sanitize_output(text.substr(cut));
  const std::string together = provider_->sanitize_output(text.substr(from));
  return together.size() == before.size() + after.size() && together.starts_with(before) && together.ends_with(after);
}

std::string StreamMask::take(size_t cut) {
  std::string out = provider_->sanitize_output(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  return out;
}

}  // namespace uruz
