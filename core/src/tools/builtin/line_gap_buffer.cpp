/*
 * Splits text into line views that remember their line ends, and edits such a list through a gap
 * of unused slots kept inside one vector. An edit first brings the gap to its place, then swallows
 * the old lines and fills in the new ones.
 */
#include "tools/builtin/line_gap_buffer.hpp"

#include <algorithm>

namespace uruz {

std::vector<EndedLine> split_ended_lines(std::string_view text) {
  std::vector<EndedLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(start), LineEnd::None});
      break;
    }
    std::string_view line = text.substr(start, end - start);
    LineEnd ending = LineEnd::Lf;
    // "a\r\nb" gives "a" with CrLf, then "b" with None; a "\r" without "\n" after it stays in the
    // text.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = LineEnd::CrLf;
    }
    lines.push_back({line, ending});
    start = end + 1;
  }
  return lines;
}

std::string_view line_end_text(LineEnd end) {
  switch (end) {
    case LineEnd::None: return "";
    case LineEnd::Lf: return "\n";
    case LineEnd::CrLf: return "\r\n";
  }
  return "";
}

// lines_ is declared before gap_start_, so its size is already known here: the empty gap starts at
// the end.
LineGapBuffer::LineGapBuffer(std::vector<EndedLine> lines) : lines_(std::move(lines)), gap_start_(lines_.size()) {}

void LineGapBuffer::move_gap(size_t to) {
  // The lines between the two places shift by gap_size_. Source and target may overlap, so
  // shifting up copies from the back and shifting down from the front.
  if (to < gap_start_) {
    std::move_backward(lines_.begin() + static_cast<std::ptrdiff_t>(to),
                       lines_.begin() + static_cast<std::ptrdiff_t>(gap_start_),
                       lines_.begin() + static_cast<std::ptrdiff_t>(gap_start_ + gap_size_));
  } else if (to > gap_start_) {
    std::move(lines_.begin() + static_cast<std::ptrdiff_t>(gap_start_ + gap_size_),
              lines_.begin() + static_cast<std::ptrdiff_t>(to + gap_size_),
              lines_.begin() + static_cast<std::ptrdiff_t>(gap_start_));
  }
  gap_start_ = to;
}

void LineGapBuffer::replace(size_t at, size_t count, std::span<const EndedLine> with) {
  // With the gap right behind the old lines, setting its start back to `at` drops them without
  // moving anything.
  move_gap(at + count);
  gap_start_ = at;
  gap_size_ += count;
  if (with.size() > gap_size_) {
    // Room for the new lines and as many again as the buffer holds, so growing
    // costs a constant per line on the whole.
    const size_t room = with.size() + size();
    // For 10 remaining lines and 3 new ones, room is 13 and the vector 23; a gap of 10 is left
    // afterwards.
    std::vector<EndedLine> grown(size() + room);
    const auto after = lines_.begin() + static_cast<std::ptrdiff_t>(gap_start_ + gap_size_);
    std::copy(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(gap_start_), grown.begin());
    std::copy(after, lines_.end(), grown.end() - (lines_.end() - after));
    gap_size_ = room;
    lines_ = std::move(grown);
  }
  std::copy(with.begin(), with.end(), lines_.begin() + static_cast<std::ptrdiff_t>(gap_start_));
  gap_start_ += with.size();
  gap_size_ -= with.size();
}

std::vector<EndedLine> LineGapBuffer::take() {
  // The gap goes to the end so that cutting it off leaves just the lines.
  move_gap(size());
  lines_.resize(gap_start_);
  std::vector<EndedLine> out = std::move(lines_);
  lines_.clear();
  gap_start_ = gap_size_ = 0;
  return out;
}

}  // namespace uruz
