/*
 * Classifies and lower-cases code points with the C library's wide-character functions, passing
 * one shared locale to each call so that setlocale has no effect.
 */
#include "text_case.hpp"

#include <locale.h>
#include <wctype.h>

#include "utf8_text.hpp"

namespace uruz {

namespace {
locale_t unicode_locale() {
  // Created once, on first use, and kept for the life of the process; plain "C" stands in when
  // C.UTF-8 cannot be loaded.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l ? l : newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return loc;
}
}  // namespace

bool is_unicode_space(char32_t c) { return iswspace_l(static_cast<wint_t>(c), unicode_locale()); }
bool is_unicode_alnum(char32_t c) { return iswalnum_l(static_cast<wint_t>(c), unicode_locale()); }

std::string lower_case(const std::string& text) {
  std::string valid = utf8::to_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t pos = 0; pos < valid.size();)
    utf8::append_code_point(out, static_cast<char32_t>(towlower_l(
                                     static_cast<wint_t>(utf8::next_code_point(valid, pos)), unicode_locale())));
  return out;
}

}  // namespace uruz
