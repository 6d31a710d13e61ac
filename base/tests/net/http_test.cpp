/*
 * Runs the HTTP client and the transport beneath it against scripted servers, and checks both what
 * the caller receives and what the server recorded. A typical test sets up the answer first, runs
 * the request to its end with block_on, then reads the reply, the stream or the recorded requests.
 * The client tests share a server and a client through their fixture; transport tests that need a
 * server start their own process and set its routes by commands. Streams are mostly drained by one
 * helper, which turns pieces and a possible error into plain values to compare.
 */
#include "net/http.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "net/content_decoding.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/scripted_provider.hpp"
#include "support/server_process.hpp"

namespace uruz {
namespace {

using testing::ScriptedProvider;

// Keeps the pieces as they came, because some tests check that data arrived in several of them
// while others compare only the joined bytes. error stays empty when the stream simply ends.
struct Collected {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
  std::string joined() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

// Owns the stream, which goes away with the coroutine. An error item does not stop the loop: it
// reads on until next() gives nothing, so a failed stream has to end after its error or the test
// would hang. The pause, if there is one, comes after the 8th, 16th, 24th chunk and so on.
asio::awaitable<Collected> collect(ByteStream stream, std::chrono::milliseconds pause_every_chunk = {}) {
  Collected out;
  while (auto item = co_await stream.next()) {
    if (auto* bytes = std::get_if<std::string>(&*item)) {
      out.chunks.push_back(std::move(*bytes));
      if (pause_every_chunk.count() > 0 && out.chunks.size() % 8 == 0) co_await runtime::sleep(pause_every_chunk);
    } else {
      out.error = std::get<Error>(*item).message();
    }
  }
  co_return out;
}

// GoogleTest builds a new fixture for each test, so the counts of recorded requests below start
// from zero.
class HttpClientTest : public ::testing::Test {
 protected:
  ScriptedProvider server;
  std::shared_ptr<HttpClient> client = default_http_client();
};

TEST_F(HttpClientTest, PostReturnsAnErrorStatusWithItsBody) {
  server.script(Json{{"status", 404}, {"body", "no such model"}});
  // An error status is an answer, not a failure: post returns it and throws nothing.
  HttpResponse response = runtime::block_on(
      client->post(server.url("/v1/chat"), {{"Authorization", "Bearer k"}}, json_body(Json{{"b", 2}, {"a", "x"}})));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "no such model");

  Json requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/chat");
  // The object was written with b before a; the text sent has its keys sorted.
  EXPECT_EQ(requests[0]["body"], R"({"a":"x","b":2})");
  // The test passes no content type of its own, so this one was added along with the JSON body.
  EXPECT_EQ(ScriptedProvider::header(requests[0], "content-type"), "application/json");
  EXPECT_EQ(ScriptedProvider::header(requests[0], "authorization"), "Bearer k");
}

TEST_F(HttpClientTest, StreamingErrorStatusGivesTheBodyAndAnEmptyStream) {
  server.script(Json{{"status", 500}, {"body", "overloaded"}, {"headers", {{"Retry-After", " 7 "}}}});
  StreamingHttpResponse response =
      runtime::block_on(client->post_streaming(server.url("/s"), {}, json_body(Json::object())));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.error_body, "overloaded");
  // The value was scripted as " 7 "; the blanks around it are gone.
  EXPECT_EQ(response.retry_after, "7");
  // The text is already in error_body. The stream must still be readable, but end at once instead
  // of giving the same text a second time.
  Collected rest = runtime::block_on(collect(std::move(response.stream)));
  EXPECT_TRUE(rest.chunks.empty());
  EXPECT_FALSE(rest.error);
}

TEST_F(HttpClientTest, RetryAfterWithNonAsciiTextIsDropped) {
  server.script(Json{{"status", 429}, {"body", ""}, {"headers", {{"Retry-After", "5\u00e9"}}}});
  StreamingHttpResponse response =
      runtime::block_on(client->post_streaming(server.url("/s"), {}, json_body(Json::object())));
  EXPECT_EQ(response.status, 429);
  // "5" alone would be a usable value, but the header is dropped whole rather than cut down to its
  // digit.
  EXPECT_FALSE(response.retry_after);
}

TEST_F(HttpClientTest, ChunkedSuccessArrivesInPieces) {
  const std::string body = "first piece|second piece|third piece|fourth piece";
  // The splits fall right after each bar: 12 bytes, then 13 more, then 12 more. The delay keeps
  // the pieces apart on their way.
  server.script(Json{{"body", body}, {"split_at", {12, 25, 37}}, {"delay_ms", 150}});
  StreamingHttpResponse response =
      runtime::block_on(client->post_streaming(server.url("/s"), {}, json_body(Json::object())));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.error_body, "");
  Collected got = runtime::block_on(collect(std::move(response.stream)));
  EXPECT_EQ(got.joined(), body);
  // Not exactly four: TCP keeps no borders between writes, so neighbouring pieces may arrive as
  // one.
  EXPECT_GE(got.chunks.size(), 2u);
  EXPECT_FALSE(got.error);
}

TEST_F(HttpClientTest, DecodesCompressedBodies) {
  const std::string body = std::string(2000, 'z') + " compressed {\"k\": \"v\"} end";
  for (std::string encoding : {"gzip", "deflate", "br"}) {
    server.script(Json{{"body", body}, {"encoding", encoding}});
    HttpResponse whole = runtime::block_on(client->post(server.url("/c"), {}, json_body(Json::object())));
    EXPECT_EQ(whole.body, body) << encoding;

    // Chunks of 7 bytes cut the coded stream at arbitrary places, so the decoder has to carry its
    // state from one read to the next.
    server.script(Json{{"body", body}, {"encoding", encoding}, {"chunk_size", 7}});
    StreamingHttpResponse streamed =
        runtime::block_on(client->post_streaming(server.url("/c"), {}, json_body(Json::object())));
    EXPECT_EQ(runtime::block_on(collect(std::move(streamed.stream))).joined(), body) << encoding;
  }
}

TEST_F(HttpClientTest, IgnoresProxyVariables) {
  // A proxy that does not exist: any use of it would fail the request.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    setenv(name, "http://127.0.0.1:9", 1);
  server.script(Json{{"body", "direct"}});
  HttpResponse response = runtime::block_on(client->post(server.url("/p"), {}, json_body(Json::object())));
  // The environment belongs to the whole process, and later tests would inherit these.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "direct");
}

TEST_F(HttpClientTest, SendFailuresCarryTheUrlAsContext) {
  // Nothing listens on port 1 of 127.0.0.1.
  const std::string url = "http://127.0.0.1:1/x";
  try {
    runtime::block_on(client->post(url, {}, json_body(Json::object())));
    ADD_FAILURE() << "post succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to send request to " + url);
    // The message names the URL, and the reason beneath it is kept apart as a single cause, whose
    // wording is left open.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_FALSE(e.causes()[0].empty());
  }
  try {
    runtime::block_on(client->post_streaming(url, {}, json_body(Json::object())));
    ADD_FAILURE() << "post_streaming succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to send streaming request to " + url);
  }
}

TEST_F(HttpClientTest, DroppedConnectionEndsTheStreamWithAStreamError) {
  // The connection drops after 2500 of 4000 bytes, in the middle of the third chunk. By then the
  // status 200 has been handed out, so the failure can only be told through the stream.
  server.script(Json{{"body", std::string(4000, 'a')}, {"chunk_size", 1000}, {"delay_ms", 50}, {"drop_after", 2500}});
  StreamingHttpResponse response =
      runtime::block_on(client->post_streaming(server.url("/d"), {}, json_body(Json::object())));
  ASSERT_EQ(response.status, 200);
  Collected got = runtime::block_on(collect(std::move(response.stream)));
  // What arrived before the break is still delivered, ahead of the error.
  EXPECT_EQ(got.joined(), std::string(2500, 'a'));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->rfind("Stream error: ", 0), 0u) << *got.error;
}

TEST_F(HttpClientTest, SlowReaderGetsEveryByteInOrder) {
  // Far more than the channel and socket buffers hold, so the transfer must pause
  // and resume many times while the reader dawdles.
  std::string body;
  body.reserve(6 << 20);
  // Counting numbers instead of one repeated byte: a lost, doubled or swapped chunk would change
  // the text.
  for (int i = 0; body.size() < (6u << 20); ++i) body += std::to_string(i) + ",";
  server.script(Json{{"body", body}, {"chunk_size", 65536}});
  StreamingHttpResponse response =
      runtime::block_on(client->post_streaming(server.url("/big"), {}, json_body(Json::object())));
  Collected got = runtime::block_on(collect(std::move(response.stream), std::chrono::milliseconds(5)));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.joined().size(), body.size());
  // A failing EXPECT_EQ would print both strings of 6 MiB.
  EXPECT_TRUE(got.joined() == body);
}

TEST_F(HttpClientTest, DroppingTheStreamReleasesTheConnection) {
  server.script(Json{{"endless", {{"chunk", "data: tick\n\n"}, {"delay_ms", 20}}}});
  {
    // The response lives only in this inner scope. Its end destroys the stream while the server is
    // still sending, and nothing else tells the transfer to stop.
    StreamingHttpResponse response =
        runtime::block_on(client->post_streaming(server.url("/e"), {}, json_body(Json::object())));
    ASSERT_EQ(response.status, 200);
    // Taking one piece first proves that the transfer was running when it was dropped.
    auto first = runtime::block_on(response.stream.next());
    ASSERT_TRUE(first);
  }
  // The server notices a closed connection only some time later, so the test waits for the mark
  // instead of looking once.
  Json requests = server.wait_for_requests([](const Json& r) { return r.size() == 1 && r[0]["client_gone"] == true; });
  EXPECT_EQ(requests[0]["client_gone"], true);
}

TEST_F(HttpClientTest, CancelledRequestIsAbandoned) {
  // post collects the whole body, and this one has no end, so only the timeout can finish the
  // call.
  server.script(Json{{"endless", {{"chunk", "x"}, {"delay_ms", 20}}}});
  // Long enough for the request to reach the server on a loaded machine.
  auto result = runtime::block_on(
      runtime::timeout(std::chrono::seconds(3), client->post(server.url("/slow"), {}, json_body(Json::object()))));
  EXPECT_FALSE(result);
  server.wait_for_requests([](const Json& r) { return r.size() == 1 && r[0]["client_gone"] == true; });

  // The client still works afterwards.
  server.script(Json{{"body", "fine"}});
  EXPECT_EQ(runtime::block_on(client->post(server.url("/next"), {}, json_body(Json::object()))).body, "fine");
}

TEST_F(HttpClientTest, FollowsSameOriginRedirectsOnly) {
  // An array scripts one answer for each request, in order: the redirect first, then the page it
  // leads to.
  server.script(Json::array(
      {Json{{"status", 307}, {"headers", {{"Location", "/moved"}}}, {"body", ""}}, Json{{"body", "arrived"}}}));
  HttpResponse same =
      runtime::block_on(client->post(server.url("/start"), {{"x-api-key", "secret"}}, json_body(Json{{"q", 1}})));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "arrived");
  Json requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/moved");
  // A 307 keeps method and body, so the second request has to carry the JSON again, and within the
  // same origin the caller's key too.
  EXPECT_EQ(requests[1]["body"], R"({"q":1})");
  EXPECT_EQ(ScriptedProvider::header(requests[1], "x-api-key"), "secret");

  // Another host name is another origin, even on the same server: not followed.
  server.reset();
  const std::string elsewhere = "http://localhost:" + std::to_string(server.port()) + "/stolen";
  server.script(Json::array({Json{{"status", 302}, {"headers", {{"Location", elsewhere}}}, {"body", "see there"}},
                             Json{{"body", "must not be reached"}}}));
  HttpResponse cross = runtime::block_on(
      client->post(server.url("/start"), {{"Authorization", "Bearer secret"}}, json_body(Json::object())));
  // The redirect itself becomes the reply, with its own status and body, and the caller can decide
  // what to do with it.
  EXPECT_EQ(cross.status, 302);
  EXPECT_EQ(cross.body, "see there");
  // A single recorded request shows that the bearer token never went to the other host name.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTransportRedirects, AnyHttpUrlPolicyCrossesHostsTenTimesAndRefusesOtherSchemes) {
  testing::ServerProcess web("web_server.py");
  HttpTransport::Settings settings;
  settings.redirects = RedirectPolicy::AnyHttpUrl;
  HttpTransport transport(settings);
  // Returns the final reply, or lets the exception through when a redirect is refused, so it
  // serves both kinds of check below.
  auto get = [&](const std::string& path) {
    HttpRequest request;
    request.method = "GET";
    request.url = web.url(path);
    return runtime::block_on(transport.send(std::move(request)));
  };
  // Each hop goes to the other port, another origin.
  HttpReply ten = get("/hops/10");
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.body, "arrived");
  // Ten redirects make eleven requests: the first one and one more for each hop.
  EXPECT_EQ(web.command(Json{{"cmd", "requests"}})["requests"].size(), 11u);
  try {
    get("/hops/11");
    ADD_FAILURE() << "an eleventh redirect was followed";
  } catch (const HttpSendError& e) {
    // The limit is inclusive: /hops/10 still arrived, and one hop more is an HttpSendError instead
    // of the last redirect's reply.
    EXPECT_EQ(e.message(), "Too many redirects (more than 10)");
  }
  web.command(
      Json{{"cmd", "route"}, {"path", "/to-file"}, {"status", 301}, {"headers", {{"Location", "file:///etc/passwd"}}}});
  try {
    get("/to-file");
    ADD_FAILURE() << "a redirect to file: was followed";
  } catch (const HttpSendError& e) {
    EXPECT_EQ(e.message(), "Redirect to a URL that is not http or https: file:///etc/passwd");
  }
  // The default policy hands the cross-host redirect back.
  HttpTransport same_origin(HttpTransport::Settings{});
  // /hops/1 needs just one redirect, far below the limit, so the 302 that comes back is due to the
  // policy alone.
  HttpRequest request;
  request.method = "GET";
  request.url = web.url("/hops/1");
  HttpReply stays = runtime::block_on(same_origin.send(std::move(request)));
  EXPECT_EQ(stays.status, 302);
}

TEST(HttpTransportHeads, AFailingAnswerCanCompleteAtItsHead) {
  testing::ServerProcess web("web_server.py");
  // A body announced as 100 MB that never comes: waiting for it would never end.
  web.command(Json{{"cmd", "route"}, {"path", "/big-404"}, {"status", 404}, {"body", "x"}, {"announce", 100000000}});
  HttpTransport transport(HttpTransport::Settings{});
  HttpRequest request;
  request.method = "GET";
  request.url = web.url("/big-404");
  // With this off, a failing status completes the operation as soon as the headers are in, and
  // error_body stays empty.
  request.read_error_body = false;
  auto op = transport.send_streaming(std::move(request));
  // The timeout turns a wait for the missing bytes into an empty optional, so the test fails
  // instead of hanging.
  std::optional<HttpStreamReply> reply = runtime::block_on(runtime::timeout(std::chrono::seconds(20), std::move(op)));
  ASSERT_TRUE(reply) << "the answer waited for its body";
  EXPECT_EQ(reply->status, 404);
  // The announced length can still be read from the headers, although the body was not waited for.
  EXPECT_EQ(find_header(reply->headers, "content-length"), "100000000");
  EXPECT_EQ(reply->error_body, "");
}

TEST(HttpTransportBodies, ABodyPastItsBoundIsRefusedAndAnErrorBodyCut) {
  testing::ServerProcess web("web_server.py");
  web.command(Json{{"cmd", "route"}, {"path", "/big"}, {"size", 1000000}});
  web.command(Json{{"cmd", "route"}, {"path", "/big-500"}, {"status", 500}, {"size", 1000000}});
  web.command(Json{{"cmd", "route"}, {"path", "/fits"}, {"size", 1000}});
  HttpTransport transport(HttpTransport::Settings{});
  auto get = [&](const std::string& path) {
    HttpRequest request;
    request.method = "GET";
    request.url = web.url(path);
    request.max_body = 1000;
    return request;
  };
  // A body of exactly max_body bytes passes; only more than that is refused.
  EXPECT_EQ(runtime::block_on(transport.send(get("/fits"))).body, std::string(1000, 'a'));
  // For send the bound holds whatever the status: the 500 throws just as the 200 does, and its
  // status is not returned.
  for (const char* path : {"/big", "/big-500"}) {
    try {
      runtime::block_on(transport.send(get(path)));
      ADD_FAILURE() << path << ": the body was taken";
    } catch (const HttpBodyTooLarge& error) {
      EXPECT_STREQ(error.what(), "Body exceeds 1000 bytes") << path;
    }
  }
  // Streaming treats the same answer differently: the error body is cut to its first 1000 bytes
  // and the status still reaches the caller.
  HttpStreamReply failing = runtime::block_on(transport.send_streaming(get("/big-500")));
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(failing.error_body, std::string(1000, 'a'));
  // The transport goes on after the transfers it stopped.
  EXPECT_EQ(runtime::block_on(transport.send(get("/fits"))).status, 200);
}

HttpRequest get_request(const testing::ServerProcess& web, const std::string& path) {
  HttpRequest request;
  request.method = "GET";
  request.url = web.url(path);
  return request;
}

TEST(HttpTransportCodings, ABodyCutInsideItsCodedStreamFails) {
  testing::ServerProcess web("web_server.py");
  // A page of 12 KB that does not compress to nothing.
  std::string page;
  // Gives "0 7919 5831 3743 ...": each number is i * 7919 modulo 10007, so there is little
  // repetition and the compressed form stays long enough to be cut in its middle.
  for (int i = 0; page.size() < 12000; ++i) page += std::to_string(i * 7919 % 10007) + " ";
  struct Case {
    std::string coding;
    std::string framing;
    std::optional<int> keep;  // none: the whole body
  };
  const std::vector<Case> cases{
      {"gzip", "length", std::nullopt},
      {"gzip", "length", -2000},
      {"gzip", "chunked", -2000},
      {"deflate", "length", 200},
      {"deflate", "chunked", 200},
      {"br", "close", std::nullopt},
      {"br", "close", 300},
      {"br", "close", -4},
  };
  HttpTransport transport(HttpTransport::Settings{});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = "/coded/" + std::to_string(i);
    Json answer{{"cmd", "route"}, {"path", path}, {"body", page}, {"encoding", c.coding}, {"framing", c.framing}};
    if (c.keep) answer["keep"] = *c.keep;
    web.command(answer);
    const std::string what = c.coding + " " + c.framing + " " + (c.keep ? std::to_string(*c.keep) : "whole");
    const std::string cut = "Compressed body cut short: its " + c.coding + " stream ends early";

    std::optional<std::string> whole_error;
    // A cut body has to surface as an Error that is not an HttpSendError. Handlers are tried in
    // order, so the narrower type stands first to be told apart. A cut body returned without any
    // error would fail the comparison with the page.
    try {
      HttpReply reply = runtime::block_on(transport.send(get_request(web, path)));
      EXPECT_EQ(reply.body, page) << what;
    } catch (const HttpSendError& e) {
      ADD_FAILURE() << what << ": failed as a send: " << e.message();
    } catch (const Error& e) {
      whole_error = e.message();
    }
    // The same route is asked a second time, now as a stream, so that both ways of reading are
    // held to the same result.
    HttpStreamReply streamed = runtime::block_on(transport.send_streaming(get_request(web, path)));
    Collected got = runtime::block_on(collect(std::move(streamed.body)));
    if (!c.keep) {
      // GoogleTest evaluates the streamed message only when the check fails, so the optional is
      // dereferenced only when it holds a text.
      EXPECT_FALSE(whole_error) << what << ": " << *whole_error;
      EXPECT_FALSE(got.error) << what << ": " << *got.error;
      EXPECT_EQ(got.joined(), page) << what;
    } else {
      // The decoder's message is expected under each framing. send throws it as it is, while the
      // stream delivers it as an item with "Stream error: " in front.
      EXPECT_EQ(whole_error, cut) << what;
      EXPECT_EQ(got.error, "Stream error: " + cut) << what;
    }
  }
}

TEST(HttpTransportCodings, AHighRatioBodyComesOutAsItsReaderTakesIt) {
  testing::ServerProcess web("web_server.py");
  // A gigabyte behind brotli, and 256 MiB in gzip in gzip and in brotli in gzip:
  // each a few kilobytes that one read turns into far more than a paused transfer
  // may keep.
  web.command(Json{{"cmd", "route"}, {"path", "/br"}, {"size", 1 << 30}, {"encoding", "br"}});
  web.command(Json{{"cmd", "route"}, {"path", "/gzip-gzip"}, {"size", 256 << 20}, {"encoding", {"gzip", "gzip"}}});
  web.command(Json{{"cmd", "route"}, {"path", "/br-gzip"}, {"size", 256 << 20}, {"encoding", {"br", "gzip"}}});
  HttpTransport transport(HttpTransport::Settings{});
  constexpr size_t kTaken = 6 << 20;
  for (const char* path : {"/br", "/gzip-gzip", "/br-gzip"}) {
    HttpRequest bounded = get_request(web, path);
    // The bound counts decoded bytes. The coded body is a few kilobytes and would never come near
    // 6 MiB.
    bounded.max_body = kTaken;
    try {
      runtime::block_on(transport.send(std::move(bounded)));
      ADD_FAILURE() << path << ": the body was taken";
    } catch (const HttpBodyTooLarge& e) {
      EXPECT_EQ(e.message(), "Body exceeds " + std::to_string(kTaken) + " bytes") << path;
    }
    // A reader that takes its bound and goes, slowly enough to fill the stream.
    HttpStreamReply streamed = runtime::block_on(transport.send_streaming(get_request(web, path)));
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // This one captures nothing and takes the stream as a parameter, which the frame owns; leaving
    // the loop early therefore drops a transfer that is still unfinished.
    auto read = [](ByteStream body) -> asio::awaitable<Collected> {
      Collected out;
      size_t taken = 0;
      while (taken <= kTaken) {
        auto item = co_await body.next();
        if (!item) break;
        if (auto* error = std::get_if<Error>(&*item)) {
          out.error = error->message();
          break;
        }
        const std::string& bytes = std::get<std::string>(*item);
        taken += bytes.size();
        // The count is taken before the piece is added, so the reader sleeps at the very first
        // piece and then once every 64.
        if (out.chunks.size() % 64 == 0) co_await runtime::sleep(std::chrono::milliseconds(1));
        // One byte stands for each piece: the number of pieces stays known without the test
        // holding megabytes itself.
        out.chunks.push_back(bytes.substr(0, 1));
        EXPECT_LE(bytes.size(), ContentDecoding::kPiece);
      }
      co_return out;
    };
    Collected got = runtime::block_on(read(std::move(streamed.body)));
    EXPECT_FALSE(got.error) << path << ": " << *got.error;
    // More than kTaken bytes were taken and no piece may be larger than kPiece, so fewer pieces
    // than this would mean that the stream ended early.
    EXPECT_GE(got.chunks.size(), kTaken / ContentDecoding::kPiece) << path;
    EXPECT_EQ(got.chunks.front(), "a") << path;
  }
}

TEST(HttpTransportBodies, AFailingAnswersBodyIsReadToItsBoundOnly) {
  testing::ServerProcess web("web_server.py");
  web.command(Json{{"cmd", "route"}, {"path", "/big-503"}, {"status", 503}, {"size", 1000000}});
  web.command(Json{{"cmd", "route"}, {"path", "/small-503"}, {"status", 503}, {"size", 1000}});
  web.command(Json{{"cmd", "route"}, {"path", "/big-200"}, {"size", 1000000}});
  HttpTransport transport(HttpTransport::Settings{});
  auto get = [&](const std::string& path) {
    HttpRequest request = get_request(web, path);
    // Unlike max_body, which makes send throw, this bound shortens the body of a failing answer
    // and lets the reply through.
    request.max_error_body = 1000;
    return request;
  };
  HttpReply big = runtime::block_on(transport.send(get("/big-503")));
  EXPECT_EQ(big.status, 503);
  EXPECT_EQ(big.body, std::string(1000, 'a'));
  EXPECT_TRUE(big.body_cut);
  HttpReply small = runtime::block_on(transport.send(get("/small-503")));
  EXPECT_EQ(small.body, std::string(1000, 'a'));
  // This body is exactly as long as the bound. The flag tells that bytes were lost, not that the
  // bound was reached.
  EXPECT_FALSE(small.body_cut);
  // A success is read whole.
  HttpReply success = runtime::block_on(transport.send(get("/big-200")));
  // The request still carries max_error_body = 1000, which has no effect on a status of 200.
  EXPECT_EQ(success.body.size(), 1000000u);
  EXPECT_FALSE(success.body_cut);
  HttpStreamReply streamed = runtime::block_on(transport.send_streaming(get("/big-503")));
  EXPECT_EQ(streamed.error_body, std::string(1000, 'a'));
  EXPECT_TRUE(streamed.error_body_cut);
}

TEST_F(HttpClientTest, AModelEndpointsErrorBodyIsCutOnACharacter) {
  // "é" takes the last byte of the bound and the first beyond it.
  const std::string body = std::string(kMaxErrorBody - 1, 'e') + "\u00e9" + std::string(200000, 'f');
  for (int status : {503, 400}) {
    server.script(Json{{"status", status}, {"body", body}});
    HttpResponse whole = runtime::block_on(client->post(server.url("/c"), {}, json_body(Json::object())));
    EXPECT_EQ(whole.status, status);
    // The split character is dropped whole and "…" marks the cut. The mark takes three bytes and
    // is not counted in the bound: the result is kMaxErrorBody + 2 bytes long.
    EXPECT_EQ(whole.body, std::string(kMaxErrorBody - 1, 'e') + "…");
    server.script(Json{{"status", status}, {"body", body}});
    StreamingHttpResponse streamed =
        runtime::block_on(client->post_streaming(server.url("/c"), {}, json_body(Json::object())));
    EXPECT_EQ(streamed.error_body, std::string(kMaxErrorBody - 1, 'e') + "…");
  }
  // A body of exactly the bound is whole.
  server.script(Json{{"status", 503}, {"body", std::string(kMaxErrorBody, 'g')}});
  EXPECT_EQ(runtime::block_on(client->post(server.url("/c"), {}, json_body(Json::object()))).body,
            std::string(kMaxErrorBody, 'g'));
}

TEST_F(HttpClientTest, DefaultHeadersGoWithEveryRequest) {
  // The defaults belong to the client, not to a request: they must show up both when the call
  // passes no headers and when it adds its own.
  StandardHttpClient with_defaults(build_http_client(std::chrono::milliseconds(10000), HeaderList{{"X-Team", "uruz"}}));
  server.script(Json::array({Json{{"body", "1"}}, Json{{"body", "2"}}}));
  runtime::block_on(with_defaults.post(server.url("/a"), {}, json_body(Json::object())));
  runtime::block_on(with_defaults.post(server.url("/b"), {{"X-Other", "y"}}, json_body(Json::object())));
  Json requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(ScriptedProvider::header(r, "x-team"), "uruz");
  EXPECT_EQ(ScriptedProvider::header(requests[1], "x-other"), "y");
}

TEST(NormalizeBaseUrl, StripsTrailingSlashesAndVersion) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.x.com/v1/", "https://api.x.com"},
           {"https://api.x.com/api/v1", "https://api.x.com/api"},
           {"https://api.x.com/v1/v1", "https://api.x.com"},
           {"https://api.x.com/v10", "https://api.x.com/v10"},
           {"https://api.x.com//", "https://api.x.com"},
           {"https://api.x.com", "https://api.x.com"},
           {"https://api.x.com/v1//v1/", "https://api.x.com/v1"},
       }) {
    // Only a whole last segment "v1" counts as the version, so /v10 stays. Directly repeated ones
    // all go, as in /v1/v1, but in /v1//v1/ the doubled slash keeps the first one in place.
    EXPECT_EQ(normalize_base_url(c.in), c.want) << c.in;
  }
}

TEST(HttpTransportThread, IsNamedForTheLibrary) {
  HttpTransport transport = build_http_client(std::chrono::milliseconds(5000), HeaderList{{"User-Agent", "t"}});
  bool found = false;
  // The thread names itself as it starts; give it a moment.
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    // On Linux this directory has one entry for each thread of the process, and the comm file in
    // it holds the thread's name.
    DIR* dir = opendir("/proc/self/task");
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps at most 15 bytes of a thread name; these 13 fit whole. An entry whose comm
      // file cannot be opened, such as a thread that has just ended, leaves name empty and does
      // not match.
      if (name == "rir-uruz-http") found = true;
    }
    closedir(dir);
    // 200 rounds of 10 ms give the thread about two seconds before the test fails.
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace uruz
