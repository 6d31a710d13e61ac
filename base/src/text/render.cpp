/*
 * Copies the template to the output in one left-to-right scan, looking up the text between braces
 * in the pairs, where the first match wins.
 */
#include "text/render.hpp"

namespace uruz {

std::string render(std::string_view templ, const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  out.reserve(templ.size());
  size_t i = 0;
  while (i < templ.size()) {
    if (templ[i] == '{') {
      auto close = templ.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view key = templ.substr(i + 1, close - i - 1);
        const std::string* value = nullptr;
        for (const auto& [k, v] : vars) {
          if (k == key) {
            value = &v;
            break;
          }
        }
        if (value) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    // One character only: when "{a{b}" has no pair for "a{b", the scan still reaches "{b}".
    out += templ[i++];
  }
  return out;
}

}  // namespace uruz
