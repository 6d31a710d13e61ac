#include "search/engines/engine_text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace uruz::search {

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
