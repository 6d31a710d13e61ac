// Cuts a byte stream into lines at line feeds, holding at most `max_line` bytes of
// one line. A longer line is handed over once as too long, with its first
// `max_line` bytes, and the rest of it is skipped up to its line feed without
// being kept. Lines come without their line feed. One reader owns a framer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace uruz::jsonrpc {

class LineFramer {
 public:
  // Above this the room a long line took is given back, not kept for the next.
  static constexpr size_t kKeptRoom = size_t{64} * 1024;

  explicit LineFramer(size_t max_line) : max_(max_line) {}

  struct Line {
    std::string_view text;  // lives until the next call, and no longer than `input`
    bool too_long = false;  // `text` is the line's first `max_line` bytes
  };

  // Takes bytes from the front of `input` up to the end of the next line and
  // returns that line; nullopt once `input` is used up without ending one.
  std::optional<Line> next(std::string_view& input);

  // The bytes of a line the input ended in before its line feed (not one handed
  // over as too long); nullopt when there are none. Call once, at the end.
  std::optional<Line> rest();

  size_t max_line() const { return max_; }
  // How many bytes of an unfinished line are held.
  size_t held() const { return line_.size(); }

 private:
  size_t max_;
  std::string line_;
  bool handed_ = false;    // `line_` was handed over and is cleared on the next call
  bool skipping_ = false;  // in the rest of a line too long
};

}  // namespace uruz::jsonrpc
