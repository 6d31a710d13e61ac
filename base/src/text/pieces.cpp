#include "text/pieces.hpp"

#include <string_view>

namespace uruz::text {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a piece of at most `cap` bytes from the start of `rest` ends.
size_t piece_end(std::string_view rest, size_t cap) {
  const size_t newline = rest.rfind('\n', cap - 1);
  if (newline != std::string_view::npos) return newline + 1;
  // A character is at most four bytes: a boundary lies within the last three.
  size_t end = cap;
  while (end > cap - 3 && is_continuation(rest[end])) --end;
  return is_continuation(rest[end]) ? cap : end;
}

}  // namespace

std::vector<std::string> cut_into_pieces(std::string text, size_t cap) {
  std::vector<std::string> pieces;
  if (text.size() <= cap) {
    if (!text.empty()) pieces.push_back(std::move(text));
    return pieces;
  }
  std::string_view rest = text;
  while (rest.size() > cap) {
    const size_t end = piece_end(rest, cap);
    pieces.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

}  // namespace uruz::text
