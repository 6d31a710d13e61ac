#include "search/engines/engine_text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "search/hit_text.hpp"
#include "text/ascii_case.hpp"

namespace uruz::search {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme `text` starts with ("http" for "http://..."), lower-cased; empty when
// it starts with none, which makes it a relative reference.
std::string scheme_of(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return {};
  size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  if (i == text.size() || text[i] != ':') return {};
  std::string out(text.substr(0, i));
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// "http://host:port" of an absolute http(s) address: its scheme and authority.
std::string_view origin_of(std::string_view address) {
  const size_t authority = address.find("//") + 2;
  return address.substr(0, address.find_first_of("/?#", authority));
}

// Whether the address after its "scheme:" holds "//" and a host.
bool has_host(std::string_view address) {
  const size_t colon = address.find(':');
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#\\", 2) - 2);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return authority.find(']') > 1;
  return !authority.empty() && authority.front() != ':';
}

// `href` without its blanks and control characters at either end and without the
// tabs and line breaks inside, the other control characters and the Unicode line
// separators percent-encoded; nothing once it grows past kMaxAddressBytes.
std::optional<std::string> clean_href(std::string_view href) {
  auto is_c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!href.empty() && is_c0_or_blank(href.front())) href.remove_prefix(1);
  while (!href.empty() && is_c0_or_blank(href.back())) href.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < href.size(); ++i) {
    const auto c = static_cast<unsigned char>(href[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // U+0085, U+2028 and U+2029 in UTF-8.
    const size_t separator =
        (c == 0xC2 && href.substr(i).starts_with("\xC2\x85"))                                                       ? 2
        : (c == 0xE2 && (href.substr(i).starts_with("\xE2\x80\xA8") || href.substr(i).starts_with("\xE2\x80\xA9"))) ? 3
                                                                                                                    : 0;
    if (c < 0x20 || c == 0x7F || separator > 0) {
      const size_t n = separator > 0 ? separator : 1;
      for (size_t k = 0; k < n; ++k) out += fmt::format("%{:02X}", static_cast<unsigned char>(href[i + k]));
      i += n - 1;
    } else {
      out += href[i];
    }
    if (out.size() > kMaxAddressBytes) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> absolute_http_address(std::string_view base, std::string_view href) {
  std::optional<std::string> cleaned = clean_href(href);
  if (!cleaned || cleaned->empty()) return std::nullopt;
  std::string address;
  const std::string scheme = scheme_of(*cleaned);
  if (!scheme.empty()) {
    if (scheme != "http" && scheme != "https") return std::nullopt;
    address = std::move(*cleaned);
  } else if (cleaned->starts_with("//")) {
    address = std::string(base.substr(0, base.find(':') + 1)) + *cleaned;
  } else if (cleaned->starts_with('/')) {
    address = std::string(origin_of(base)) + *cleaned;
  } else {
    // A path relative to the page, a query or a fragment: resolved as RFC 3986
    // says, which takes a reference that parses as one.
    auto page = boost::urls::parse_absolute_uri(base);
    auto reference = boost::urls::parse_relative_ref(*cleaned);
    if (!page || !reference) return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*page, *reference, resolved)) return std::nullopt;
    // Boost keeps the ".." segments that climb above the root; RFC 3986 drops them.
    std::string path(resolved.encoded_path());
    while (path.starts_with("/../") || path == "/..") path.erase(0, 3);
    if (path.empty()) path = "/";
    resolved.set_encoded_path(path);
    address = std::string(resolved.buffer());
  }
  if (!has_host(address) || address.size() > kMaxAddressBytes) return std::nullopt;
  return address;
}

std::string encode_query_text(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c);
  }
  return out;
}

}  // namespace uruz::search
