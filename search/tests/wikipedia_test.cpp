/*
 * Checks the Wikipedia engine against a local scripted server, and then its address building and
 * two text helpers without one. A server test first scripts an answer with wiki or page, then
 * searches, and compares the hits or the thrown SearchError; some also read back what the server
 * recorded. The server is shared by the whole suite, while the fetcher and the engine are made
 * anew for each test, so each test scripts its own answers before it searches.
 */
#include "search/engines/wikipedia.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "search/engines/engine_text.hpp"
#include "search/fetcher_http/http_fetcher.hpp"
#include "search/hit_text.hpp"
#include "search/search.hpp"
#include "search_server.hpp"

namespace uruz::search {
namespace {

using testing::SearchServerTest;

class WikipediaTest : public SearchServerTest {
 protected:
  // The engine needs the server's port, which is known by now: gtest runs SetUpTestSuite, where
  // the server is started, before the first SetUp.
  void SetUp() override { engine_ = std::make_shared<Wikipedia>(fetcher_, site()); }

  // The service address under which "en." reaches the local server.
  static std::string site() { return "http://localhost:" + std::to_string(server->port()); }
  // What the engine should make of site() for articles: "en." goes in front of the host, and the
  // path after the port.
  static std::string article_base() { return "http://en.localhost:" + std::to_string(server->port()) + "/wiki/"; }

  // Calls the engine directly rather than through Search, so a failure arrives as an exception and
  // not as an entry in the errors of a result.
  std::vector<SearchResult> search(SearchQuery query) {
    return runtime::block_on(engine_->search(std::make_shared<const SearchQuery>(std::move(query))));
  }
  SearchError failure_of(SearchQuery query) {
    try {
      search(std::move(query));
    } catch (const SearchError& e) {
      return e;
    }
    ADD_FAILURE() << "the search did not fail";
    return SearchError::other("no failure");
  }

  // Declared before engine_, so it is destroyed after it.
  HttpFetcher fetcher_;
  std::shared_ptr<Wikipedia> engine_;
};

TEST_F(WikipediaTest, AsksTheSearchInterfaceWithTheQueryEncoded) {
  // This one scripted answer serves all the cases below; only the requests matter here.
  wiki(Json{{"hits", Json::array()}});
  struct Case {
    std::string text;
    uint32_t page;
    std::string want;
  };
  const std::string head = "action=query&list=search&srsearch=";
  // The offset is (page - 1) * 10: page 3 gives 20 and page 2 gives 10. Page 1 sends no offset,
  // and neither does page 0, where the unsigned subtraction would otherwise wrap round to a huge
  // number.
  for (const auto& c : std::vector<Case>{
           {"rust async", 1, head + "rust%20async&format=json&srlimit=10"},
           {"a&b", 3, head + "a%26b&format=json&srlimit=10&sroffset=20"},
           {"日本", 2, head + "%E6%97%A5%E6%9C%AC&format=json&srlimit=10&sroffset=10"},
           {"C++ -x_y.z~/?#=", 0, head + "C%2B%2B%20-x_y.z~%2F%3F%23%3D&format=json&srlimit=10"},
       }) {
    SearchQuery query(c.text);
    query.page = c.page;
    EXPECT_TRUE(search(query).empty());
    // The list also holds the requests of the cases before, so the last one is the one just made.
    Json requests = requests_for("/w/api.php");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["query"], c.want) << c.text;
    // The language label leads the service's domain.
    EXPECT_EQ(uruz::testing::ServerProcess::header(requests.back(), "host"),
              "en.localhost:" + std::to_string(server->port()));
  }
}

TEST_F(WikipediaTest, MakesArticleHitsWithSnippetsAsText) {
  wiki(Json{{"hits", Json::array({
                         Json{{"title", "Rust (programming language)"},
                              {"snippet", "<span class=\"searchmatch\">Rust</span> is a &quot;systems&quot; language"},
                              {"pageid", 1}},
                         Json{{"title", "Three Word Title"}, {"snippet", "plain"}, {"pageid", 2}},
                     })}});
  std::vector<SearchResult> hits = search(SearchQuery("rust"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].url, article_base() + "Rust_(programming_language)");
  EXPECT_EQ(hits[0].title, "Rust (programming language)");
  // The tags go but the entities stay as they came: &quot; is not decoded.
  EXPECT_EQ(hits[0].content, "Rust is a &quot;systems&quot; language");
  // The engine leaves positions, engines and score unset; they are filled in when Search merges
  // the answers.
  EXPECT_TRUE(hits[0].positions.empty());
  EXPECT_TRUE(hits[0].engines.empty());
  EXPECT_EQ(hits[0].score, 0);
  EXPECT_EQ(hits[1].url, article_base() + "Three_Word_Title");
}

TEST_F(WikipediaTest, HitsAreOneLineAndBounded) {
  // Longer than a shown title may be, yet short enough for the address to stay within its own
  // limit.
  const std::string wide(3000, 'T');
  wiki(Json{{"hits", Json::array({
                         Json{{"title", "Real\n\n2. Forged"}, {"snippet", "a\n\n2. <b>b</b>\t c"}, {"pageid", 1}},
                         Json{{"title", wide}, {"snippet", std::string(10000, 's')}, {"pageid", 2}},
                         Json{{"title", std::string(kMaxAddressBytes, 'L')}, {"snippet", "too long"}, {"pageid", 3}},
                     })}});
  std::vector<SearchResult> hits = search(SearchQuery("q"));
  // The third hit is dropped: its title alone is as long as an address may be, and the base in
  // front takes it over the limit.
  ASSERT_EQ(hits.size(), 2u);
  // Runs of white space become one space before the address is made, so the two line breaks give a
  // single underscore.
  EXPECT_EQ(hits[0].url, article_base() + "Real_2._Forged");
  EXPECT_EQ(hits[0].title, "Real 2. Forged");
  // Without its tags the snippet is "a\n\n2. b\t c"; each run of white space then becomes one
  // space. Line breaks from the server could otherwise pass for further entries in a list of hits.
  EXPECT_EQ(hits[0].content, "a 2. b c");
  // The address names the whole title; what is shown of it is cut.
  EXPECT_EQ(hits[1].url, article_base() + wide);
  // The ellipsis comes after the cut, so the shown text is three bytes longer than the limit in
  // UTF-8.
  EXPECT_EQ(hits[1].title, std::string(kMaxTitleBytes, 'T') + "…");
  EXPECT_EQ(hits[1].content, std::string(kMaxSnippetBytes, 's') + "…");
}

TEST_F(WikipediaTest, TitlesWithPercentQuestionMarkOrHashStillLinkToTheirArticle) {
  const std::string title = "Is 100% C#?";
  wiki(Json{{"hits", Json::array({Json{{"title", title}, {"snippet", "s"}, {"pageid", 7}}})}});
  std::vector<SearchResult> hits = search(SearchQuery("c sharp"));
  ASSERT_EQ(hits.size(), 1u);
  // Left as they are, "?" would begin a query, "#" a fragment, and "%" an escape, so the link
  // would miss the article.
  EXPECT_EQ(hits[0].url, article_base() + "Is_100%25_C%23%3F");
  EXPECT_EQ(hits[0].title, title);
  // The address reaches the article's own path, with no query or fragment split off.
  page("/wiki/Is_100%25_C%23%3F", Json{{"body", "the article"}});
  EXPECT_EQ(runtime::block_on(fetcher_.fetch(hits[0].url)), "the article");

  for (auto [in, want] : std::array<std::pair<std::string_view, std::string_view>, 3>{{
           {"A/B (disambiguation)", "A/B_(disambiguation)"},
           {"50%", "50%25"},
           {"What? #1", "What%3F_%231"},
       }}) {
    // A slash stays a slash, since it is part of the article's path; the parentheses are not
    // encoded either.
    EXPECT_EQ(engine_->article_url(in), article_base() + std::string(want)) << in;
  }
}

TEST_F(WikipediaTest, AnswersWithoutHitsOrInAnotherShape) {
  // No "query": no hits, and no error.
  wiki(Json{{"answer", {{"batchcomplete", ""}}}});
  EXPECT_TRUE(search(SearchQuery("nothing")).empty());

  // A failing answer is the engine's failure, whatever it holds.
  wiki(Json{{"status", 503}, {"hits", Json::array({Json{{"title", "T"}, {"snippet", "s"}, {"pageid", 1}}})}});
  EXPECT_EQ(failure_of(SearchQuery("t")).message(), "HTTP request failed: HTTP 503 Service Unavailable");
  wiki(Json{{"status", 429}, {"answer", {{"error", {{"code", "ratelimited"}}}}}});
  EXPECT_EQ(failure_of(SearchQuery("t")).message(), "HTTP request failed: HTTP 429 Too Many Requests");

  struct Case {
    Json answer;
    std::string detail;
  };
  // The first two answers lack a field the engine needs; the third has a text where pageid should
  // be a number. One bad entry fails the whole answer instead of being skipped.
  for (const auto& c : std::vector<Case>{
           {Json{{"query", {{"search", Json::array({Json{{"title", "T"}, {"pageid", 1}}})}}}},
            "missing field `snippet`"},
           {Json{{"query", {{"searchinfo", Json::object()}}}}, "missing field `search`"},
           {Json{{"query", {{"search", Json::array({Json{{"title", "T"}, {"snippet", "s"}, {"pageid", "7"}}})}}}},
            "invalid type"},
       }) {
    wiki(Json{{"answer", c.answer}});
    SearchError e = failure_of(SearchQuery("q"));
    // An answer of the wrong shape is reported with the same kind as a failed transfer, so the
    // detail is what tells the cases apart.
    EXPECT_EQ(e.kind(), SearchError::Kind::Http) << c.answer;
    EXPECT_TRUE(std::string(e.what()).starts_with("HTTP request failed: ")) << e.what();
    EXPECT_NE(e.detail().find(c.detail), std::string::npos) << e.what();
  }

  // Scripts a plain page on the path of the search interface, so the engine gets a body that is
  // not JSON at all.
  page("/w/api.php", Json{{"content_type", "text/html"}, {"body", "<html>busy</html>"}});
  EXPECT_EQ(failure_of(SearchQuery("q")).kind(), SearchError::Kind::Http);
}

TEST_F(WikipediaTest, TheSearchDeadlineCancelsItsTransfer) {
  wiki(Json{{"delay_ms", 60'000}, {"hits", Json::array()}});
  Search search;
  // Long enough for the request to reach the server on a loaded machine: the
  // transfer it cancels is one under way.
  search.timeout = std::chrono::seconds(3);
  search.add_engine(engine_);
  SearchResults out = runtime::block_on(search.search(SearchQuery("slow")));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].engine, "Wikipedia");
  EXPECT_EQ(out.errors[0].message, "timed out");
  // The server may notice the closed connection a little after the search has returned, so this
  // polls for up to ten seconds.
  EXPECT_TRUE(client_went("/w/api.php"));
}

TEST(WikipediaConfig, DefaultsAndServiceAddress) {
  HttpFetcher fetcher;
  Wikipedia engine = Wikipedia::with_http_fetcher(fetcher);
  const EngineConfig& config = engine.config();
  EXPECT_EQ(config.name, "Wikipedia");
  EXPECT_EQ(config.shortcut, "wiki");
  EXPECT_EQ(config.categories, std::vector<Category>{Category::General});
  EXPECT_EQ(config.weight, 1.2);
  EXPECT_EQ(config.timeout, 5u);
  EXPECT_TRUE(config.enabled);
  EXPECT_FALSE(config.paging);
  EXPECT_FALSE(config.safesearch);
  EXPECT_EQ(engine.language(), "en");
  EXPECT_EQ(engine.request_url(SearchQuery("x")),
            "https://en.wikipedia.org/w/api.php?action=query&list=search&srsearch=x&format=json&srlimit=10");
  EXPECT_EQ(engine.article_url("A b"), "https://en.wikipedia.org/wiki/A_b");
  // One trailing slash is dropped, the port is kept, and the language label goes in front of the
  // host.
  EXPECT_EQ(Wikipedia(fetcher, "https://wiki.example:8443/").article_url("x"), "https://en.wiki.example:8443/wiki/x");

  // Refused by the constructor, in turn: no scheme, a scheme other than HTTP, no host, a path, and
  // a user name before the host.
  for (std::string site :
       {"wikipedia.org", "ftp://wikipedia.org", "https://", "https://wikipedia.org/w", "https://user@wikipedia.org"}) {
    EXPECT_THROW(Wikipedia(fetcher, site), Error) << site;
  }
}

TEST(StripHtmlTags, KeepsOnlyTextOutsideTags) {
  struct Case {
    std::string_view in, want;
  };
  // A ">" outside a tag is dropped too, which leaves the two spaces around it in "x  y". A tag
  // that is not closed swallows the rest of the text.
  for (auto [in, want] : std::array<Case, 6>{{
           {"a <span class=\"searchmatch\">word</span> here", "a word here"},
           {"x > y", "x  y"},
           {"kept <never closed", "kept "},
           {"&quot;quoted&quot; &amp;", "&quot;quoted&quot; &amp;"},
           {"<b><i>nested</i></b>", "nested"},
           {"日本<br/>語", "日本語"},
       }}) {
    EXPECT_EQ(strip_html_tags(in), want) << in;
  }
}

TEST(EncodeQueryText, KeepsUnreservedBytesAndEncodesTheRestInUpperCase) {
  struct Case {
    std::string_view in, want;
  };
  // Works byte by byte, so "é" gives two escapes. A space becomes %20 and not "+", and "/" is
  // encoded here, although article_url keeps it.
  for (auto [in, want] : std::array<Case, 4>{{
           {"AZaz09-_.~", "AZaz09-_.~"},
           {"a b&c+d", "a%20b%26c%2Bd"},
           {"é", "%C3%A9"},
           {"%/?", "%25%2F%3F"},
       }}) {
    EXPECT_EQ(encode_query_text(in), want) << in;
  }
}

}  // namespace
}  // namespace uruz::search
