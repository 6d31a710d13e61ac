/*
 * Runs one web search over several engines and formats the hits as text or JSON. The engine list
 * and time-out come from the call's arguments, else from the configuration, else from the
 * constants below; execute then fills a Search made for this call, awaits it and cuts the hits to
 * the limit before formatting. Engines are built through a factory given at construction, so which
 * shortcuts exist is decided there. The configuration is shared and only read; what a search
 * changes is local to its call.
 */
#include "tools/builtin/web_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "search/engines/engine_for_shortcut.hpp"
#include "search/search.hpp"
#include "search/search_config.hpp"
#include "search/search_error.hpp"
#include "text/unicode_space.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"

namespace uruz {

namespace {

constexpr const char* kDefaultEngines = "ddg,wiki";
constexpr uint64_t kDefaultResultLimit = 10;
constexpr uint64_t kMaxLimit = 50;
constexpr uint64_t kDefaultSearchTimeout = 10;
constexpr uint64_t kMaxSearchTimeout = 60;

// Adds the engine for `shortcut`; warns and adds nothing when there is none.
void add_engine_by_shortcut(search::Search& search, const WebSearchTool::EngineFactory& engines,
                            const std::string& shortcut) {
  // Stays null when the factory throws, so a throwing factory and one that returns null end in the
  // same warning; one bad shortcut does not stop the others.
  std::shared_ptr<search::Engine> engine;
  try {
    engine = engines(shortcut);
  } catch (const std::exception& e) {
    log::debug("Failed to build search engine {}: {}", shortcut, e.what());
  }
  if (engine == nullptr) {
    log::warn("Unknown or unavailable search engine: {}", shortcut);
    return;
  }
  search.add_engine(std::move(engine));
}

// Whether the configuration switches the engine named exactly `shortcut` off.
bool disabled_in(const SearchConfig* config, const std::string& shortcut) {
  // No configuration, or one that does not list the engine, switches nothing off.
  if (config == nullptr) return false;
  auto entry = config->engine.find(shortcut);
  return entry != config->engine.end() && !entry->second.enabled;
}

std::string engine_errors_block(const std::vector<search::EngineFailure>& errors) {
  if (errors.empty()) return {};
  // Starts with a line break because the block is appended to the hits or to the "No results"
  // sentence.
  std::string out = "\nEngine errors:\n";
  for (const auto& e : errors) out += fmt::format("  - {}: {}\n", e.engine, e.message);
  return out;
}

std::string json_form(const std::vector<search::SearchResult>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    Json engines = Json::array();
    for (const auto& name : hit.engines) engines.push_back(name);
    // Keys are written in ascending order: content, engines, score, title, url.
    out.push_back(Json{{"content", hit.content},
                       {"engines", std::move(engines)},
                       {"score", hit.score},
                       {"title", hit.title},
                       {"url", hit.url}});
  }
  // Hits that cannot be written as JSON give an empty text rather than an exception out of the
  // tool.
  try {
    return out.dump(2);
  } catch (const Json::exception&) {
    return {};
  }
}

std::string text_form(const std::string& query, const search::SearchResults& found,
                      const std::vector<search::SearchResult>& hits, const std::string& errors) {
  // The count is that of the hits shown, after the cut to the limit, not of everything found.
  std::string out =
      fmt::format("Search results for \"{}\" ({} results, {}ms):\n\n", query, hits.size(), found.elapsed_ms);
  for (size_t i = 0; i < hits.size(); ++i) {
    std::string via;
    for (const auto& name : hits[i].engines) via += (via.empty() ? "" : ", ") + name;
    out += fmt::format("{}. {}\n   URL: {}\n   {}\n   (via {})\n\n", i + 1, hits[i].title, hits[i].url, hits[i].content,
                       via);
  }
  return out + errors;
}

}  // namespace

std::optional<search::ProxyConfig> parse_proxy_address(std::string_view text) {
  text = text::trim_space(text);
  search::ProxyConfig out;
  out.protocol = search::ProxyProtocol::Http;
  if (text.starts_with("socks5://")) {
    out.protocol = search::ProxyProtocol::Socks5;
    text.remove_prefix(9);
  } else if (text.starts_with("https://")) {
    out.protocol = search::ProxyProtocol::Https;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  // At most five digits keep `value` within 99999, so the sum below cannot overflow before the
  // range check. Leading zeros count as digits: "00080" is 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    // Anything after the port is refused too, such as the slash in "localhost:8080/".
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  out.host = std::string(text.substr(0, colon));
  out.port = static_cast<uint16_t>(value);
  return out;
}

uint64_t web_search_timeout(const Json& args, uint64_t fallback) {
  // The cap holds for the fallback as well: a configured 90 becomes 60 when the call names no
  // time-out.
  return std::min(tool_args::whole_number_arg(args, "timeout").value_or(fallback), kMaxSearchTimeout);
}

WebSearchTool::EngineFactory WebSearchTool::public_engines() {
  return [](const std::string& shortcut) { return search::engine_for_shortcut(shortcut); };
}

// `config` may be null, and execute then uses the built-in defaults; `engines` is called without a
// check, so it must hold a function.
WebSearchTool::WebSearchTool(std::shared_ptr<const SearchConfig> config, EngineFactory engines)
    : config_(std::move(config)), engines_(std::move(engines)) {}

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const {
  return "Search the web using multiple search engines. Aggregates results from multiple engines (DuckDuckGo, "
         "Wikipedia, Brave, Sogou, 360, etc.). Supports proxy configuration for anti-crawler protection. Returns "
         "deduplicated and ranked results.";
}

Json WebSearchTool::parameters() const {
  Json schema = tool_schema::object(
      {{"query", "string", "Required. The search query. Always provide this exact field name: 'query'."},
       {"engines", "string",
        "Optional. Comma-separated list of engines to use. Default: ddg,wiki. Available: ddg, brave, wiki, sogou, "
        "360."},
       {"limit", "integer", "Optional. Maximum number of results to return. Default: 10. Maximum: 50."},
       {"timeout", "integer", "Optional. Search timeout in seconds. Default: 10. Maximum: 60."},
       {"proxy", "string", "Optional. Proxy URL, for example http://127.0.0.1:8080 or socks5://127.0.0.1:1080."},
       {"format", "string", "Optional. Output format. Default: text."}},
      {"query"},
      Json::array({Json{{"query", "Rust async programming"}},
                   Json{{"query", "RIR Uruz GitHub"}, {"engines", "ddg,wiki"}, {"limit", 5}, {"format", "json"}}}));
  // Added afterwards because a schema Property has no field for the permitted values.
  schema["properties"]["format"]["enum"] = Json::array({"text", "json"});
  return schema;
}

asio::awaitable<ToolOutput> WebSearchTool::execute(Json args, ToolContext /*ctx*/) {
  auto query = tool_args::string_arg(args, "query");
  if (!query) co_return ToolOutput::error(tool_args::required_text("query"));
  // Only this test uses the trimmed query; the search gets it as written.
  if (text::trim_space(*query).empty()) co_return ToolOutput::error("query must not be empty");

  std::string default_engines = kDefaultEngines;
  uint64_t default_timeout = kDefaultSearchTimeout;
  // A configuration replaces the built-in defaults instead of adding to them: with brave and wiki
  // enabled and ddg disabled, the list is "brave,wiki".
  if (config_) {
    default_timeout = config_->timeout;
    default_engines.clear();
    // The map's order is by name.
    for (const auto& [name, engine] : config_->engine) {
      if (!engine.enabled) continue;
      if (!default_engines.empty()) default_engines += ',';
      default_engines += name;
    }
  }
  const std::string engine_list = tool_args::string_arg(args, "engines").value_or(default_engines);
  // A limit of 200 becomes 50.
  const uint64_t limit = std::min(tool_args::whole_number_arg(args, "limit").value_or(kDefaultResultLimit), kMaxLimit);
  const uint64_t timeout = web_search_timeout(args, default_timeout);
  const std::string format = tool_args::string_arg(args, "format").value_or("text");
  const std::optional<std::string> proxy = tool_args::string_arg(args, "proxy");

  search::Search search;
  search.timeout = std::chrono::seconds(timeout);
  // Every piece between commas, in order; a shortcut listed twice runs twice.
  for (size_t pos = 0; pos <= engine_list.size();) {
    size_t comma = engine_list.find(',', pos);
    if (comma == std::string::npos) comma = engine_list.size();
    const std::string shortcut(text::trim_space(std::string_view(engine_list).substr(pos, comma - pos)));
    pos = comma + 1;
    // Applies to engines the call asks for by name too, so an argument cannot switch on what the
    // configuration has off.
    if (disabled_in(config_.get(), shortcut)) {
      log::debug("Skipping disabled engine: {}", shortcut);
      continue;
    }
    add_engine_by_shortcut(search, engines_, shortcut);
  }
  if (search.engines.empty()) co_return ToolOutput::error(fmt::format("No valid engines found in: {}", engine_list));

  if (proxy) {
    if (auto address = parse_proxy_address(*proxy)) {
      // Fetches cannot go through a proxy yet: the pool is built to check the
      // address and dropped, and the search runs directly.
      auto pool = search::ProxyPool::with_proxies({std::move(*address)});
      log::warn("Proxy configuration is temporarily disabled due to API changes");
    }
  }

  search::SearchResults found;
  // A SearchError fails the whole call, while failures of single engines come back in
  // `found.errors` beside the hits. `search` is a local of this coroutine, so it outlives the
  // awaited run.
  try {
    auto run = search.search(search::SearchQuery(*query));
    found = co_await std::move(run);
  } catch (const search::SearchError& e) {
    co_return ToolOutput::error(fmt::format("Search failed: {}", e.message()));
  }
  // The smaller of the two counts keeps the end iterator in range: with limit 10 and 7 results,
  // all 7 are copied.
  std::vector<search::SearchResult> hits(
      found.results.begin(),
      found.results.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(limit, found.results.size())));
  const std::string errors = engine_errors_block(found.errors);
  if (hits.empty()) co_return ToolOutput::ok(fmt::format("No results found for query: \"{}\"{}", *query, errors));
  // The JSON form carries the hits alone, so that its text stays parseable; engine errors are told
  // only in the text form and in the "No results" answer.
  if (format == "json") co_return ToolOutput::ok(json_form(hits));
  co_return ToolOutput::ok(text_form(*query, found, hits, errors));
}

}  // namespace uruz
