/*
 * Builds the request addresses of four HTML search services and reads the hits out of their result
 * pages. A parse compiles its selectors, parses and indexes the page, matches each selector once
 * over the whole page, and then walks the items to look up the title, link and snippet inside
 * each. Every link passes through absolute_http_address before it becomes a hit, and an item
 * lacking a title or a usable address is dropped without failing the page. Three services share
 * one reading routine; Brave has its own because its title and link are looked up separately.
 */
#include "search/engines/html_parsers.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "search/engines/engine_text.hpp"
#include "search/hit_text.hpp"
#include "search/html_engine/css_selector.hpp"
#include "search/html_engine/html_engine.hpp"
#include "search/html_engine/page_index.hpp"
#include "text/html_tree.hpp"
#include "utf8_text.hpp"

namespace uruz::search {

namespace {

// The safesearch flag must match what the parser's build_url does: DuckDuckGo and Brave pass true
// and send the setting, Sogou and 360 pass false and ignore it.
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

// A link as far as an address can come of it: a redirect link holds its target
// percent-encoded, three bytes for each of the target's.
constexpr size_t kMaxHrefBytes = 4 * kMaxAddressBytes;

// The attribute, nothing when it is absent or longer than kMaxHrefBytes (measured
// no further than that: an attribute may be megabytes long).
std::optional<std::string_view> link_attribute(const GumboNode* element, const char* name) {
  const char* value = attribute_of(element, name);
  if (value == nullptr) return std::nullopt;
  // Looking one byte past the limit tells a value of exactly kMaxHrefBytes, which is accepted,
  // from a longer one.
  const size_t length = strnlen(value, kMaxHrefBytes + 1);
  if (length > kMaxHrefBytes) return std::nullopt;
  // The view copies nothing, so it must not outlive the parsed page it points into.
  return std::string_view(value, length);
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
    // Both digits must lie inside the text, so a "%" or "%4" at the very end is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the byte "/". The index then skips both digits, so
        // decoded output is never decoded again: "%252F" becomes "%2F".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // Checked on the whole result, since one character may be spread over several "%XX" sequences; a
  // lone "%FF" gives nothing.
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

// A result page parsed and indexed, its selectors matched over it once each.
// `stop` ends the reading (with operation_aborted) at any point after the parse.
class ResultPage {
 public:
  ResultPage(std::string_view page, const runtime::CancellationToken& stop)
      : stop_(stop), tree_(page), index_(tree_.document(), stop) {}

  const PageIndex& index() const { return index_; }
  std::vector<uint32_t> select(const CssSelector& selector) const { return selector.select(index_, stop_); }

  // Calls `read(item)` for each of `items`, in order.
  template <class Read>
  void for_each(const std::vector<uint32_t>& items, Read read) const {
    for (size_t i = 0; i < items.size(); ++i) {
      // Checking once in 256 items keeps the cost low while a long page can still be abandoned;
      // the check at index 0 catches a stop requested before the walk.
      if (i % 256 == 0) throw_if_stopped(stop_);
      read(items[i]);
    }
  }

  // The text of the first of `matches` inside `item`, at most `max_bytes`; empty
  // when there is none.
  std::string text_within(const std::vector<uint32_t>& matches, uint32_t item, size_t max_bytes) const {
    const uint32_t first = index_.first_within(matches, item);
    return first == PageIndex::kNone ? std::string() : index_.text(first, max_bytes);
  }

 private:
  // The order of these members matters: they are initialised as declared, and the index is built
  // from the tree's document, so the tree must come first.
  runtime::CancellationToken stop_;
  HtmlTree tree_;
  PageIndex index_;
};

// The hits of a page whose items carry a title anchor: an item without one is
// passed over; the hit is the anchor's text, `address`(anchor) and the text of the
// first `snippet` match, kept when the title is not empty and the anchor gives an
// address.
template <class Address>
std::vector<SearchResult> read_anchored_items(std::string_view page, const runtime::CancellationToken& stop,
                                              std::string_view items, std::string_view title, std::string_view snippet,
                                              Address address) {
  const CssSelector item_selector = compile_selector(items);
  const CssSelector title_selector = compile_selector(title);
  const CssSelector snippet_selector = compile_selector(snippet);
  const ResultPage read(page, stop);
  // Titles and snippets are matched over the whole page up front, so each item needs only a lookup
  // in these lists rather than a selector run of its own.
  const std::vector<uint32_t> titles = read.select(title_selector);
  const std::vector<uint32_t> snippets = read.select(snippet_selector);
  std::vector<SearchResult> out;
  read.for_each(read.select(item_selector), [&](uint32_t item) {
    const uint32_t anchor = read.index().first_within(titles, item);
    if (anchor == PageIndex::kNone) return;
    std::string text = read.index().text(anchor, kMaxTitleBytes);
    // An item whose title anchor has no text is dropped, whereas a missing snippet merely leaves
    // the hit's content empty.
    if (text.empty()) return;
    std::optional<std::string> url = address(read.index().element(anchor));
    if (!url) return;
    out.push_back(
        SearchResult::hit(std::move(*url), std::move(text), read.text_within(snippets, item, kMaxSnippetBytes)));
  });
  return out;
}

}  // namespace

// DuckDuckGo

EngineConfig DuckDuckGoParser::default_config() { return config_of("DuckDuckGo", "ddg", true); }

std::string DuckDuckGoParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/html/?q={}", site_, encode_query_text(query.query));
  // The offset counts hits, 30 to a page, so page 3 sends s=60. The cast precedes the
  // multiplication so that the product is computed in 64 bits. Page 1 sends no offset.
  if (query.page > 1) url += fmt::format("&s={}", (static_cast<uint64_t>(query.page) - 1) * 30);
  // Any setting other than Moderate or Strict adds no parameter.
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
  // Only the scheme-relative form of the redirect on the main host is unwrapped; every other link
  // is returned unchanged.
  if (!href.starts_with(redirect)) return std::string(href);
  const std::string prefix = redirect + "?uddg=";
  std::string_view rest = href;
  while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  // The cut comes before the decoding, so that an encoded "&" within the target survives:
  // "a%3Fx%3D1%26y%3D2&k=9" becomes "a?x=1&y=2". Decoding first would cut the target at its own
  // "&".
  rest = rest.substr(0, rest.find('&'));
  std::optional<std::string> target = percent_decode(rest);
  // A target that does not decode to UTF-8 falls back to the redirect link itself.
  return target ? std::move(*target) : std::string(href);
}

std::vector<SearchResult> DuckDuckGoParser::parse(std::string_view page, const runtime::CancellationToken& stop) const {
  const std::string base = site_ + "/html/";
  return read_anchored_items(page, stop, ".result", ".result__title a", ".result__snippet",
                             [&](const GumboNode* anchor) -> std::optional<std::string> {
                               auto href = link_attribute(anchor, "href");
                               if (!href) return std::nullopt;
                               // Unwrapping comes first, so the http(s) check applies to the
                               // decoded target and not merely to the redirect around it.
                               return absolute_http_address(base, unwrap_redirect(*href));
                             });
}

// Brave

EngineConfig BraveParser::default_config() { return config_of("Brave", "brave", true); }

std::string BraveParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/search?q={}", site_, encode_query_text(query.query));
  // Here the offset counts pages from zero, not hits: page 3 sends offset=2.
  if (query.page > 1) url += fmt::format("&offset={}", query.page - 1);
  if (query.safesearch == SafeSearch::Moderate) url += "&safesearch=moderate";
  if (query.safesearch == SafeSearch::Strict) url += "&safesearch=strict";
  return url;
}

std::vector<SearchResult> BraveParser::parse(std::string_view page, const runtime::CancellationToken& stop) const {
  // The data-type condition leaves out snippet blocks of other kinds.
  const CssSelector items = compile_selector(R"(div.snippet[data-type="web"])");
  const CssSelector title = compile_selector(".search-snippet-title");
  const CssSelector snippet = compile_selector(".generic-snippet .content, .snippet-description");
  // The prefix match passes over relative links, so an item's address comes from its first link
  // whose href begins with "http".
  const CssSelector link = compile_selector(R"(a[href^="http"])");
  const std::string base = site_ + "/search";
  const ResultPage read(page, stop);
  const std::vector<uint32_t> titles = read.select(title);
  const std::vector<uint32_t> snippets = read.select(snippet);
  const std::vector<uint32_t> links = read.select(link);
  std::vector<SearchResult> out;
  read.for_each(read.select(items), [&](uint32_t item) {
    const uint32_t anchor = read.index().first_within(links, item);
    if (anchor == PageIndex::kNone) return;
    std::string text = read.text_within(titles, item, kMaxTitleBytes);
    if (text.empty()) return;
    auto href = link_attribute(read.index().element(anchor), "href");
    // A link that is too long ends up as no address, and the item is dropped just below.
    std::optional<std::string> url = href ? absolute_http_address(base, *href) : std::nullopt;
    if (!url) return;
    out.push_back(
        SearchResult::hit(std::move(*url), std::move(text), read.text_within(snippets, item, kMaxSnippetBytes)));
  });
  return out;
}

// Sogou

EngineConfig SogouParser::default_config() { return config_of("Sogou", "sogou", false); }

std::string SogouParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/web?query={}", site_, encode_query_text(query.query));
  // The page number goes out as it is, counted from 1, and is left out for the first page.
  if (query.page > 1) url += fmt::format("&page={}", query.page);
  return url;
}

std::vector<SearchResult> SogouParser::parse(std::string_view page, const runtime::CancellationToken& stop) const {
  const std::string base = site_ + "/web";
  // Each selector list covers several page layouts; an item may match through any of its
  // alternatives.
  return read_anchored_items(page, stop, "div.vrwrap, div.rb", "h3 a, .vr-title a", ".str-text, .str_info, .space-txt",
                             [&](const GumboNode* anchor) -> std::optional<std::string> {
                               auto href = link_attribute(anchor, "href");
                               if (!href) return std::nullopt;
                               // A link such as "/link?u=1" is joined to the scheme and host of
                               // the base; its "/web" path matters only for links without a
                               // leading slash.
                               return absolute_http_address(base, *href);
                             });
}

// 360 Search

EngineConfig So360Parser::default_config() { return config_of("360 Search", "360", false); }

std::string So360Parser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/s?q={}", site_, encode_query_text(query.query));
  if (query.page > 1) url += fmt::format("&pn={}", query.page);
  return url;
}

std::vector<SearchResult> So360Parser::parse(std::string_view page, const runtime::CancellationToken& stop) const {
  const std::string base = site_ + "/s";
  return read_anchored_items(page, stop, "li.res-list", "h3 a", ".res-desc, .res-rich",
                             [&](const GumboNode* anchor) -> std::optional<std::string> {
                               // The target itself; "href" is often the service's own tracking link.
                               const char* name = attribute_of(anchor, "data-mdurl") != nullptr ? "data-mdurl" : "href";
                               auto target = link_attribute(anchor, name);
                               if (!target) return std::nullopt;
                               return absolute_http_address(base, *target);
                             });
}

}  // namespace uruz::search
