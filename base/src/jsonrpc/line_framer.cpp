/*
 * Returns a line that lies whole in one input as a view into that input, and gathers in `line_`
 * only lines split across inputs or too long. `handed_` delays clearing `line_` to the next call,
 * because the returned view points into it.
 */
#include "jsonrpc/line_framer.hpp"

namespace uruz::jsonrpc {

std::optional<LineFramer::Line> LineFramer::next(std::string_view& input) {
  if (handed_) {
    handed_ = false;
    if (line_.capacity() > kKeptRoom) std::string().swap(line_);
    else line_.clear();
  }
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    const std::string_view piece = input.substr(0, nl);
    const size_t used = nl == std::string_view::npos ? input.size() : nl + 1;
    if (skipping_) {
      input.remove_prefix(used);
      skipping_ = nl == std::string_view::npos;
      continue;
    }
    // With `max_` 4 and `abc` held, a piece `de` gives `abcd` as too long; a line of exactly 4
    // bytes still passes.
    if (line_.size() + piece.size() > max_) {
      line_.append(piece.substr(0, max_ - line_.size()));
      input.remove_prefix(used);
      skipping_ = nl == std::string_view::npos;
      handed_ = true;
      return Line{line_, true};
    }
    if (nl == std::string_view::npos) {
      line_.append(piece);
      input = {};
      return std::nullopt;
    }
    input.remove_prefix(used);
    if (line_.empty()) return Line{piece, false};
    line_.append(piece);
    handed_ = true;
    return Line{line_, false};
  }
  return std::nullopt;
}

std::optional<LineFramer::Line> LineFramer::rest() {
  if (handed_ || skipping_ || line_.empty()) return std::nullopt;
  handed_ = true;
  return Line{line_, false};
}

}  // namespace uruz::jsonrpc
