// The result pages of the four scraped services: DuckDuckGo's HTML-only page,
// Brave, Sogou and 360 Search. Each parser knows its service's request address
// and the markup of its hits. The service address is a setting ("https://" or
// "http://" and a host, optionally with a port, no trailing slash) so that tests
// can point a parser at a local server. Parsers are immutable values; any thread.
//
// Every parser reads a page in time in proportion to it (search/html_engine/
// page_index.hpp) and gives its hits' fields as search/hit_text.hpp shapes them:
// only links that lead to an absolute http or https address make hits
// (absolute_http_address, against the page the parser asks for), and `stop` ends
// a parse early with operation_aborted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellation.hpp"
#include "search/engine.hpp"
#include "search/search_query.hpp"
#include "search/search_result.hpp"

namespace uruz::search {

inline constexpr const char* kDuckDuckGoSite = "https://html.duckduckgo.com";
inline constexpr const char* kDuckDuckGoMainHost = "duckduckgo.com";
inline constexpr const char* kBraveSite = "https://search.brave.com";
inline constexpr const char* kSogouSite = "https://www.sogou.com";
inline constexpr const char* kSo360Site = "https://www.so.com";

class DuckDuckGoParser {
 public:
  // `main_host` is the host of the service's redirect links ("//{main_host}/l/?uddg=...").
  explicit DuckDuckGoParser(std::string site = kDuckDuckGoSite, std::string main_host = kDuckDuckGoMainHost)
      : site_(std::move(site)), main_host_(std::move(main_host)) {}

  static EngineConfig default_config();
  // "/html/?q=", then "&s=" 30 hits a page, "&kp=" -1 moderate or 1 strict, "&df="
  // d, w, m or y.
  std::string build_url(const SearchQuery& query) const;
  // Items ".result": title and address from the first ".result__title a", the
  // snippet from ".result__snippet"; redirect links unwrapped to their target.
  std::vector<SearchResult> parse(std::string_view page, const runtime::CancellationToken& stop = {}) const;
  // The target of a redirect link: the "uddg" value percent-decoded; `href`
  // itself when it is no redirect link or the value is not UTF-8.
  std::string unwrap_redirect(std::string_view href) const;

 private:
  std::string site_;
  std::string main_host_;
};

class BraveParser {
 public:
  explicit BraveParser(std::string site = kBraveSite) : site_(std::move(site)) {}

  static EngineConfig default_config();
  // "/search?q=", then "&offset=" the page counted from 0, "&safesearch=".
  std::string build_url(const SearchQuery& query) const;
  // Items div.snippet[data-type="web"]: the first link whose href starts with
  // "http", the title ".search-snippet-title" and the snippet; items without a
  // title or an http(s) address are dropped.
  std::vector<SearchResult> parse(std::string_view page, const runtime::CancellationToken& stop = {}) const;

 private:
  std::string site_;
};

class SogouParser {
 public:
  explicit SogouParser(std::string site = kSogouSite) : site_(std::move(site)) {}

  static EngineConfig default_config();
  // "/web?query=", then "&page=".
  std::string build_url(const SearchQuery& query) const;
  // Items "div.vrwrap, div.rb": the title anchor "h3 a, .vr-title a", its href
  // made absolute against the service address, the snippet.
  std::vector<SearchResult> parse(std::string_view page, const runtime::CancellationToken& stop = {}) const;

 private:
  std::string site_;
};

class So360Parser {
 public:
  explicit So360Parser(std::string site = kSo360Site) : site_(std::move(site)) {}

  static EngineConfig default_config();
  // "/s?q=", then "&pn=".
  std::string build_url(const SearchQuery& query) const;
  // Items "li.res-list": the title anchor "h3 a" with its target in "data-mdurl"
  // (else "href"), the snippet ".res-desc, .res-rich".
  std::vector<SearchResult> parse(std::string_view page, const runtime::CancellationToken& stop = {}) const;

 private:
  std::string site_;
};

}  // namespace uruz::search
