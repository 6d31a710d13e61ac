#include "search/engines/html_parsers.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "search/engines/engine_text.hpp"
#include "search/html_engine/css_selector.hpp"
#include "search/html_engine/html_engine.hpp"
#include "text/html_tree.hpp"
#include "utf8_text.hpp"

namespace uruz::search {

namespace {

EngineConfig config_of(const char* name, const char* shortcut, bool safesearch) {
  EngineConfig config;
  config.name = name;
  config.shortcut = shortcut;
  config.categories = {Category::General};
  config.weight = 1.0;
  config.timeout = 5;
  config.enabled = true;
  config.paging = true;
  config.safesearch = safesearch;
  return config;
}

std::string text_or_empty(const GumboNode* element) { return element == nullptr ? std::string() : text_of(element); }

std::string attribute_or_empty(const GumboNode* element, const char* name) {
  const char* value = attribute_of(element, name);
  return value == nullptr ? std::string() : std::string(value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences become their bytes; a "%" without two hex digits after it stays
// as it is, and so does "+". Nothing when the bytes are not UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

// The hits of `page`: every element matching `items` in document order, each
// read by `read`, which appends a hit or passes over the item.
template <class Read>
std::vector<SearchResult> read_items(std::string_view page, const CssSelector& items, Read read) {
  std::vector<SearchResult> out;
  HtmlTree tree(page);
  if (tree.document() == nullptr) return out;
  for (const GumboNode* item : items.select(tree.document())) read(item, out);
  return out;
}

// The hits of a page whose items carry a title anchor: an item without one is
// passed over; the hit is the anchor's text, `address`(anchor) and the text of the
// first `snippet` match, kept when neither title nor address is empty.
template <class Address>
std::vector<SearchResult> read_anchored_items(std::string_view page, std::string_view items, std::string_view title,
                                              std::string_view snippet, Address address) {
  const CssSelector item_selector = compile_selector(items);
  const CssSelector title_selector = compile_selector(title);
  const CssSelector snippet_selector = compile_selector(snippet);
  return read_items(page, item_selector, [&](const GumboNode* item, std::vector<SearchResult>& out) {
    const GumboNode* anchor = title_selector.first_match(item);
    if (anchor == nullptr) return;
    std::string text = text_of(anchor);
    std::string url = address(anchor);
    if (text.empty() || url.empty()) return;
    out.push_back(
        SearchResult::hit(std::move(url), std::move(text), text_or_empty(snippet_selector.first_match(item))));
  });
}

}  // namespace

// DuckDuckGo

EngineConfig DuckDuckGoParser::default_config() { return config_of("DuckDuckGo", "ddg", true); }

std::string DuckDuckGoParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/html/?q={}", site_, encode_query_text(query.query));
  if (query.page > 1) url += fmt::format("&s={}", (static_cast<uint64_t>(query.page) - 1) * 30);
  if (query.safesearch == SafeSearch::Moderate) url += "&kp=-1";
  if (query.safesearch == SafeSearch::Strict) url += "&kp=1";
  if (query.time_range) {
    switch (*query.time_range) {
      case TimeRange::Day: url += "&df=d"; break;
      case TimeRange::Week: url += "&df=w"; break;
      case TimeRange::Month: url += "&df=m"; break;
      case TimeRange::Year: url += "&df=y"; break;
    }
  }
  return url;
}

std::string DuckDuckGoParser::unwrap_redirect(std::string_view href) const {
  const std::string redirect = fmt::format("//{}/l/", main_host_);
  if (!href.starts_with(redirect)) return std::string(href);
  const std::string prefix = redirect + "?uddg=";
  std::string_view rest = href;
  while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  rest = rest.substr(0, rest.find('&'));
  std::optional<std::string> target = percent_decode(rest);
  return target ? std::move(*target) : std::string(href);
}

std::vector<SearchResult> DuckDuckGoParser::parse(std::string_view page) const {
  return read_anchored_items(page, ".result", ".result__title a", ".result__snippet", [&](const GumboNode* anchor) {
    return unwrap_redirect(attribute_or_empty(anchor, "href"));
  });
}

// Brave

EngineConfig BraveParser::default_config() { return config_of("Brave", "brave", true); }

std::string BraveParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/search?q={}", site_, encode_query_text(query.query));
  if (query.page > 1) url += fmt::format("&offset={}", query.page - 1);
  if (query.safesearch == SafeSearch::Moderate) url += "&safesearch=moderate";
  if (query.safesearch == SafeSearch::Strict) url += "&safesearch=strict";
  return url;
}

std::vector<SearchResult> BraveParser::parse(std::string_view page) const {
  const CssSelector items = compile_selector(R"(div.snippet[data-type="web"])");
  const CssSelector title = compile_selector(".search-snippet-title");
  const CssSelector snippet = compile_selector(".generic-snippet .content, .snippet-description");
  const CssSelector link = compile_selector(R"(a[href^="http"])");
  return read_items(page, items, [&](const GumboNode* item, std::vector<SearchResult>& out) {
    std::string text = text_or_empty(title.first_match(item));
    std::string content = text_or_empty(snippet.first_match(item));
    std::string url = attribute_or_empty(link.first_match(item), "href");
    if (url.empty() || text.empty() || !url.starts_with("http")) return;
    out.push_back(SearchResult::hit(std::move(url), std::move(text), std::move(content)));
  });
}

// Sogou

EngineConfig SogouParser::default_config() { return config_of("Sogou", "sogou", false); }

std::string SogouParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/web?query={}", site_, encode_query_text(query.query));
  if (query.page > 1) url += fmt::format("&page={}", query.page);
  return url;
}

std::string SogouParser::absolute(std::string_view href) const {
  if (href.starts_with("//")) return fmt::format("{}{}", site_.substr(0, site_.find("//")), href);
  if (href.starts_with("/")) return fmt::format("{}{}", site_, href);
  return std::string(href);
}

std::vector<SearchResult> SogouParser::parse(std::string_view page) const {
  return read_anchored_items(page, "div.vrwrap, div.rb", "h3 a, .vr-title a", ".str-text, .str_info, .space-txt",
                             [&](const GumboNode* anchor) { return absolute(attribute_or_empty(anchor, "href")); });
}

// 360 Search

EngineConfig So360Parser::default_config() { return config_of("360 Search", "360", false); }

std::string So360Parser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/s?q={}", site_, encode_query_text(query.query));
  if (query.page > 1) url += fmt::format("&pn={}", query.page);
  return url;
}

std::vector<SearchResult> So360Parser::parse(std::string_view page) const {
  return read_anchored_items(page, "li.res-list", "h3 a", ".res-desc, .res-rich", [](const GumboNode* anchor) {
    // The target itself; "href" is often the service's own tracking link.
    const char* target = attribute_of(anchor, "data-mdurl");
    if (target == nullptr) target = attribute_of(anchor, "href");
    return target == nullptr ? std::string() : std::string(target);
  });
}

}  // namespace uruz::search
