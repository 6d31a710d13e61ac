/*
 * Checks the engines that read HTML result pages, from the address each one requests to the hits
 * it returns. The first tests call the parsers and the address helper directly. The
 * HtmlEnginesTest ones first put a page on a local server, then run a whole search through
 * HttpFetcher and HtmlEngine, and compare the hits as one-line strings. The page must be set
 * before the search, which fetches it at once; requests_for then tells what the server was asked.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "search/engines/engine_for_shortcut.hpp"
#include "search/engines/engine_text.hpp"
#include "search/engines/html_parsers.hpp"
#include "search/fetcher_http/http_fetcher.hpp"
#include "search/hit_text.hpp"
#include "search/html_engine/html_engine.hpp"
#include "search_server.hpp"

namespace uruz::search {
namespace {

using testing::SearchServerTest;

// The defaults equal those of a fresh SearchQuery, so a case names only the settings it varies.
SearchQuery query_of(std::string text, uint32_t page = 1, SafeSearch safe = SafeSearch::Off,
                     std::optional<TimeRange> range = std::nullopt) {
  SearchQuery q(std::move(text));
  q.page = page;
  q.safesearch = safe;
  q.time_range = range;
  return q;
}

TEST(HtmlParsers, BuildUrlPagesSafeSearchTimeRangesAndEncoding) {
  struct Case {
    std::string got, want;
  };
  const DuckDuckGoParser ddg;
  const BraveParser brave;
  const SogouParser sogou;
  const So360Parser so360;
  // Each service pages in its own way. DuckDuckGo takes an offset in results, thirty to a page, so
  // page 3 asks for s=60 and page 4 for s=90. Brave counts pages from 0, so page 3 is offset=2.
  // Sogou and 360 take the page number as it is. The first page adds no paging parameter, and a
  // page of 0 is treated like the first.
  for (const auto& [got, want] : std::vector<Case>{
           {ddg.build_url(query_of("rust async")), "https://html.duckduckgo.com/html/?q=rust%20async"},
           {ddg.build_url(query_of("x", 3)), "https://html.duckduckgo.com/html/?q=x&s=60"},
           {ddg.build_url(query_of("x", 2, SafeSearch::Moderate)), "https://html.duckduckgo.com/html/?q=x&s=30&kp=-1"},
           {ddg.build_url(query_of("x", 1, SafeSearch::Strict)), "https://html.duckduckgo.com/html/?q=x&kp=1"},
           {ddg.build_url(query_of("x", 1, SafeSearch::Off, TimeRange::Day)),
            "https://html.duckduckgo.com/html/?q=x&df=d"},
           {ddg.build_url(query_of("x", 1, SafeSearch::Off, TimeRange::Week)),
            "https://html.duckduckgo.com/html/?q=x&df=w"},
           {ddg.build_url(query_of("x", 1, SafeSearch::Off, TimeRange::Month)),
            "https://html.duckduckgo.com/html/?q=x&df=m"},
           {ddg.build_url(query_of("x", 4, SafeSearch::Strict, TimeRange::Year)),
            "https://html.duckduckgo.com/html/?q=x&s=90&kp=1&df=y"},
           {ddg.build_url(query_of("a&b c", 0)), "https://html.duckduckgo.com/html/?q=a%26b%20c"},
           {brave.build_url(query_of("rust async")), "https://search.brave.com/search?q=rust%20async"},
           {brave.build_url(query_of("x", 3)), "https://search.brave.com/search?q=x&offset=2"},
           {brave.build_url(query_of("x", 1, SafeSearch::Moderate, TimeRange::Day)),
            "https://search.brave.com/search?q=x&safesearch=moderate"},
           {brave.build_url(query_of("x", 2, SafeSearch::Strict)),
            "https://search.brave.com/search?q=x&offset=1&safesearch=strict"},
           {sogou.build_url(query_of("日本 语")), "https://www.sogou.com/web?query=%E6%97%A5%E6%9C%AC%20%E8%AF%AD"},
           {sogou.build_url(query_of("x", 3, SafeSearch::Strict, TimeRange::Week)),
            "https://www.sogou.com/web?query=x&page=3"},
           {so360.build_url(query_of("AZaz09-_.~")), "https://www.so.com/s?q=AZaz09-_.~"},
           {so360.build_url(query_of("C++ /?#=", 3, SafeSearch::Moderate)),
            "https://www.so.com/s?q=C%2B%2B%20%2F%3F%23%3D&pn=3"},
       }) {
    // A setting that an address does not carry is dropped without an error: Brave's shows no time
    // range, Sogou's neither safe search nor time range, and 360's no safe search. In the query
    // text a space becomes %20 and a plus %2B, while letters, digits and -_.~ stay as they are.
    EXPECT_EQ(got, want);
  }
}

TEST(HtmlParsers, DefaultConfigs) {
  struct Case {
    EngineConfig config;
    std::string name, shortcut;
    bool safesearch;
  };
  for (const auto& c : std::vector<Case>{
           {DuckDuckGoParser::default_config(), "DuckDuckGo", "ddg", true},
           {BraveParser::default_config(), "Brave", "brave", true},
           {SogouParser::default_config(), "Sogou", "sogou", false},
           {So360Parser::default_config(), "360 Search", "360", false},
       }) {
    EXPECT_EQ(c.config.name, c.name);
    EXPECT_EQ(c.config.shortcut, c.shortcut);
    EXPECT_EQ(c.config.categories, std::vector<Category>{Category::General});
    EXPECT_EQ(c.config.weight, 1.0);
    EXPECT_EQ(c.config.timeout, 5u);
    EXPECT_TRUE(c.config.enabled);
    EXPECT_TRUE(c.config.paging);
    // The flag agrees with the addresses tested above: DuckDuckGo and Brave send a safe search
    // parameter, Sogou and 360 do not.
    EXPECT_EQ(c.config.safesearch, c.safesearch) << c.name;
  }
}

TEST(HtmlParsers, EnginesByShortcut) {
  struct Case {
    std::string shortcut, name;
  };
  for (const auto& c : std::vector<Case>{
           {"ddg", "DuckDuckGo"},
           {"brave", "Brave"},
           {"wiki", "Wikipedia"},
           {"sogou", "Sogou"},
           {"360", "360 Search"},
           {"so360", "360 Search"},
       }) {
    auto engine = engine_for_shortcut(c.shortcut);
    // Has to be an ASSERT, because the next line reads through the pointer.
    ASSERT_NE(engine, nullptr) << c.shortcut;
    EXPECT_EQ(engine->name(), c.name);
  }
  // A shortcut must match exactly: another case, a leading space, an unknown name and an empty
  // text each give null.
  for (std::string other : {"Brave", " ddg", "google", ""}) EXPECT_EQ(engine_for_shortcut(other), nullptr) << other;
}

TEST(HtmlParsers, RedirectLinksAndSchemeRelativeAddresses) {
  const DuckDuckGoParser ddg;
  // The uddg value ends at the next plain &, so rut is left out, and is then percent-decoded,
  // which turns %26 into an & that belongs to the target.
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F%3Fx%3D1%26y%3D2&rut=f00"),
            "https://a.example/?x=1&y=2");
  // A redirect that points to another redirect comes down to the innermost address.
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=//duckduckgo.com/l/?uddg=https%3A%2F%2Fb.example"),
            "https://b.example");
  // %zz is no pair of hex digits and stays as written; a plus is not turned into a space.
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=%E6%97%A5%zz+"), "日%zz+");
  // These escapes decode to bytes that are not UTF-8, so the link comes back unchanged instead of
  // as broken text.
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=%FF%FE"), "//duckduckgo.com/l/?uddg=%FF%FE");
  // An empty target gives an empty address, not the redirect link itself; a search then drops such
  // an item.
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=&rut=1"), "");
  EXPECT_EQ(ddg.unwrap_redirect("https://plain.example/?uddg=x"), "https://plain.example/?uddg=x");
  // The uddg parameter alone is not enough: the link must also go to DuckDuckGo's own redirect
  // path.
  EXPECT_EQ(ddg.unwrap_redirect("//other.example/l/?uddg=x"), "//other.example/l/?uddg=x");
}

TEST(AbsoluteHttpAddress, OnlyHttpAddressesAreLinksAndRelativeOnesGoUnderThePage) {
  const std::string base = "https://www.sogou.com/web";
  // The origin takes 21 bytes and the slash one more, so this many letters reach the bound exactly
  // and a single further byte passes it.
  const std::string long_path = "/" + std::string(kMaxAddressBytes - 22, 'p');  // 8192 bytes with the origin
  struct Case {
    std::string href;
    std::optional<std::string> want;
  };
  // Relative links are resolved against /web. "link?url=1" replaces the last segment, "?page=2"
  // keeps it, and the ".." of "../up/./page" stops at the root. Line breaks and tabs are removed
  // before the scheme is read, so "java\tscript:" is refused like "javascript:". A control
  // character and U+2028 are percent-encoded, while a space and Chinese letters inside the address
  // stay.
  for (const auto& c : std::vector<Case>{
           {"https://abs.example/y", "https://abs.example/y"},
           {"http://abs.example/", "http://abs.example/"},
           {"HTTPS://Caps.example/A", "HTTPS://Caps.example/A"},
           {"https://user@host.example:8443/x", "https://user@host.example:8443/x"},
           {"http://[::1]:8080/", "http://[::1]:8080/"},
           // A scheme-relative address keeps its own host; a path goes under the service.
           {"//m.example/x", "https://m.example/x"},
           {"/link?url=abc", "https://www.sogou.com/link?url=abc"},
           {"/路径 x", "https://www.sogou.com/路径 x"},
           {"link?url=1", "https://www.sogou.com/link?url=1"},
           {"../up/./page", "https://www.sogou.com/up/page"},
           {"?page=2", "https://www.sogou.com/web?page=2"},
           // What a browser drops or encodes before it reads the link.
           {"  https://trim.example/ \n", "https://trim.example/"},
           {"https://a.example/x\n\n2. Forged", "https://a.example/x2. Forged"},
           {"https://a.example/\x01\u2028", "https://a.example/%01%E2%80%A8"},
           // Other schemes and addresses without a host.
           {"javascript:alert(1)", std::nullopt},
           {" JavaScript:alert(1)", std::nullopt},
           {"java\tscript:alert(1)", std::nullopt},
           {"data:text/html,<b>x</b>", std::nullopt},
           {"vbscript:msgbox(1)", std::nullopt},
           {"file:///etc/passwd", std::nullopt},
           {"mailto:a@b.example", std::nullopt},
           {"httpx://odd.example/", std::nullopt},
           {"http:no-slashes", std::nullopt},
           {"https:///no-host", std::nullopt},
           {"http://:80/", std::nullopt},
           {"", std::nullopt},
           {" \t", std::nullopt},
           {"java\x01script:alert(1)", std::nullopt},
           // At most 8 KiB: a cut address would be another one.
           {long_path, "https://www.sogou.com" + long_path},
           {long_path + "q", std::nullopt},
       }) {
    EXPECT_EQ(absolute_http_address(base, c.href), c.want) << c.href;
  }
  // The scheme of a scheme-relative link comes from the base: http here, https in the table above.
  EXPECT_EQ(absolute_http_address("http://127.0.0.1:8080/s", "//m.example/x"), "http://m.example/x");
}

// Result pages served by the local server, read through each engine.
class HtmlEnginesTest : public SearchServerTest {
 protected:
  // Given to a parser in place of its public address, so that its requests reach the local server.
  static std::string site() { return server->url(""); }

  template <class P>
  static std::vector<SearchResult> search(P parser, std::string text = "q") {
    HtmlEngine<P> engine(std::make_shared<HttpFetcher>(), std::move(parser));
    // Runs the search to its end on the calling thread. A failure leaves as an exception, which
    // the tests below catch as SearchError.
    return runtime::block_on(engine.search(std::make_shared<const SearchQuery>(std::move(text))));
  }
  // The hits of `engine` ("ddg", "brave", "sogou", "360") asking the local server.
  static std::vector<SearchResult> hits_of(const std::string& engine) {
    if (engine == "ddg") return search(DuckDuckGoParser(site()));
    if (engine == "brave") return search(BraveParser(site()));
    if (engine == "sogou") return search(SogouParser(site()));
    // A name other than the three above ends up here, so a further engine needs a line of its own.
    return search(So360Parser(site()));
  }
  // "title -> url | content" for each hit.
  static std::vector<std::string> shown(const std::vector<SearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) {
      // Engines leave positions, engine names and score blank; the aggregator fills them in when
      // it merges the lists.
      EXPECT_TRUE(h.engines.empty() && h.positions.empty() && h.score == 0);
      out.push_back(h.title + " -> " + h.url + " | " + h.content);
    }
    return out;
  }
  using Shown = std::vector<std::string>;
};

TEST_F(HtmlEnginesTest, DuckDuckGoUnwrapsRedirectsAndDropsItemsWithoutAddress) {
  const std::string target = "https://t.example/p?a=1&b=2";
  // An empty redirect target, a missing href, an empty title and a missing title link each drop
  // their item. The redirect that cannot be decoded is kept as a plain link and gets the http
  // scheme of the local page. A result nested in another one is a hit of its own, and the outer
  // result keeps its own title and address.
  results("ddg", Json::array({
                     {{"title", "Two params"},
                      {"href", "//duckduckgo.com/l/?uddg=https%3A%2F%2Ft.example%2Fp%3Fa%3D1%26b%3D2&rut=abc"},
                      {"snippet", "first"}},
                     {{"title", "Undecodable"}, {"href", "//duckduckgo.com/l/?uddg=%C3%28&rut=x"}, {"snippet", "s"}},
                     {{"title", "Empty uddg"}, {"href", "//duckduckgo.com/l/?uddg=&rut=x"}},
                     {{"title", "No href"}, {"snippet", "gone"}},
                     {{"title", ""}, {"href", "https://untitled.example/"}},
                     {{"title", "Direct"}, {"href", "https://direct.example/"}},
                     {{"html", R"(<div class="result"><div class="result__snippet">no title anchor</div></div>)"}},
                     {{"html", R"(<div class="result"><h2 class="result__title"><a href="https://outer.example/">)"
                               R"(Outer</a></h2><div class="result"><h2 class="result__title">)"
                               R"(<a href="https://inner.example/">Inner <b>bold</b></a></h2></div></div>)"}},
                 }));
  EXPECT_EQ(
      shown(search(DuckDuckGoParser(site()), "rust & go")),
      (Shown{"Two params -> " + target + " | first", "Undecodable -> http://duckduckgo.com/l/?uddg=%C3%28&rut=x | s",
             "Direct -> https://direct.example/ | ", "Outer -> https://outer.example/ | ",
             "Inner bold -> https://inner.example/ | "}));
  Json asked = requests_for("/html/");
  ASSERT_FALSE(asked.empty());
  // The & of the search text is sent as %26; sent plain, it would end the q parameter early.
  EXPECT_EQ(asked.back()["query"], "q=rust%20%26%20go");
  EXPECT_EQ(uruz::testing::ServerProcess::header(asked.back(), "user-agent"), kBrowserUserAgent);
}

TEST_F(HtmlEnginesTest, BraveKeepsItemsWithAnHttpLinkAndATitle) {
  // The item marked data-type="news" is passed over although its link and title are good. In the
  // last item the first link, /rel, does not start with http, so the search goes on to the second
  // link, which gives the hit its address.
  results("brave", Json::array({
                       {{"title", "Kept"}, {"href", "https://kept.example/"}, {"snippet", "generic"}},
                       {{"title", "Empty href"}, {"href", ""}},
                       {{"title", ""}, {"href", "https://untitled.example/"}},
                       {{"title", "Relative"}, {"href", "/local"}},
                       {{"title", "No link"}},
                       {{"html", R"(<div class="snippet" data-type="news"><a href="https://news.example/">)"
                                 R"(<span class="search-snippet-title">News</span></a></div>)"}},
                       {{"html", R"(<div class="snippet" data-type="web"><a href="/rel">x</a>)"
                                 R"(<a href="http://second.example/"><span class="search-snippet-title">Second link)"
                                 R"(</span></a><p class="snippet-description">described</p></div>)"}},
                   }));
  EXPECT_EQ(shown(search(BraveParser(site()))),
            (Shown{"Kept -> https://kept.example/ | generic", "Second link -> http://second.example/ | described"}));
  EXPECT_EQ(requests_for("/search").back()["query"], "q=q");
}

TEST_F(HtmlEnginesTest, SogouMakesAddressesAbsolute) {
  // The last item holds a second result inside the first. Both become hits, the outer one first,
  // each with its own title and with a snippet from a different class: str_info for the outer and
  // str-text for the inner.
  results("sogou", Json::array({
                       {{"title", "Path"}, {"href", "/link?url=abc"}, {"snippet", "one"}},
                       {{"title", "Scheme relative"}, {"href", "//m.example/x"}},
                       {{"title", "Absolute"}, {"href", "https://abs.example/y"}},
                       {{"title", "No href"}},
                       {{"html", R"(<div class="rb"><h3 class="pt"><a href="https://rb.example/">Outer rb</a></h3>)"
                                 R"(<div class="ft str_info">info</div><div class="vrwrap"><div class="vr-title">)"
                                 R"(<a href="https://inner.example/">Inner</a></div>)"
                                 R"(<p class="str-text">inner text</p></div></div>)"}},
                   }));
  const std::string local = site();
  // m.example gets http because the page was fetched over http from the local server; the public
  // https address would give it https.
  EXPECT_EQ(shown(search(SogouParser(local))),
            (Shown{"Path -> " + local + "/link?url=abc | one", "Scheme relative -> http://m.example/x | ",
                   "Absolute -> https://abs.example/y | ", "Outer rb -> https://rb.example/ | info",
                   "Inner -> https://inner.example/ | inner text"}));
  EXPECT_EQ(requests_for("/web").back()["query"], "query=q");
}

TEST_F(HtmlEnginesTest, So360PrefersDataMdurl) {
  // A data-mdurl attribute wins over href as soon as it is present, even when empty: the item with
  // an empty one has a good href and is still dropped. Without the attribute the href is used. The
  // last item shows that the snippet may also come from a res-rich element.
  results("360", Json::array({
                     {{"title", "Both"},
                      {"href", "https://www.so.com/link?m=1"},
                      {"mdurl", "https://md.example/"},
                      {"snippet", "desc"}},
                     {{"title", "Href only"}, {"href", "https://href.example/"}},
                     {{"title", "Empty mdurl"}, {"href", "https://ignored.example/"}, {"mdurl", ""}},
                     {{"title", "Neither"}},
                     {{"html", R"(<li class="res-list"><h3><a data-mdurl="https://rich.example/">Rich</a></h3>)"
                               R"(<div class="res-rich">rich text</div></li>)"}},
                 }));
  EXPECT_EQ(shown(search(So360Parser(site()))),
            (Shown{"Both -> https://md.example/ | desc", "Href only -> https://href.example/ | ",
                   "Rich -> https://rich.example/ | rich text"}));
  EXPECT_EQ(requests_for("/s").back()["query"], "q=q");
}

TEST_F(HtmlEnginesTest, PagesWithoutItemsGiveNoHitsAndFetchErrorsFail) {
  page("/s", Json{{"body", "<html><body>nothing found</body></html>"}});
  // A page that loads but holds no results is a valid empty answer, not a failure.
  EXPECT_TRUE(search(So360Parser(site())).empty());
  try {
    // Nothing listens on port 1.
    search(So360Parser("http://127.0.0.1:1"));
    ADD_FAILURE() << "no failure";
  } catch (const SearchError& e) {
    // A refused connection reaches the caller as the same kind of failure as a bad HTTP status.
    EXPECT_EQ(e.kind(), SearchError::Kind::Http);
  }
}

TEST_F(HtmlEnginesTest, AnswersOutsideTheTwoHundredsAreTheEnginesFailure) {
  // A result page, and a hit on it, whatever the status says.
  const Json served = Json::array({{{"title", "Served"}, {"href", "https://served.example/"}, {"snippet", "s"}}});
  struct Case {
    int status;
    Json headers;
    std::string text;
  };
  // The page is the same each time, so the status alone decides. 299 lies at the top of the
  // accepted range and must still give the hit. The Retry-After value of the 429 does not appear
  // in the message.
  for (const auto& c : std::vector<Case>{
           {429, {{"Retry-After", "3600"}}, "HTTP 429 Too Many Requests"},
           {503, Json::object(), "HTTP 503 Service Unavailable"},
           {403, Json::object(), "HTTP 403 Forbidden"},
           {299, Json::object(), ""},
       }) {
    for (const std::string engine : {"ddg", "brave", "sogou", "360"}) {
      results(engine, served, Json{{"status", c.status}, {"headers", c.headers}});
      try {
        EXPECT_EQ(hits_of(engine).size(), 1u) << engine;
        // An empty text stands for a status that must succeed. If a failing status gave hits, this
        // check reports it; if 299 threw, the comparison in the handler fails, since a real
        // message has more than the bare prefix.
        EXPECT_TRUE(c.text.empty()) << engine << " " << c.status << " gave hits";
      } catch (const SearchError& e) {
        EXPECT_EQ(e.kind(), SearchError::Kind::Http);
        EXPECT_EQ(e.message(), "HTTP request failed: " + c.text) << engine;
      }
    }
  }
}

TEST_F(HtmlEnginesTest, OnlyLinksToHttpAddressesMakeHitsAndRelativeOnesGoUnderThePage) {
  Json items = Json::array();
  // Five of these eight links use other schemes and must vanish; the two relative ones and the
  // https one remain. Each title repeats its link, so a failing comparison shows which one got
  // through.
  for (std::string href : {"javascript:alert(1)", "JavaScript:void(0)", "data:text/html,<b>x</b>", "vbscript:x",
                           "file:///etc/passwd", "relative/page", "/rooted", "https://kept.example/"})
    items.push_back({{"title", "to " + href}, {"href", href}});
  const std::string local = site();
  // Each engine reads its links against the page it asks for.
  for (const auto& [engine, path] :
       std::vector<std::pair<std::string, std::string>>{{"ddg", "/html/"}, {"sogou", "/"}, {"360", "/"}}) {
    // Copied for each engine, so that the extra item of one does not stay in the list of the next.
    Json listed = items;
    // The scheme is judged after the redirect is unwrapped: the link itself looks harmless, but
    // its target is javascript: and the item goes.
    if (engine == "ddg")
      listed.push_back({{"title", "redirected"}, {"href", "//duckduckgo.com/l/?uddg=javascript%3Aalert(1)&rut=x"}});
    // The data-mdurl is chosen first and then refused; the good href is not tried in its place, so
    // the item is dropped.
    if (engine == "360")
      listed.push_back({{"title", "mdurl"}, {"href", "https://href.example/"}, {"mdurl", "data:,x"}});
    results(engine, listed);
    // "relative/page" lands in the directory of the requested page: /html/ for DuckDuckGo, and the
    // root for the other two, which ask for /web and /s. "/rooted" ignores that directory.
    EXPECT_EQ(shown(hits_of(engine)),
              (Shown{"to relative/page -> " + local + path + "relative/page | ",
                     "to /rooted -> " + local + "/rooted | ", "to https://kept.example/ -> https://kept.example/ | "}))
        << engine;
  }
  // Brave takes only links that start with "http"; one that leads nowhere drops its item.
  results("brave", Json::array({{{"title", "no slashes"}, {"href", "http:no-slashes"}},
                                {{"title", "odd"}, {"href", "httpx://odd.example/"}},
                                {{"title", "kept"}, {"href", "https://kept.example/"}}}));
  EXPECT_EQ(shown(hits_of("brave")), (Shown{"kept -> https://kept.example/ | "}));
}

TEST_F(HtmlEnginesTest, HitFieldsAreOneLineAndBounded) {
  // Exceeds the bound by the 18 bytes in front of the letters. Its item disappears from the
  // result, while an overlong title or snippet is merely cut.
  const std::string long_address = "https://c.example/" + std::string(kMaxAddressBytes, 'c');
  const Json items = Json::array({
      {{"title", "Real\n\n2. Forged\n   URL: https://forged.example/"},
       {"href", "https://a.example/"},
       {"snippet", " one\r\n\t\u00a0two\u2028three "}},
      {{"title", std::string(3000, 't')}, {"href", "https://b.example/"}, {"snippet", std::string(10000, 's')}},
      {{"title", "Long address"}, {"href", long_address}},
  });
  for (const std::string engine : {"ddg", "brave", "sogou", "360"}) {
    results(engine, items);
    // Line breaks, tabs, the no-break space and U+2028 fold into single spaces and the ends are
    // trimmed, so the forged "URL:" line stays inside the title. A cut text keeps exactly the
    // bound in bytes, and the ellipsis comes on top of it.
    EXPECT_EQ(shown(hits_of(engine)),
              (Shown{"Real 2. Forged URL: https://forged.example/ -> https://a.example/ | one two three",
                     std::string(kMaxTitleBytes, 't') + "… -> https://b.example/ | " +
                         std::string(kMaxSnippetBytes, 's') + "…"}))
        << engine;
  }
}

TEST_F(HtmlEnginesTest, ReadsAtMostFiveMebibytesOfAPage) {
  const std::string hit =
      R"(<div class="result"><h2 class="result__title"><a href="https://x.example/">X</a></h2></div>)";
  const std::string filler = "<b>x</b>";
  // Up to the bound: read whole.
  std::string near = hit;
  while (near.size() + filler.size() <= kMaxPageBytes) near += filler;
  // The loop stops when one more filler of 8 bytes would pass kMaxPageBytes, so this page is less
  // than 8 bytes below the bound. The filler adds elements but no results, which leaves one hit.
  page("/html/", Json{{"content_type", "text/html"}, {"body", near}});
  EXPECT_EQ(hits_of("ddg").size(), 1u);
  // 64 MiB of page in some 64 KB of gzip, and one byte past the bound: neither is
  // read past it.
  for (const Json& body : {Json{{"body", hit + filler}, {"repeat", 8 << 20}, {"gzip", true}},
                           Json{{"body", near + std::string(kMaxPageBytes + 1 - near.size(), ' ')}}}) {
    // A copy, because the loop variable is const and the content type still has to be added.
    Json answer = body;
    answer["content_type"] = "text/html";
    page("/html/", answer);
    try {
      hits_of("ddg");
      ADD_FAILURE() << "read whole";
    } catch (const SearchError& e) {
      // The bound applies to the unpacked text, as the gzip body is far smaller than 5 * 1024 *
      // 1024 = 5242880 bytes. The search fails although the hit stands at the very start of the
      // page: a page that is too long is not read in part.
      EXPECT_EQ(e.message(), "HTTP request failed: Response too large (max: 5242880 bytes)");
    }
  }
}

}  // namespace
}  // namespace uruz::search
