/*
 * Runs HttpFetcher against the local server of SearchServerTest and checks the text or the
 * SearchError that comes back. A test first scripts the answer for a path with page(), then asks
 * for server->url(path), so the answer is in place before the request arrives. Requests go through
 * fetch(), which blocks until the coroutine ends, or through failure_of(), which turns a thrown
 * error into a value. The last test runs the coroutine under a timeout instead, to abandon it
 * midway.
 */
#include "search/fetcher_http/http_fetcher.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "search/search_error.hpp"
#include "search_server.hpp"

namespace uruz::search {
namespace {

using testing::SearchServerTest;

class HttpFetcherTest : public SearchServerTest {
 protected:
  std::string fetch(const std::string& url) { return runtime::block_on(fetcher_.fetch(url)); }
  // Catches SearchError alone, so an exception of another type leaves the function and fails the
  // test. When nothing is thrown, ADD_FAILURE records that without ending the test, and the caller
  // goes on with an error of its own to compare.
  SearchError failure_of(const std::string& url) {
    try {
      fetch(url);
    } catch (const SearchError& e) {
      return e;
    }
    ADD_FAILURE() << "fetching " << url << " did not fail";
    return SearchError::other("no failure");
  }

  HttpFetcher fetcher_;
};

TEST_F(HttpFetcherTest, SendsTheBrowserUserAgent) {
  page("/ua", Json{{"body", "ok"}});
  EXPECT_EQ(fetch(server->url("/ua")), "ok");
  Json requests = requests_for("/ua");
  // Must stop the test when it fails, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const std::string agent = uruz::testing::ServerProcess::header(requests[0], "user-agent");
  EXPECT_EQ(agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36");
  EXPECT_EQ(agent.size(), 117u);
}

TEST_F(HttpFetcherTest, DecodesTheBodyByTheDeclaredCharset) {
  struct Case {
    std::string content_type;  // empty: no Content-Type at all
    std::string body_hex;
    std::string want;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // Bodies are written in hex so that bytes which are not valid UTF-8 can be scripted. In
  // d6d0ff6f6b, d6d0 is 中, ff starts no GBK character and becomes one U+FFFD, and 6f6b is "ok"; in
  // d6d0d6 the last byte lacks its second half.
  const std::vector<Case> cases{
      {"text/html; charset=GBK", "d6d0cec4d2b3c3e6", "中文页面"},
      {"text/html;charset=\"gbk\"", "d6d0cec4", "中文"},
      {"text/html; Charset=ISO-8859-1", "e974e9", "été"},
      // Undecodable bytes become U+FFFD, and so does a sequence cut off at the end.
      {"text/plain; charset=GBK", "d6d0ff6f6b", "中" + replacement + "ok"},
      {"text/plain; charset=GBK", "d6d0d6", "中" + replacement},
      // No charset: UTF-8, ill-formed bytes replaced.
      {"text/html", "68c3a96c6c6f", "héllo"},
      {"", "61ff62", "a" + replacement + "b"},
      // A charset nobody knows reads as UTF-8 too.
      {"text/html; charset=x-no-such-charset", "c3a9", "é"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = "/charset/" + std::to_string(i);
    Json answer{{"body_hex", c.body_hex}};
    // The key is left out rather than set to an empty string, so that the case tests a missing
    // header.
    if (!c.content_type.empty()) answer["content_type"] = c.content_type;
    page(path, answer);
    EXPECT_EQ(fetch(server->url(path)), c.want) << c.content_type << " " << c.body_hex;
  }
}

TEST_F(HttpFetcherTest, AnAnswerOutsideTheTwoHundredsIsAFailureWithItsStatus) {
  struct Case {
    int status;
    std::string failure;  // empty: the body is the page
  };
  for (const auto& c : std::vector<Case>{
           {200, ""},
           {203, ""},
           {404, "HTTP 404 Not Found"},
           {429, "HTTP 429 Too Many Requests"},
           {500, "HTTP 500 Internal Server Error"},
           {599, "HTTP 599 <unknown status code>"},
       }) {
    const std::string path = "/status/" + std::to_string(c.status);
    // Failing statuses carry a readable HTML body too, so a fetcher that ignored the status would
    // return it as the page.
    page(path, Json{{"status", c.status}, {"content_type", "text/html"}, {"body", "<h1>A page</h1>"}});
    if (c.failure.empty()) {
      EXPECT_EQ(fetch(server->url(path)), "<h1>A page</h1>");
      continue;
    }
    SearchError e = failure_of(server->url(path));
    EXPECT_EQ(e.kind(), SearchError::Kind::Http);
    EXPECT_EQ(e.message(), "HTTP request failed: " + c.failure);
  }
}

TEST_F(HttpFetcherTest, FollowsRedirectsToAnotherHost) {
  page("/target", Json{{"body", "arrived"}});
  // Location is absolute and keeps the server's own port, so the second request still reaches this
  // server, under the name localhost.
  const std::string elsewhere = "http://localhost:" + std::to_string(server->port()) + "/target";
  page("/moved", Json{{"status", 302}, {"headers", {{"Location", elsewhere}}}});
  EXPECT_EQ(fetch(server->url("/moved")), "arrived");
}

TEST_F(HttpFetcherTest, UnusableAddressesAndFailedConnectionsAreHttpErrors) {
  // A bound socket that never listens: connecting to it is refused.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, which getsockname reads back. The
  // socket stays open until the end of the test, so that the port is not handed to a listener
  // meanwhile.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  // Covers text without a scheme, a missing host, schemes other than HTTP, and a well-formed
  // address that refuses the connection.
  for (const std::string& url : {std::string("not a url"), std::string("http://"), std::string("127.0.0.1/page"),
                                 std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x"), refused}) {
    SearchError e = failure_of(url);
    EXPECT_EQ(e.kind(), SearchError::Kind::Http) << url;
    EXPECT_EQ(std::string(e.what()), "HTTP request failed: " + e.detail()) << url;
    EXPECT_FALSE(e.detail().empty()) << url;
  }
  EXPECT_NE(failure_of(refused).detail().find("127.0.0.1"), std::string::npos);
  ::close(held);
}

TEST_F(HttpFetcherTest, AnAbandonedFetchClosesItsConnection) {
  // The answer is held back for 60 s, far beyond the 3 s limit below, so the timeout ends first
  // and got is empty.
  page("/slow", Json{{"delay_ms", 60'000}, {"body", "late"}});
  auto op = fetcher_.fetch(server->url("/slow"));
  // Long enough for the request to reach the server on a loaded machine.
  auto got = runtime::block_on(runtime::timeout(std::chrono::seconds(3), std::move(op)));
  EXPECT_FALSE(got);
  EXPECT_TRUE(client_went("/slow"));
  // The client goes on serving fetches afterwards.
  page("/after", Json{{"body", "fine"}});
  EXPECT_EQ(fetch(server->url("/after")), "fine");
}

}  // namespace
}  // namespace uruz::search
