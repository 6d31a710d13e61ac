/*
 * Asks the search interface for hits and turns each into a result. The constructor splits the
 * service address into scheme and domain, and both address builders put the language label between
 * the two. A search sends the built request through http_get, then three nested readers walk the
 * JSON from the outer object through "query" to the single hits. Each hit's title gives both its
 * address and its shown text.
 */
#include "search/engines/wikipedia.hpp"

#include <fmt/format.h>

#include "json/json_read.hpp"
#include "search/engines/engine_text.hpp"
#include "search/hit_text.hpp"
#include "search/search_error.hpp"

namespace uruz::search {

namespace {

using json::Presence;
using json::read_record;
using json::RecordShape;

EngineConfig default_config() {
  EngineConfig config;
  config.name = "Wikipedia";
  config.shortcut = "wiki";
  config.categories = {Category::General};
  config.weight = 1.2;
  config.timeout = 5;
  config.enabled = true;
  config.paging = false;
  config.safesearch = false;
  return config;
}

// The hits of one answer: {"query": {"search": [{"title", "snippet", "pageid"}, ...]}};
// other keys are passed over, and "pageid", though required, is not used.
struct WikiHit {
  std::string title;
  std::string snippet;
};

WikiHit read_wiki_hit(const JsonNode& node) {
  // Built on first use and never destroyed, so no destructor runs for it at exit. The case numbers
  // below are positions in this list: reordering the fields means renumbering the cases.
  static const RecordShape& shape = *new RecordShape{"struct WikiSearchResult", {{"title"}, {"snippet"}, {"pageid"}}};
  WikiHit out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.title = json::read_string(v); break;
      case 1: out.snippet = json::read_string(v); break;
      case 2: json::read_u64(v); break;
    }
  });
  return out;
}

std::vector<WikiHit> read_wiki_query(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct WikiQuery", {{"search"}}};
  std::vector<WikiHit> out;
  read_record(node, shape, [&](size_t, const JsonNode& v) { out = json::read_list(v, read_wiki_hit); });
  return out;
}

std::vector<WikiHit> read_wiki_response(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct WikiResponse", {{"query", Presence::Optional}}};
  std::vector<WikiHit> out;
  read_record(node, shape, [&](size_t, const JsonNode& v) {
    // When "query" counts as absent the list stays empty, which the search returns as no hits
    // instead of an error.
    if (!json::absent(&v)) out = read_wiki_query(v);
  });
  return out;
}

}  // namespace

Wikipedia::Wikipedia() : Wikipedia(HttpFetcher()) {}

Wikipedia::Wikipedia(const HttpFetcher& fetcher, std::string site)
    : config_(default_config()), client_(fetcher.client()) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (site.starts_with(scheme)) {
      scheme_ = scheme;
      domain_ = site.substr(scheme.size());
      break;
    }
  }
  while (domain_.ends_with('/')) domain_.pop_back();
  if (scheme_.empty() || domain_.empty() || domain_.find_first_of("/?#@") != std::string::npos)
    throw Error(
        fmt::format("Invalid encyclopedia service address '{}': expected http:// or https:// and a domain", site));
}

std::string Wikipedia::request_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}{}.{}/w/api.php?action=query&list=search&srsearch={}&format=json&srlimit=10",
                                scheme_, language_, domain_, encode_query_text(query.query));
  // Page 3 asks for offset 20; page 1 needs none. The cast comes before the arithmetic so that a
  // large page number is multiplied in 64 bits.
  if (query.page > 1) url += fmt::format("&sroffset={}", (static_cast<uint64_t>(query.page) - 1) * 10);
  return url;
}

std::string Wikipedia::article_url(std::string_view title) const {
  std::string path;
  path.reserve(title.size());
  for (char c : title) {
    // One pass over the title, so the "%" of an escape is not itself escaped: "100% C#" becomes
    // "100%25_C%23". Other bytes, UTF-8 sequences included, go through as they are.
    switch (c) {
      case ' ': path += '_'; break;
      case '%': path += "%25"; break;
      case '?': path += "%3F"; break;
      case '#': path += "%23"; break;
      default: path += c;
    }
  }
  return fmt::format("{}{}.{}/wiki/{}", scheme_, language_, domain_, path);
}

// The coroutine holds its own share of the query, but not of the engine, whose members it reads
// after the wait: the engine must outlive the search.
boost::asio::awaitable<std::vector<SearchResult>> Wikipedia::search(std::shared_ptr<const SearchQuery> query) const {
  auto get = http_get(client_, request_url(*query));
  HttpReply reply = co_await std::move(get);
  std::vector<WikiHit> hits;
  try {
    hits = read_wiki_response(parse_json(reply.body));
  } catch (const JsonReadError& e) {
    throw SearchError::http(fmt::format("Failed to read the search answer: {}", e.what()));
  }
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (WikiHit& hit : hits) {
    // The article's address is made from the whole title, on one line.
    FoldedText title;
    title.append(hit.title);
    std::string url = article_url(title.text());
    // An overlong address drops its hit, since a shortened one would name another article.
    if (url.size() > kMaxAddressBytes) continue;
    out.push_back(SearchResult::hit(std::move(url), cut_folded(title.text(), kMaxTitleBytes),
                                    one_line(strip_html_tags(hit.snippet), kMaxSnippetBytes)));
  }
  co_return out;
}

}  // namespace uruz::search
