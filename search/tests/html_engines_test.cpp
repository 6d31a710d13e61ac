#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "search/engines/engine_for_shortcut.hpp"
#include "search/engines/html_parsers.hpp"
#include "search/fetcher_http/http_fetcher.hpp"
#include "search/html_engine/html_engine.hpp"
#include "search_server.hpp"

namespace uruz::search {
namespace {

using testing::SearchServerTest;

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
    ASSERT_NE(engine, nullptr) << c.shortcut;
    EXPECT_EQ(engine->name(), c.name);
  }
  for (std::string other : {"Brave", " ddg", "google", ""}) EXPECT_EQ(engine_for_shortcut(other), nullptr) << other;
}

TEST(HtmlParsers, RedirectLinksAndSchemeRelativeAddresses) {
  const DuckDuckGoParser ddg;
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F%3Fx%3D1%26y%3D2&rut=f00"),
            "https://a.example/?x=1&y=2");
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=//duckduckgo.com/l/?uddg=https%3A%2F%2Fb.example"),
            "https://b.example");
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=%E6%97%A5%zz+"), "日%zz+");
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=%FF%FE"), "//duckduckgo.com/l/?uddg=%FF%FE");
  EXPECT_EQ(ddg.unwrap_redirect("//duckduckgo.com/l/?uddg=&rut=1"), "");
  EXPECT_EQ(ddg.unwrap_redirect("https://plain.example/?uddg=x"), "https://plain.example/?uddg=x");
  EXPECT_EQ(ddg.unwrap_redirect("//other.example/l/?uddg=x"), "//other.example/l/?uddg=x");

  // A scheme-relative address keeps its own host; a path goes under the service.
  const SogouParser sogou;
  EXPECT_EQ(sogou.absolute("//m.example/x"), "https://m.example/x");
  EXPECT_EQ(sogou.absolute("/link?url=abc"), "https://www.sogou.com/link?url=abc");
  EXPECT_EQ(sogou.absolute("http://abs.example/"), "http://abs.example/");
}

// Result pages served by the local server, read through each engine.
class HtmlEnginesTest : public SearchServerTest {
 protected:
  static std::string site() { return server->url(""); }

  template <class P>
  static std::vector<SearchResult> search(P parser, std::string text = "q") {
    HtmlEngine<P> engine(std::make_shared<HttpFetcher>(), std::move(parser));
    return runtime::block_on(engine.search(std::make_shared<const SearchQuery>(std::move(text))));
  }
  // "title -> url | content" for each hit.
  static std::vector<std::string> shown(const std::vector<SearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) {
      EXPECT_TRUE(h.engines.empty() && h.positions.empty() && h.score == 0);
      out.push_back(h.title + " -> " + h.url + " | " + h.content);
    }
    return out;
  }
  using Shown = std::vector<std::string>;
};

TEST_F(HtmlEnginesTest, DuckDuckGoUnwrapsRedirectsAndDropsItemsWithoutAddress) {
  const std::string target = "https://t.example/p?a=1&b=2";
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
  EXPECT_EQ(shown(search(DuckDuckGoParser(site()), "rust & go")),
            (Shown{"Two params -> " + target + " | first", "Undecodable -> //duckduckgo.com/l/?uddg=%C3%28&rut=x | s",
                   "Direct -> https://direct.example/ | ", "Outer -> https://outer.example/ | ",
                   "Inner bold -> https://inner.example/ | "}));
  Json asked = requests_for("/html/");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["query"], "q=rust%20%26%20go");
  EXPECT_EQ(uruz::testing::ServerProcess::header(asked.back(), "user-agent"), kBrowserUserAgent);
}

TEST_F(HtmlEnginesTest, BraveKeepsItemsWithAnHttpLinkAndATitle) {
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
  EXPECT_EQ(shown(search(SogouParser(local))),
            (Shown{"Path -> " + local + "/link?url=abc | one", "Scheme relative -> http://m.example/x | ",
                   "Absolute -> https://abs.example/y | ", "Outer rb -> https://rb.example/ | info",
                   "Inner -> https://inner.example/ | inner text"}));
  EXPECT_EQ(requests_for("/web").back()["query"], "query=q");
}

TEST_F(HtmlEnginesTest, So360PrefersDataMdurl) {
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
  page("/s", Json{{"status", 503}, {"body", "<html><body>busy</body></html>"}});
  EXPECT_TRUE(search(So360Parser(site())).empty());
  try {
    // Nothing listens on port 1.
    search(So360Parser("http://127.0.0.1:1"));
    ADD_FAILURE() << "no failure";
  } catch (const SearchError& e) {
    EXPECT_EQ(e.kind(), SearchError::Kind::Http);
  }
}

}  // namespace
}  // namespace uruz::search
