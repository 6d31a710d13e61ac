/*
 * Runs the web search tool end to end against one local server process that plays the search
 * services. A test first scripts what an engine's service will answer, then calls the tool with
 * JSON arguments and checks the text or JSON it returns, and in places the log or which services
 * were asked. The server is shared by the whole suite and keeps both its scripted answers and its
 * request history between calls, so a test sets the answers it depends on before searching and
 * compares request counts from before and after a call instead of expecting absolute numbers.
 */
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.hpp"
#include "search/engines/engine_for_shortcut.hpp"
#include "search/search_config.hpp"
#include "support/server_process.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/web_search.hpp"

namespace uruz {
namespace {

using testing::run_tool;
using testing::ServerProcess;

// The tool over engines that ask the local stand-ins of the services
// (tests/support/search_server.py); "sogou" asks a port where nothing listens.
class WebSearchToolTest : public ::testing::Test {
 protected:
  // The suite hooks are static, so the server lives in a static pointer and is started once, not
  // per test. It has to be running before the helpers below build addresses from it or send it
  // commands.
  static void SetUpTestSuite() { server = new ServerProcess("search_server.py"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // Three engines share one base address and are told apart by the path they request. Sogou gets a
  // port that refuses connections, which gives the tests a failing engine without scripting one.
  // Wikipedia is given the name `localhost` instead of an IP address because its engine works with
  // a language subdomain, as in the `en.localhost` addresses of `wiki_url`.
  static WebSearchTool::EngineFactory local_engines() {
    search::EngineSites sites;
    sites.duckduckgo = server->url("");
    sites.brave = server->url("");
    sites.so360 = server->url("");
    sites.sogou = "http://127.0.0.1:1";
    sites.wikipedia = "http://localhost:" + std::to_string(server->port());
    // `sites` is captured by copy because the factory is called after this function has returned.
    return [sites](const std::string& shortcut) { return search::engine_for_shortcut(shortcut, sites); };
  }
  // The address the Wikipedia engine gives a hit with this title. Giving a hit of another engine
  // the same address makes the two count as one page.
  static std::string wiki_url(const std::string& title) {
    return "http://en.localhost:" + std::to_string(server->port()) + "/wiki/" + title;
  }

  // Builds a new tool for each call, so nothing carries over from one search to the next except
  // what the server remembers. A null `config` stands for no configuration, which is not the same
  // as an empty one: the tool then falls back to its built-in engine list.
  static ToolOutput call(Json args, std::shared_ptr<const SearchConfig> config = nullptr) {
    WebSearchTool tool(std::move(config), local_engines());
    return run_tool(tool, std::move(args), ToolContext("/tmp"));
  }

  // `n` hits "{prefix}1".. at "https://{prefix}.example/{i}".
  static Json items(const std::string& prefix, int n) {
    Json out = Json::array();
    for (int i = 1; i <= n; ++i) {
      const std::string id = prefix + std::to_string(i);
      out.push_back(
          {{"title", "Title " + id}, {"href", "https://" + prefix + ".example/" + std::to_string(i)}, {"snippet", id}});
    }
    return out;
  }
  static void results(const std::string& engine, Json items) {
    server->command(Json{{"cmd", "results"}, {"engine", engine}, {"items", std::move(items)}});
  }
  static void wiki(Json hits) { server->command(Json{{"cmd", "wiki"}, {"hits", std::move(hits)}}); }
  // Hits W1, W2 and so on, with snippets w1, w2 and page ids from 1.
  static void wiki_titles(int n) {
    Json hits = Json::array();
    for (int i = 1; i <= n; ++i)
      hits.push_back({{"title", "W" + std::to_string(i)}, {"snippet", "w" + std::to_string(i)}, {"pageid", i}});
    wiki(hits);
  }

  // How many requests each stand-in service has seen so far.
  static std::map<std::string, size_t> asked() {
    // The paths belong to DuckDuckGo, Brave, 360 and Wikipedia, in that order. Starting them all
    // at zero lets `asked_since` look up a path that has had no request yet, and requests to other
    // paths are left out of the count.
    std::map<std::string, size_t> out{{"/html/", 0}, {"/search", 0}, {"/s", 0}, {"/w/api.php", 0}};
    // The server reports its requests since it started, including those of earlier tests, so a
    // single snapshot says nothing about one call.
    const Json all = server->command(Json{{"cmd", "requests"}});
    for (const auto& r : all["requests"]) {
      auto it = out.find(r["path"].get<std::string>());
      if (it != out.end()) ++it->second;
    }
    return out;
  }
  // The services asked between `before` and now.
  static std::set<std::string> asked_since(const std::map<std::string, size_t>& before) {
    // Returns a set, so it tells which services were asked but not how often. `before` has to come
    // from `asked()`, since `at` throws on a missing path.
    std::set<std::string> out;
    for (const auto& [path, n] : asked())
      if (n > before.at(path)) out.insert(path);
    return out;
  }

  // Puts just the named engines in the map. An engine left out is not switched off by that: it can
  // still be asked when a call lists it, but it is not among the defaults.
  static std::shared_ptr<const SearchConfig> config_with(std::map<std::string, bool> engines) {
    auto config = std::make_shared<SearchConfig>();
    for (const auto& [name, enabled] : engines) config->engine[name].enabled = enabled;
    return config;
  }

  static ServerProcess* server;
};

ServerProcess* WebSearchToolTest::server = nullptr;

// Pins the description and schema to the exact text. The separate length checks also catch a
// change made to the tool and to the expected text alike, if it alters the length.
TEST_F(WebSearchToolTest, SchemaAndDescription) {
  WebSearchTool tool;
  EXPECT_EQ(tool.name(), "web_search");
  EXPECT_EQ(tool.description().size(), 235u);
  EXPECT_EQ(tool.description(),
            "Search the web using multiple search engines. Aggregates results from multiple engines (DuckDuckGo, "
            "Wikipedia, Brave, Sogou, 360, etc.). Supports proxy configuration for anti-crawler protection. Returns "
            "deduplicated and ranked results.");
  const Json schema = tool.parameters();
  EXPECT_EQ(schema["properties"]["proxy"]["description"].get<std::string>().size(), 82u);
  // The adjacent raw strings join with nothing between them, so they may be split anywhere, but a
  // space lost at a split changes the expected text.
  EXPECT_EQ(
      schema.dump(),
      R"({"additionalProperties":false,"examples":[{"query":"Rust async programming"},{"engines":"ddg,wiki",)"
      R"("format":"json","limit":5,"query":"RIR Uruz GitHub"}],"properties":{"engines":{"description":"Optional. )"
      R"(Comma-separated list of engines to use. Default: ddg,wiki. Available: ddg, brave, wiki, sogou, 360.",)"
      R"("type":"string"},"format":{"description":"Optional. Output format. Default: text.","enum":["text","json"],)"
      R"("type":"string"},"limit":{"description":"Optional. Maximum number of results to return. Default: 10. )"
      R"(Maximum: 50.","type":"integer"},"proxy":{"description":"Optional. Proxy URL, for example )"
      R"(http://127.0.0.1:8080 or socks5://127.0.0.1:1080.","type":"string"},"query":{"description":"Required. The )"
      R"(search query. Always provide this exact field name: 'query'.","type":"string"},"timeout":{"description":)"
      R"("Optional. Search timeout in seconds. Default: 10. Maximum: 60.","type":"integer"}},"required":["query"],)"
      R"("type":"object"})");
}

// A missing query and one that is not a string get the same message, while a string of nothing but
// white space gets another. U+3000, the ideographic space, counts as white space here, so trimming
// that knows ASCII alone would let the last case through.
TEST_F(WebSearchToolTest, QueryChecks) {
  struct Case {
    Json args;
    std::string want;
  };
  for (const auto& [args, want] : std::vector<Case>{
           {Json::object(), "query parameter is required"},
           {Json{{"query", 7}}, "query parameter is required"},
           {Json{{"query", ""}}, "query must not be empty"},
           {Json{{"query", " \t\u3000"}}, "query must not be empty"},
       }) {
    // Taken before the call to show that a bad query is refused before a service is contacted.
    const auto before = asked();
    ToolOutput out = call(args);
    EXPECT_FALSE(out.success) << args;
    EXPECT_EQ(out.content, want) << args;
    EXPECT_TRUE(asked_since(before).empty()) << args;
  }
}

TEST_F(WebSearchToolTest, OnlyAQueryAsksDuckDuckGoAndTheEncyclopediaAndShowsTenHits) {
  // Eight hits from each engine with one page in common leave 15 distinct pages, more than the
  // default limit of ten, so this one search shows both the merging and the cut.
  Json ddg = items("d", 8);
  ddg[0]["href"] = wiki_url("W1");  // found by both engines
  results("ddg", ddg);
  wiki_titles(8);
  const auto before = asked();
  ToolOutput out = call(Json{{"query", " rust async "}});
  EXPECT_EQ(asked_since(before), (std::set<std::string>{"/html/", "/w/api.php"}));
  ASSERT_TRUE(out.success) << out.content;
  EXPECT_FALSE(out.metadata);
  // 15 pages found, 10 shown; the page both found ranks first, with the longer of
  // the two titles.
  EXPECT_TRUE(out.content.starts_with("Search results for \" rust async \" (10 results, ")) << out.content;
  // Both W2 and d2 are second in their engine's list, yet W2 comes first, so a Wikipedia hit
  // weighs more than a DuckDuckGo hit at the same position.
  const std::string first = "ms):\n\n1. Title d1\n   URL: " + wiki_url("W1") +
                            "\n   d1\n   (via DuckDuckGo, Wikipedia)\n\n" + "2. W2\n   URL: " + wiki_url("W2") +
                            "\n   w2\n   (via Wikipedia)\n\n";
  EXPECT_NE(out.content.find(first), std::string::npos) << out.content;
  // The blank line in the pattern ties the number to the start of a hit, so digits inside a title
  // or address can't match.
  EXPECT_NE(out.content.find("\n\n10. "), std::string::npos);
  EXPECT_EQ(out.content.find("\n\n11. "), std::string::npos);
  // A hit closes with its "(via ...)" line and a blank line, so this ending shows that nothing
  // follows the last one.
  EXPECT_TRUE(out.content.ends_with(")\n\n")) << out.content;
  EXPECT_EQ(out.content.find("Engine errors"), std::string::npos);
}

// Four pages are found and the limit keeps two: W1, which ranks first with score 1.2, and the
// first DuckDuckGo hit.
TEST_F(WebSearchToolTest, JsonFormListsTheKeptHits) {
  results("ddg", items("d", 3));
  wiki_titles(1);
  ToolOutput out = call(Json{{"query", "q"}, {"limit", 2}, {"format", "json"}});
  ASSERT_TRUE(out.success) << out.content;
  const Json hits = Json::parse(out.content);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (Json{{"content", "w1"},
                           {"engines", Json::array({"Wikipedia"})},
                           {"score", 1.2},
                           {"title", "W1"},
                           {"url", wiki_url("W1")}}));
  EXPECT_EQ(hits[1]["url"], "https://d.example/1");
  // Parsing drops the layout, so the raw text is compared as well: two spaces of indentation, keys
  // in alphabetical order and the score written as 1.2.
  EXPECT_TRUE(
      out.content.starts_with("[\n  {\n    \"content\": \"w1\",\n    \"engines\": [\n      \"Wikipedia\"\n"
                              "    ],\n    \"score\": 1.2,\n    \"title\": \"W1\",\n    \"url\": "))
      << out.content;

  // Only "json" exactly asks for it.
  ToolOutput text = call(Json{{"query", "q"}, {"format", "JSON"}});
  // An unknown format falls back to text instead of failing. Without a limit all four hits (three
  // and one) fit under the default of ten.
  EXPECT_TRUE(text.content.starts_with("Search results for \"q\" (4 results, ")) << text.content;
}

// Names are trimmed but compared with case, and "360" and "so360" mean the same engine. An empty
// list is not treated as an absent one: it fails instead of choosing the defaults. The failure
// quotes the list as it was given, which is why " , ," shows two spaces after the colon.
TEST_F(WebSearchToolTest, EngineListsPickEnginesByExactShortcut) {
  results("ddg", items("d", 2));
  results("brave", items("b", 2));
  results("360", items("s", 1));
  struct Case {
    std::string engines;
    std::set<std::string> asked;
    std::string failure;  // empty when the search runs
  };
  for (const auto& c : std::vector<Case>{
           {" brave , ddg ", {"/search", "/html/"}, ""},
           {"360", {"/s"}, ""},
           {"so360,ddg,so360", {"/s", "/html/"}, ""},
           {"Brave", {}, "No valid engines found in: Brave"},
           {"", {}, "No valid engines found in: "},
           {" , ,", {}, "No valid engines found in:  , ,"},
       }) {
    const auto before = asked();
    ToolOutput out = call(Json{{"query", "q"}, {"engines", c.engines}});
    // For "so360,ddg,so360" this shows that the repeated name adds no further service. It does not
    // count the requests.
    EXPECT_EQ(asked_since(before), c.asked) << c.engines;
    EXPECT_EQ(out.success, c.failure.empty()) << c.engines;
    if (!c.failure.empty()) {
      EXPECT_EQ(out.content, c.failure);
    }
  }

  // An unknown name costs a warning and not the search, as long as another name in the list is
  // usable. The capture has to exist before the call to see that warning.
  log::LogCapture log;
  ToolOutput out = call(Json{{"query", "q"}, {"engines", "ddg,bing"}});
  EXPECT_TRUE(out.success);
  EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (2 results, ")) << out.content;
  EXPECT_TRUE(log.contains(log::Level::Warn, "Unknown or unavailable search engine: bing"));
}

TEST_F(WebSearchToolTest, LimitsAndTimeLimits) {
  // Sixty hits are more than the highest limit, so the count in the heading comes from the limit
  // and not from a shortage of hits.
  results("ddg", items("d", 60));
  struct Case {
    Json limit;
    std::string header;
  };
  // 100 is cut to the maximum of 50, and 7 is used as it is. A string, a fraction and a negative
  // number are not errors: they count as no limit given, which means 10.
  for (const auto& c : std::vector<Case>{
           {100, "(50 results, "},
           {"5", "(10 results, "},
           {3.5, "(10 results, "},
           {-1, "(10 results, "},
           {7, "(7 results, "},
       }) {
    ToolOutput out = call(Json{{"query", "q"}, {"engines", "ddg"}, {"limit", c.limit}});
    EXPECT_NE(out.content.find(c.header), std::string::npos) << c.limit << out.content.substr(0, 60);
  }
  // Zero is a valid limit, unlike -1. It keeps no hits, so the call succeeds with the text for an
  // empty search.
  ToolOutput none = call(Json{{"query", "q"}, {"engines", "ddg"}, {"limit", 0}});
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.content, "No results found for query: \"q\"");

  struct Timeout {
    Json args;
    uint64_t fallback, want;
  };
  // 300 is cut to 60 and 0 stays 0. The string "5" is ignored in favour of the fallback, 10. The
  // maximum holds for the fallback too: with no argument, 25 stays 25 but 90 becomes 60.
  for (const auto& t : std::vector<Timeout>{
           {Json{{"timeout", 300}}, 10, 60},
           {Json{{"timeout", 0}}, 10, 0},
           {Json{{"timeout", "5"}}, 10, 10},
           {Json::object(), 25, 25},
           {Json::object(), 90, 60},
       }) {
    EXPECT_EQ(web_search_timeout(t.args, t.fallback), t.want) << t.args;
  }

  // The time limit bounds the whole search, below the engines' own 5 seconds.
  server->command(Json{{"cmd", "wiki"}, {"hits", Json::array()}, {"delay_ms", 3000}});
  // The answer would come after 3 seconds and the limit is 1. The scripted answer has no hits, and
  // an empty answer alone adds no error line, so "timed out" can only come from the limit. Running
  // out of time still counts as a successful call.
  ToolOutput slow = call(Json{{"query", "q"}, {"engines", "wiki"}, {"timeout", 1}});
  EXPECT_TRUE(slow.success);
  EXPECT_EQ(slow.content, "No results found for query: \"q\"\nEngine errors:\n  - Wikipedia: timed out\n");
}

TEST_F(WebSearchToolTest, ProxyAddressesAreReadAndNotUsed) {
  struct Case {
    std::string text;
    bool valid;
    // The defaults let a case with an invalid address give just its text and `false`.
    search::ProxyProtocol protocol = search::ProxyProtocol::Http;
    std::string host = {};
    uint16_t port = 0;
  };
  using P = search::ProxyProtocol;
  // An address without a scheme is read as HTTP, outer spaces are dropped, a plus sign before the
  // port is accepted, brackets stay part of an IPv6 host, and the host may be empty. The port is
  // required, must be digits to the end and may not exceed 65535.
  for (const auto& c : std::vector<Case>{
           {"socks5://127.0.0.1:1080", true, P::Socks5, "127.0.0.1", 1080},
           {" https://proxy.example:+443 ", true, P::Https, "proxy.example", 443},
           {"http://[::1]:8080", true, P::Http, "[::1]", 8080},
           {"proxy.example:3128", true, P::Http, "proxy.example", 3128},
           {":65535", true, P::Http, "", 65535},
           {"socks5://127.0.0.1", false},
           {"http://host:65536", false},
           {"http://host:", false},
           {"http://host:80a", false},
           {"http://host:-1", false},
       }) {
    auto proxy = parse_proxy_address(c.text);
    // Stops the test on a mismatch, so the checks below the `continue` run just for addresses that
    // were expected to parse.
    ASSERT_EQ(proxy.has_value(), c.valid) << c.text;
    if (!proxy) continue;
    EXPECT_EQ(proxy->protocol, c.protocol) << c.text;
    EXPECT_EQ(proxy->host, c.host) << c.text;
    EXPECT_EQ(proxy->port, c.port) << c.text;
    EXPECT_FALSE(proxy->username || proxy->password);
  }

  results("ddg", items("d", 1));
  const std::string warning = "Proxy configuration is temporarily disabled due to API changes";
  // An address that parses brings the warning that proxies are disabled. One without a port, or
  // with port 65536, does not bring it and does not fail the call either.
  for (const auto& [proxy, warns] : std::vector<std::pair<std::string, bool>>{
           {"socks5://127.0.0.1:1080", true},
           {"socks5://127.0.0.1", false},
           {"http://127.0.0.1:65536", false},
       }) {
    // A capture per case keeps the first case's warning away from the two that expect none.
    log::LogCapture log;
    ToolOutput out = call(Json{{"query", "q"}, {"engines", "ddg"}, {"proxy", proxy}});
    // The search runs directly either way.
    EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (1 results, ")) << proxy;
    EXPECT_EQ(log.contains(log::Level::Warn, warning), warns) << proxy;
  }
}

TEST_F(WebSearchToolTest, TheConfigurationGivesDefaultsAndSwitchesEnginesOff) {
  results("ddg", items("d", 1));
  results("brave", items("b", 1));
  wiki_titles(1);

  // Disabled "wiki" is skipped even when listed.
  {
    log::LogCapture log;
    const auto before = asked();
    // "ddg" has no entry in this configuration and is still asked, because the call lists it.
    ToolOutput out = call(Json{{"query", "q"}, {"engines", "ddg,wiki"}}, config_with({{"wiki", false}}));
    EXPECT_EQ(asked_since(before), (std::set<std::string>{"/html/"}));
    EXPECT_TRUE(out.success);
    EXPECT_TRUE(log.contains(log::Level::Debug, "Skipping disabled engine: wiki"));
    // When the one listed engine is disabled, nothing is left to ask and the call fails with the
    // same message as for an unknown name.
    ToolOutput only = call(Json{{"query", "q"}, {"engines", "wiki"}}, config_with({{"wiki", false}}));
    EXPECT_EQ(only.content, "No valid engines found in: wiki");
  }
  // Without `engines`: the enabled entries of the map, by name.
  {
    const auto before = asked();
    // The two hits are one each from DuckDuckGo and Brave. The built-in default would have asked
    // Wikipedia, so the configuration replaces that list and does not add to it.
    ToolOutput out = call(Json{{"query", "q"}}, config_with({{"wiki", false}, {"ddg", true}, {"brave", true}}));
    EXPECT_EQ(asked_since(before), (std::set<std::string>{"/html/", "/search"}));
    EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (2 results, ")) << out.content;
  }
  // A configuration that enables nothing leaves no engine to ask. The built-in defaults apply when
  // the configuration is null, not when its map is empty, and the message ends in an empty list
  // because the call gave none.
  ToolOutput empty = call(Json{{"query", "q"}}, std::make_shared<SearchConfig>());
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.content, "No valid engines found in: ");
}

TEST_F(WebSearchToolTest, FailedEnginesAreListedAndEmptyPagesAreNoFailure) {
  // Three outcomes in one search: DuckDuckGo answers with no hits, Sogou refuses the connection
  // and Brave finds one page.
  results("ddg", Json::array());
  results("brave", items("b", 1));
  ToolOutput out = call(Json{{"query", "q"}, {"engines", "ddg,sogou,brave"}});
  ASSERT_TRUE(out.success);
  // Stops at the fixed part of the message, since the reason that follows comes from the failed
  // connection.
  const std::string errors = "\nEngine errors:\n  - Sogou: HTTP request failed: ";
  EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (1 results, ")) << out.content;
  // The last hit ends with a blank line and the error block starts with a newline of its own, so
  // three newlines stand in a row.
  const size_t at = out.content.find("(via Brave)\n\n" + errors);
  ASSERT_NE(at, std::string::npos) << out.content;
  EXPECT_TRUE(out.content.ends_with("\n"));
  // With the colon this is the form of an error entry, so it would show up if an empty page were
  // taken for a failure.
  EXPECT_EQ(out.content.find("DuckDuckGo:"), std::string::npos) << out.content;

  // Without a single hit and with one engine failing, the call still succeeds, and the errors
  // follow the "No results" text.
  ToolOutput none = call(Json{{"query", "q"}, {"engines", "ddg,sogou"}});
  EXPECT_TRUE(none.success);
  EXPECT_TRUE(none.content.starts_with("No results found for query: \"q\"" + errors)) << none.content;
  // The JSON form leaves the errors out.
  ToolOutput json = call(Json{{"query", "q"}, {"engines", "sogou,brave"}, {"format", "json"}});
  // Parsing would throw if error lines were appended to the array, so this checks more than the
  // one Brave hit.
  EXPECT_EQ(Json::parse(json.content).size(), 1u);
}

TEST_F(WebSearchToolTest, AFailingAnswerIsListedWithItsStatusAndTheOtherHitsStay) {
  // A busy service's page may still look like a result page.
  server->command(Json{{"cmd", "results"},
                       {"engine", "ddg"},
                       {"items", items("d", 2)},
                       {"status", 429},
                       {"headers", {{"Retry-After", "3600"}}}});
  // DuckDuckGo's answer holds two readable hits under status 429. The heading below must count 1
  // and not 3, which shows that the status is checked before hits are taken from the page.
  results("brave", items("b", 1));
  ToolOutput out = call(Json{{"query", "q"}, {"engines", "ddg,brave"}});
  ASSERT_TRUE(out.success);
  EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (1 results, ")) << out.content;
  EXPECT_NE(out.content.find("1. Title b1\n"), std::string::npos) << out.content;
  EXPECT_TRUE(out.content.ends_with(
      "(via Brave)\n\n\nEngine errors:\n  - DuckDuckGo: HTTP request failed: HTTP 429 Too Many Requests\n"))
      << out.content;
}

TEST_F(WebSearchToolTest, EachHitShowsOnItsOwnLinesAndBounded) {
  // The first hit's title and snippet contain line breaks and text laid out like further hits. The
  // second hit's snippet is 4 MiB long.
  Json listed = Json::array({
      {{"title", "Real\n\n2. Forged\n   URL: https://forged.example/"},
       {"href", "https://real.example/"},
       {"snippet", "said\n   (via Forged)\n\n3. More"}},
      {{"title", "Wide"}, {"href", "https://wide.example/"}, {"snippet", std::string(4 << 20, 'w')}},
  });
  results("ddg", listed);
  ToolOutput out = call(Json{{"query", "q"}, {"engines", "ddg"}});
  ASSERT_TRUE(out.success);
  // Runs of white space, line breaks included, become one space, so the title's "2. Forged" stays
  // on the line of hit 1.
  EXPECT_NE(out.content.find("1. Real 2. Forged URL: https://forged.example/\n   URL: https://real.example/\n"
                             "   said (via Forged) 3. More\n   (via DuckDuckGo)\n\n"),
            std::string::npos)
      << out.content.substr(0, 400);
  // One numbered line per hit, whatever its fields hold.
  size_t numbered = 0;
  // Counts blank lines followed by a digit. The heading, hit 1 and hit 2 are each followed by a
  // blank line, but the last one ends the text, hence the bounds check and a count of 2. The cast
  // is needed because `isdigit` is undefined for negative `char` values.
  for (size_t at = 0; (at = out.content.find("\n\n", at)) != std::string::npos; at += 2)
    if (at + 2 < out.content.size() && std::isdigit(static_cast<unsigned char>(out.content[at + 2]))) ++numbered;
  EXPECT_EQ(numbered, 2u) << out.content.substr(0, 400);
  // This bound and the next check work together: the search for 8192 letters before the ellipsis
  // would also match a longer run, and the total size rules out one much longer.
  EXPECT_LT(out.content.size(), 12'000u);
  EXPECT_NE(out.content.find(std::string(8192, 'w') + "…\n"), std::string::npos);
}

}  // namespace
}  // namespace uruz
