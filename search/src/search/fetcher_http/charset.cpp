/*
 * Finds the charset name in a Content-Type value and decodes a body by it. The name passes a
 * character check before iconv sees it. UTF-8, a missing name and a refused or unknown one take
 * the lossy UTF-8 path; the rest go through a Converter made for that one body.
 */
#include "search/fetcher_http/charset.hpp"

#include <errno.h>
#include <iconv.h>

#include <algorithm>

#include "text/ascii_case.hpp"
#include "text/ascii_space.hpp"
#include "utf8_text.hpp"

namespace uruz::search {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using text::ascii_lower;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A charset name as registries write them. Anything else (a "/" that would pass
// conversion flags to iconv_open, say) is not looked up.
bool is_charset_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
  });
}

// Owns one iconv descriptor, closed once on destruction, hence no copies. Check ok() before
// convert(), which uses the descriptor unchecked.
class Converter {
 public:
  explicit Converter(const std::string& charset) : cd_(iconv_open("UTF-8", charset.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string convert(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 2);
    char buffer[4096];
    // iconv's input pointer is not const-qualified; it never writes through it.
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    while (in_left > 0) {
      char* next = buffer;
      size_t room = sizeof buffer;
      // Moves `in` and `next` forward and lowers both counts, even when it stops with an error.
      // What was converted so far is therefore appended before the error is looked at.
      const size_t done = iconv(cd_, &in, &in_left, &next, &room);
      out.append(buffer, static_cast<size_t>(next - buffer));
      if (done != static_cast<size_t>(-1)) break;
      // The 4096-byte buffer is full, not the input bad: the next round goes on from where `in`
      // now stands.
      if (errno == E2BIG) continue;
      out.append(kReplacement);
      if (errno == EINVAL) break;  // a sequence cut off by the end of the body
      // EILSEQ: skip the byte that does not decode and start afresh after it.
      ++in;
      --in_left;
      // Null arguments put the descriptor back in its initial shift state. An undecodable byte
      // between "a" and "b" thus gives "a", U+FFFD, "b".
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Whatever a stateful charset still holds back.
    char* next = buffer;
    size_t room = sizeof buffer;
    if (iconv(cd_, nullptr, nullptr, &next, &room) != static_cast<size_t>(-1))
      out.append(buffer, static_cast<size_t>(next - buffer));
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const size_t end = rest.find(';');
    std::string_view param = text::trim_ascii_space(rest.substr(0, end));
    // Moved on before the checks below, so that `continue` reaches the next parameter. In
    // "text/html; a=b; charset=gbk" `at` is 9 and `end` is 4, which makes the next `at` 14, the
    // second semicolon.
    at = end == std::string_view::npos ? end : at + 1 + end;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ignoring_case(text::trim_ascii_space(param.substr(0, eq)), "charset")) continue;
    std::string_view value = text::trim_ascii_space(param.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The first charset parameter decides, even when empty; later ones are not read.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_to_utf8(std::string_view body, const std::optional<std::string>& charset) {
  if (!charset || equals_ignoring_case(*charset, "utf-8") || equals_ignoring_case(*charset, "utf8"))
    return utf8::to_lossy(body);
  if (!is_charset_name(*charset)) return utf8::to_lossy(body);
  Converter converter(*charset);
  if (!converter.ok()) return utf8::to_lossy(body);
  return converter.convert(body);
}

}  // namespace uruz::search
