#include "security/stream_mask.hpp"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "utf8_text.hpp"

namespace uruz {

namespace {

constexpr size_t kLongest = DefaultSecurityProvider::kLongestStreamedSecret;
// A held input longer than this is looked at again only once what arrived since it
// was last looked at is an eighth of it: a look costs what is held, so the looks
// at a long held end cost a few times the text that arrived. A shorter one (any
// secret but a long token) is looked at with every piece.
constexpr size_t kLookedAtAlways = 512;
constexpr size_t kLookAgainAt = 8;
// A rewrite refers to groups up to \9.
constexpr int kMostGroups = 10;

// How far the expression library steps after an empty match where the last match
// ended: over the character at `pos`, or one byte where none begins.
size_t step_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 1;
  const size_t size = utf8::lead_length(static_cast<unsigned char>(text[pos]));
  if (size <= 1 || pos + size > text.size() || !utf8::is_valid(text.substr(pos, size))) return 1;
  return size;
}

}  // namespace

StreamMask::StreamMask(SecurityProviderPtr provider) : provider_(std::move(provider)) {
  const auto* detectors = dynamic_cast<const DefaultSecurityProvider*>(provider_.get());
  if (!detectors) {
    whole_ = true;
    return;
  }
  stages_.reserve(detectors->maskings().size());
  for (const auto& masking : detectors->maskings()) stages_.emplace_back(masking);
}

std::string StreamMask::push(std::string_view piece) {
  if (piece.empty()) return {};
  begun_ = true;
  if (whole_) {
    held_ += piece;
    return {};
  }
  std::string text(piece);
  for (auto& stage : stages_) {
    if (text.empty()) break;
    text = stage.push(text, false);
  }
  return text;
}

std::string StreamMask::finish() {
  if (!begun_) return {};
  begun_ = false;
  if (whole_) {
    std::string out = provider_->sanitize_output(held_);
    held_.clear();
    return out;
  }
  std::string text;
  for (auto& stage : stages_) text = stage.push(text, true);
  return text;
}

StreamMask::Stage::Stage(const DefaultSecurityProvider::Masking& masking)
    : masking_(&masking), groups_(std::min(kMostGroups, 1 + RE2::MaxSubmatch(masking.rewrite))) {}

size_t StreamMask::Stage::growing_from(std::string_view text, size_t from) const {
  size_t at = from;
  if (masking_->growing) {
    re2::StringPiece found;
    at = masking_->growing->Match(text, from, text.size(), RE2::UNANCHORED, &found, 1)
             ? static_cast<size_t>(found.data() - text.data())
             : text.size();
  }
  if (text.size() - at > kLongest) at = utf8::floor_char_boundary(text, text.size() - kLongest);
  return std::max(at, from);
}

std::string StreamMask::Stage::push(std::string_view piece, bool end) {
  text_ += piece;
  arrived_ += piece.size();
  const size_t held_before = text_.size() - held_from_ - arrived_;
  if (!end && held_before > kLookedAtAlways && arrived_ * kLookAgainAt < held_before) return {};
  arrived_ = 0;

  const re2::RE2& regex = *masking_->regex;
  const std::string_view all = text_;
  // Inside the text only what ends on a whole character is known; the search sees
  // nothing after it (the expression library looks past the end it is given).
  const size_t known = end ? all.size() : held_from_ + utf8::complete_prefix(all.substr(held_from_));
  const std::string_view text = all.substr(0, known);
  std::string out;
  std::array<re2::StringPiece, kMostGroups> groups;
  // As the expression library's replace-all goes, from where the held input
  // begins; inside the text only the matches that begin before the place from
  // which one may still grow, which are the whole text's matches.
  size_t at = held_from_;
  size_t last_end = match_ended_here_ ? at : std::string_view::npos;
  bool stepped_short = false;
  while (true) {
    const size_t stop = end ? known : growing_from(text, at);
    while ((end ? at <= known : at < stop) && regex.Match(text, at, known, RE2::UNANCHORED, groups.data(), groups_)) {
      const size_t start = static_cast<size_t>(groups[0].data() - text.data());
      if (!end && start >= stop) break;
      out.append(text.substr(at, start - at));
      at = start;
      if (groups[0].empty() && start == last_end) {
        // No empty match where the last match ended: step over a character.
        const size_t step = step_at(text, at);
        if (!end && at + step > stop) {
          stepped_short = true;
          break;
        }
        out.append(text.substr(std::min(at, known), step));
        at += step;
        continue;
      }
      regex.Rewrite(&out, masking_->rewrite, groups.data(), groups_);
      at = start + groups[0].size();
      last_end = at;
    }
    if (end) {
      if (at < known) out.append(text.substr(at));
      break;
    }
    // A match that went on past the place found leaves the text after it to look at.
    if (at > stop) continue;
    if (!stepped_short) {
      out.append(text.substr(at, stop - at));
      at = stop;
    }
    break;
  }

  if (end) {
    text_.clear();
    held_from_ = 0;
    match_ended_here_ = false;
    return out;
  }
  match_ended_here_ = last_end == at;
  // The byte before the held input stays: \b and ^ look at it.
  const size_t kept = at > 0 ? at - 1 : 0;
  text_.erase(0, kept);
  held_from_ = at - kept;
  return out;
}

}  // namespace uruz
