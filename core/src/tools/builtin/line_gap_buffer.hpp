// The lines of a file while a patch changes them: a gap buffer, whose gap stands
// where the last change was made. A run of changes that goes up (or down) the file
// moves each line past the gap at most once, so n changes cost the file's length
// and not n times it. A line is a view into text the caller keeps alive, with the
// line end it had. Not safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace uruz {

enum class LineEnd : uint8_t { None, Lf, CrLf };

struct EndedLine {
  std::string_view text;  // without its line end
  LineEnd end = LineEnd::None;
};

// The lines of `text`, split at each "\n" with a "\r" before it taken as part of
// the line end; a final "\n" makes no extra empty line, and a last line without
// one has LineEnd::None.
std::vector<EndedLine> split_ended_lines(std::string_view text);

std::string_view line_end_text(LineEnd end);

class LineGapBuffer {
 public:
  explicit LineGapBuffer(std::vector<EndedLine> lines);

  size_t size() const { return lines_.size() - gap_size_; }
  const EndedLine& operator[](size_t i) const { return i < gap_start_ ? lines_[i] : lines_[i + gap_size_]; }

  // Replaces the `count` lines from `at` (at + count <= size()) by `with`.
  void replace(size_t at, size_t count, std::span<const EndedLine> with);

  // The lines in order; the buffer is left empty.
  std::vector<EndedLine> take();

 private:
  void move_gap(size_t to);

  std::vector<EndedLine> lines_;
  size_t gap_start_ = 0;
  size_t gap_size_ = 0;
};

}  // namespace uruz
