/*
 * Rebuilds a URL for display from left to right, scheme, host, then path, with *** in place of
 * what must not show.
 */
#include "net/url_mask.hpp"

namespace uruz {

std::string mask_url(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string out;
  size_t authority = 0;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) authority = scheme + 3;
  const size_t authority_end = url.find_first_of("/?", authority);
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  out.append(url.substr(0, authority));
  // The last @ ends the userinfo, so a password that itself holds an @ is masked whole:
  // "u:a@b@host" gives "***@host".
  if (const size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    out += "***";
    out.append(host_part.substr(at));
  } else {
    out.append(host_part);
  }
  if (authority_end == std::string_view::npos) return out;
  const std::string_view rest = url.substr(authority_end);
  const size_t query = rest.find('?');
  out.append(rest.substr(0, query));
  if (query != std::string_view::npos) out += "?***";
  return out;
}

}  // namespace uruz
