/*
 * Trims text by narrowing a view, copying nothing.
 */
#include "text/ascii_space.hpp"

namespace uruz::text {

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  // Still points into the caller's bytes, which must outlive it.
  return s;
}

}  // namespace uruz::text
