/*
 * Fetches pages from a local test server and checks the tool's answers: argument checks,
 * time-outs, failing statuses, the size bound, conversion by content type, decoding and redirects.
 * A test first tells the server what to answer on a path, then fetches that path, and in some
 * cases asks the server which requests it saw. One server process serves the whole suite, so
 * routes and recorded requests can outlast the test that caused them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/web_fetch.hpp"

namespace uruz {
namespace {

using testing::run_tool;
using testing::ServerProcess;

// 5 * 1024 * 1024 bytes, the largest body accepted.
constexpr size_t kLimit = 5'242'880;

class WebFetchToolTest : public ::testing::Test {
 protected:
  ToolOutput fetch(Json args) { return run_tool(tool_, std::move(args), ToolContext("/tmp")); }
  // Takes the other arguments in "more" and adds the URL, so a caller names just what differs from
  // the defaults.
  ToolOutput fetch_url(const std::string& url, Json more = Json::object()) {
    more["url"] = url;
    return fetch(std::move(more));
  }
  // Must come before the fetch of the same path. The answer describes the reply, and the command
  // and path are added to it here.
  void route(const std::string& path, Json answer) {
    answer["cmd"] = "route";
    answer["path"] = path;
    server->command(answer);
  }

  // Started once for the suite, not for each test. The pointer is static because this runs before
  // any fixture object exists.
  static void SetUpTestSuite() { server = new ServerProcess("web_server.py"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static ServerProcess* server;
  WebFetchTool tool_;
};

ServerProcess* WebFetchToolTest::server = nullptr;

TEST_F(WebFetchToolTest, SchemaAndDescription) {
  EXPECT_EQ(tool_.name(), "web_fetch");
  EXPECT_EQ(tool_.description(),
            "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. 5MB "
            "response size limit. Configurable timeout (max 120 seconds).");
  // Keys are written in ascending order.
  EXPECT_EQ(
      tool_.parameters().dump(),
      R"({"additionalProperties":false,"examples":[{"url":"https://example.com/docs"},{"format":"text","timeout":15,)"
      R"("url":"https://example.com/docs"}],"properties":{"format":{"description":"Optional. Output format. )"
      R"(Default: markdown.","enum":["markdown","text","html"],"type":"string"},"timeout":{"description":)"
      R"("Optional. Timeout in seconds. Default: 30. Maximum: 120.","type":"integer"},"url":{"description":)"
      R"("Required. The URL to fetch content from. Must start with http:// or https://. Always provide this )"
      R"(exact field name: 'url'.","type":"string"}},"required":["url"],"type":"object"})");
}

TEST_F(WebFetchToolTest, ArgumentsAreCheckedBeforeAnyRequest) {
  struct Case {
    Json args;
    std::string want;
  };
  for (const auto& [args, want] : std::vector<Case>{
           {Json::object(), "url parameter is required"},
           {Json{{"url", 42}}, "url parameter is required"},
           {Json{{"url", "HTTPS://example.com"}}, "URL must start with http:// or https://"},
           {Json{{"url", "ftp://example.com/file"}}, "URL must start with http:// or https://"},
       }) {
    ToolOutput out = fetch(args);
    EXPECT_FALSE(out.success) << args;
    EXPECT_EQ(out.content, want) << args;
  }
  // The bare prefix passes the check and fails as a fetch.
  ToolOutput bare = fetch(Json{{"url", "http://"}});
  // The rest of the message is left open, and only the part before it is compared.
  EXPECT_FALSE(bare.success);
  EXPECT_TRUE(bare.content.starts_with("Failed to fetch URL http://: ")) << bare.content;
}

TEST(WebFetchTimeout, WholeSecondsUpToTwoMinutesElseThirty) {
  struct Case {
    Json timeout;
    uint64_t want;
  };
  // Too large a number is lowered to 120, but a value of the wrong kind falls back to 30: 500
  // gives 120, while -5, 2.5 and the text "15" give 30. Zero is a valid value and is kept.
  for (const auto& [timeout, want] : std::vector<Case>{
           {Json(500), 120},
           {Json(120), 120},
           {Json(0), 0},
           {Json(15), 15},
           {Json(-5), 30},
           {Json(2.5), 30},
           {Json("15"), 30},
           {Json(nullptr), 30},
           {Json::array({15}), 30},
       }) {
    EXPECT_EQ(web_fetch_timeout(Json{{"timeout", timeout}}), want) << timeout;
  }
  EXPECT_EQ(web_fetch_timeout(Json::object()), 30u);
}

TEST_F(WebFetchToolTest, ASlowServerOrATimeOutOfZeroFails) {
  // The reply comes after 3 seconds, well past the longer of the two time-outs tried, which is 1
  // second.
  route("/slow", Json{{"body", "late"}, {"content_type", "text/plain"}, {"delay_ms", 3000}});
  const std::string url = server->url("/slow");
  // Requests of earlier tests may still be in the server's list, so the test compares with this
  // count and not with a fixed number.
  const size_t before = server->command(Json{{"cmd", "requests"}})["requests"].size();
  for (int timeout : {0, 1}) {
    ToolOutput out = fetch_url(url, Json{{"timeout", timeout}});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.content, "Failed to fetch URL " + url + ": operation timed out") << timeout;
  }
  // Only the call with a time-out above 0 reached the server.
  Json requests = server->command(Json{{"cmd", "requests"}})["requests"];
  EXPECT_EQ(requests.size(), before + 1);
}

TEST_F(WebFetchToolTest, FailingStatusesAnswerWithoutTheirBody) {
  // Announces a body of 100000000 bytes. The answer has to come from the status alone, with no
  // wait for that body.
  route("/gone", Json{{"status", 404}, {"content_type", "text/html"}, {"body", "<p>x</p>"}, {"announce", 100'000'000}});
  route("/odd", Json{{"status", 599}, {"reason", ""}, {"body", "odd"}});
  // Reading the endless body would end in the time-out instead.
  const std::string gone = server->url("/gone");
  // Twenty seconds leave ample time for the status to arrive, and bound the wait if the tool did
  // try to read the body.
  ToolOutput out = fetch_url(gone, Json{{"timeout", 20}});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, "HTTP 404 Not Found for URL: " + gone);
  const std::string odd = server->url("/odd");
  EXPECT_EQ(fetch_url(odd).content, "HTTP 599 <unknown status code> for URL: " + odd);
}

TEST_F(WebFetchToolTest, BodiesAboveFiveMebibytesAreRefused) {
  // The bound is inclusive: 5242880 bytes pass in full and one byte more is refused, with nothing
  // cut to fit.
  route("/exact", Json{{"size", kLimit}, {"content_type", "text/plain"}});
  route("/over", Json{{"size", kLimit + 1}, {"content_type", "text/plain"}});
  ToolOutput exact = fetch_url(server->url("/exact"));
  EXPECT_TRUE(exact.success);
  EXPECT_EQ(exact.content.size(), kLimit);
  ToolOutput over = fetch_url(server->url("/over"));
  EXPECT_FALSE(over.success);
  EXPECT_EQ(over.content, "Response too large: 5242881 bytes (max: 5242880 bytes)");
}

TEST_F(WebFetchToolTest, FormatsByContentType) {
  const std::string page =
      "<html><head><title>T</title></head><body><h1>Title</h1><p>Some <b>bold</b> "
      "text.</p></body></html>";
  const std::string json = R"({"a": "<b>not html</b>"})";
  route("/html", Json{{"body", page}, {"content_type", "text/html; charset=utf-8"}});
  route("/xhtml", Json{{"body", page}, {"content_type", "application/xhtml+xml"}});
  route("/bad-type", Json{{"body", page}, {"content_type", "text/html\u0080"}});
  route("/json", Json{{"body", json}, {"content_type", "application/json"}});
  struct Case {
    std::string path;
    std::string format;
    std::string want;
  };
  const std::string markdown = "# Title\n\nSome **bold** text.";
  // Conversion depends on the content type first: text/html is converted, even with a charset
  // after it, while XHTML, JSON and a type with a stray character come back as sent, whatever the
  // format. For HTML, an unknown format such as "xml" gives markdown, as a missing one does.
  for (const auto& [path, format, want] : std::vector<Case>{
           {"/html", "html", page},
           {"/html", "text", "Title\n\nSome bold text."},
           {"/html", "markdown", markdown},
           {"/html", "xml", markdown},
           {"/html", "", markdown},
           {"/xhtml", "markdown", page},
           {"/bad-type", "markdown", page},
           {"/json", "markdown", json},
           {"/json", "text", json},
           {"/json", "html", json},
       }) {
    // An empty format in the table means that the argument is left out, not that an empty text is
    // sent.
    Json args = format.empty() ? Json::object() : Json{{"format", format}};
    ToolOutput out = fetch_url(server->url(path), args);
    EXPECT_TRUE(out.success) << path << " " << format << ": " << out.content;
    EXPECT_EQ(out.content, want) << path << " " << format;
  }
}

TEST_F(WebFetchToolTest, ConvertedPagesAreHeldToTheBodyBound) {
  // 175 KB of items nested in definitions: each level indented every line below
  // it by two more columns, four hundred million characters in all; and a table
  // whose rows are padded to the width of its widest one.
  std::string lists = "<!DOCTYPE html><html><body><ul>";
  while (lists.size() < 175000) lists += "<li><dd>x";
  std::string table = "<table><tr>";
  for (int i = 0; i < 5000; ++i) table += "<td>c</td>";
  // Padding 40000 short rows to 5000 cells would make 200 million cells out of a page of about 690
  // KB, which is itself well below the body bound.
  for (int i = 0; i < 40000; ++i) table += "<tr><td>row</td>";
  route("/lists", Json{{"body", lists}, {"content_type", "text/html"}});
  route("/table", Json{{"body", table}, {"content_type", "text/html"}});
  for (const char* path : {"/lists", "/table"}) {
    for (const char* format : {"markdown", "text"}) {
      ToolOutput out = fetch_url(server->url(path), Json{{"format", format}});
      EXPECT_TRUE(out.success) << path << " " << format;
      // A page that grows too much still succeeds, with its text held near the bound. The 32 bytes
      // are the room allowed above it.
      EXPECT_LE(out.content.size(), kLimit + 32) << path << " " << format;
    }
  }
}

TEST_F(WebFetchToolTest, BodiesAreDecodedAndRepaired) {
  route("/gzip", Json{{"body", std::string(10000, 'z')}, {"gzip", true}, {"content_type", "text/plain"}});
  // "ok", a lone continuation byte, "!".
  route("/bad-utf8", Json{{"body_base64", "b2uAIQ=="}, {"content_type", "text/plain"}});
  // The caller gets the unpacked text, 10000 characters, not the gzip bytes.
  EXPECT_EQ(fetch_url(server->url("/gzip")).content, std::string(10000, 'z'));
  ToolOutput repaired = fetch_url(server->url("/bad-utf8"));
  EXPECT_TRUE(repaired.success);
  EXPECT_EQ(repaired.content, "ok\uFFFD!");
  // The user agent goes with the request.
  Json requests = server->command(Json{{"cmd", "requests"}})["requests"];
  // Needed before back(), which must not be called on an empty list.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(ServerProcess::header(requests.back(), "user-agent"), "rir-uruz/0.7");
}

TEST_F(WebFetchToolTest, RedirectsGoToOtherHostsTenTimesAtMost) {
  // Ten redirects are followed and the page behind them is returned; the eleventh is refused
  // below.
  ToolOutput ten = fetch_url(server->url("/hops/10"));
  EXPECT_TRUE(ten.success) << ten.content;
  EXPECT_EQ(ten.content, "arrived");
  // Each hop went to the other port.
  Json requests = server->command(Json{{"cmd", "requests"}})["requests"];
  // Stops the test when there are fewer than two requests, since size() - 2 would then wrap to a
  // huge index.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[requests.size() - 1]["port"], requests[requests.size() - 2]["port"]);

  const std::string eleven = server->url("/hops/11");
  ToolOutput too_many = fetch_url(eleven);
  EXPECT_FALSE(too_many.success);
  // The message names the URL that was asked for, not the hop where the fetch stopped.
  EXPECT_EQ(too_many.content, "Failed to fetch URL " + eleven + ": Too many redirects (more than 10)");

  // The rule for the first URL holds for redirect targets too. This message names both addresses,
  // the one asked for and the one refused.
  route("/to-ftp", Json{{"status", 302}, {"headers", {{"Location", "ftp://127.0.0.1/file"}}}});
  const std::string to_ftp = server->url("/to-ftp");
  ToolOutput ftp = fetch_url(to_ftp);
  EXPECT_FALSE(ftp.success);
  EXPECT_EQ(ftp.content,
            "Failed to fetch URL " + to_ftp + ": Redirect to a URL that is not http or https: ftp://127.0.0.1/file");
}

}  // namespace
}  // namespace uruz
