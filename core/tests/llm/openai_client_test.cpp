/*
 * Runs a client against a scripted local server and checks both directions: what the client makes
 * of a reply, and what the server recorded of the request. A test scripts its replies first, then
 * runs the call with block_on; for a stream it then drains the receiver into short text lines such
 * as "text:Hel" and compares those. A failure before the stream starts is thrown from the call
 * itself, while one inside a running stream shows as a logged error and a missing done event. Log
 * captures must therefore exist before the call they watch.
 */
#include <gtest/gtest.h>

#include "llm/openai.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_provider.hpp"
#include "support/stream_events.hpp"

namespace uruz {
namespace {

using testing::ScriptedProvider;

// The test framework builds a new fixture for each test, so the server's request list starts empty
// and a test can count requests from zero.
class OpenAiClientTest : public ::testing::Test {
 protected:
  // The client appends /chat/completions to this base URL, which gives the path the requests are
  // checked for. Retry settings other than the two delays keep their defaults, including the
  // number of attempts.
  OpenAiClient make_client() {
    OpenAiClient c = OpenAiClient("sk-test", "gpt-x").with_base_url(server.url("/v1"));
    c.retry_config.base_delay_ms = 1;  // keep the backoff short; its windows are tested on their own
    c.retry_config.max_delay_ms = 4;
    return c;
  }

  // Runs the call to its end within the caller's own expression, so temporaries passed to the
  // client as arguments still exist while the coroutine uses them. The result is long_text, which
  // puts the causes after the message.
  std::string error_of(asio::awaitable<LlmResponse> call) {
    try {
      runtime::block_on(std::move(call));
    } catch (const Error& e) {
      return e.long_text();
    }
    // A call that succeeds yields a text that equals no expected error, so the caller's comparison
    // fails and shows what happened.
    return "<no error>";
  }

  ScriptedProvider server;
};

TEST_F(OpenAiClientTest, CompleteMapsTheAnswer) {
  // The scripted usage gives no total. The 15 expected below is 10 + 5; the 4 cached tokens are
  // reported beside it and not added.
  server.script(Json{{"openai",
                      {{"id", "chatcmpl-7"},
                       {"model", "gpt-x-2024"},
                       {"text", "Reading it."},
                       {"reasoning", "plan"},
                       {"tool_calls", {{{"id", "call_1"}, {"name", "read"}, {"arguments", {{"path", "a.txt"}}}}}},
                       {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"cached_tokens", 4}}}}}});
  OpenAiClient client = make_client();
  std::vector<ToolDefinition> tools = {ToolDefinition{"read", "Reads", Json{{"type", "object"}}}};
  LlmResponse response = runtime::block_on(client.complete({Message::user("hi")}, "be brief", tools));

  // OrderedJson keeps fields in the order they were written, so this comparison fixes the field
  // order as well as the values.
  EXPECT_EQ(to_text(OrderedJson(response.message)),
            R"({"role":"assistant","content":[{"type":"text","text":"Reading it."},)"
            R"({"type":"tool_use","id":"call_1","name":"read","input":{"path":"a.txt"}}],"reasoning_content":"plan"})");
  EXPECT_EQ(
      to_text(OrderedJson(response.usage)),
      R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":4,"cache_write_tokens":null})");
  EXPECT_EQ(response.stop_reason, "tool_calls");
  ASSERT_TRUE(response.meta);
  EXPECT_EQ(response.meta->provider, "openai");
  // The request side keeps the model that was asked for and the response side the one the server
  // named. The two may differ, as they do here.
  EXPECT_EQ(response.meta->request_model, "gpt-x");
  EXPECT_EQ(response.meta->request_url, server.url("/v1/chat/completions"));
  EXPECT_EQ(response.meta->response_id, "chatcmpl-7");
  EXPECT_EQ(response.meta->response_model, "gpt-x-2024");
  EXPECT_EQ(response.meta->response_object, "chat.completion");
  // An answer that arrives whole has no first token to time, so only the duration is set.
  EXPECT_FALSE(response.meta->first_token_ms);
  EXPECT_TRUE(response.meta->duration_ms);

  Json requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(ScriptedProvider::header(requests[0], "authorization"), "Bearer sk-test");
  // The recorded body must equal the text of build_request byte for byte. That is what lets the
  // request tests check build_request without any server.
  EXPECT_EQ(requests[0]["body"], to_text(client.build_request({Message::user("hi")}, "be brief", tools)));
}

TEST_F(OpenAiClientTest, AnswerEdgeCases) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // the message and usage, or the error
  };
  // Empty argument text becomes an empty object, and missing usage becomes zero counts with null
  // cache fields. In the last case the column follows from the body with its keys sorted and
  // without spaces: 63 characters stand before the object given for "arguments".
  std::vector<Case> cases = {
      {"empty content with one tool call keeps only the tool use",
       R"({"json":{"choices":[{"message":{"content":"","tool_calls":[{"id":"t","function":{"name":"n","arguments":""}}]}}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]} {"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,"cache_read_tokens":null,"cache_write_tokens":null})"},
      {"no usage reads as zero counts", R"({"json":{"choices":[{"message":{"content":"hi"}}]}})",
       R"({"role":"assistant","content":[{"type":"text","text":"hi"}]} {"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cache_read_tokens":null,"cache_write_tokens":null})"},
      {"empty choices", R"({"json":{"choices":[],"usage":{}}})", "No choices"},
      {"malformed JSON", R"({"body":"{\"choices\": [tru"})", ""},
      {"arguments given as an object make the answer unreadable",
       R"({"json":{"choices":[{"message":{"tool_calls":[{"id":"t","function":{"name":"n","arguments":{}}}]}}]}})",
       "Failed to parse OpenAI response: invalid type: map, expected a string at line 1 column 63"},
  };
  OpenAiClient client = make_client();
  for (const auto& c : cases) {
    server.script(Json::parse(c.reply));
    // Success and failure share one expected text. A case that should fail but returns an answer
    // is still caught, because the joined message and usage never equal an error text, nor the
    // empty text of the malformed case.
    try {
      LlmResponse r = runtime::block_on(client.complete({Message::user("q")}, std::nullopt, {}));
      EXPECT_EQ(to_text(OrderedJson(r.message)) + " " + to_text(OrderedJson(r.usage)), c.want) << c.name;
    } catch (const Error& e) {
      // The reader's own wording of malformed text is its business: compare the frame.
      if (c.name == "malformed JSON") {
        // message() is the outermost frame alone, and the reader's wording sits in the single
        // cause below it. Comparing long_text here would tie the test to that wording.
        EXPECT_EQ(e.message(), "Failed to parse OpenAI response") << c.name;
        ASSERT_EQ(e.causes().size(), 1u);
      } else {
        EXPECT_EQ(e.long_text(), c.want) << c.name;
      }
    }
  }
}

TEST_F(OpenAiClientTest, FatalStatusIsNotRetried) {
  server.script(Json{{"status", 400}, {"body", "bad request body"}});
  OpenAiClient client = make_client();
  // The error names the full URL, the status with its reason phrase, and the body as the server
  // sent it.
  EXPECT_EQ(error_of(client.complete({Message::user("q")}, std::nullopt, {})),
            "OpenAI API error at " + server.url("/v1/chat/completions") + " (400 Bad Request): bad request body");
  // One recorded request proves that a 400 ends the call at the first attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OpenAiClientTest, RetryableStatusIsTriedFourTimes) {
  log::LogCapture capture;
  // The four bodies differ so that the error can show which reply it quotes: it must be the last,
  // "slow 4".
  server.script(Json::array({Json{{"status", 429}, {"body", "slow 1"}}, Json{{"status", 429}, {"body", "slow 2"}},
                             Json{{"status", 429}, {"body", "slow 3"}}, Json{{"status", 429}, {"body", "slow 4"}}}));
  OpenAiClient client = make_client();
  EXPECT_EQ(error_of(client.complete({Message::user("q")}, std::nullopt, {})),
            "LLM API request failed after 4 attempts. Last status: 429 Too Many Requests Body: slow 4");
  EXPECT_EQ(server.requests().size(), 4u);
  // A warning is logged for each retry to come, so four attempts leave three; the last failure is
  // reported by the error instead.
  EXPECT_EQ(capture.texts(log::Level::Warn).size(), 3u);
}

TEST_F(OpenAiClientTest, StreamingThroughTheServerInAnySplit) {
  // The multi-byte characters give the splits below something to cut through. The bare "input:"
  // among the expected lines is an event with empty argument text, ahead of the two scripted
  // pieces. The total of 10 is 7 + 3.
  const Json answer = {
      {"text", "Hello wörld, 你好"},
      {"text_pieces", {"Hello w", "örld, ", "你好"}},
      {"tool_calls",
       {{{"id", "call_9"}, {"name", "grep"}, {"arguments", {{"q", "ä"}}}, {"argument_pieces", {"{\"q\":", "\"ä\"}"}}}}},
      {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}};
  const std::vector<std::string> want = {
      "text:Hello w",
      "text:örld, ",
      "text:你好",
      "start:call_9/grep",
      "input:",
      "input:{\"q\":",
      "input:\"ä\"}",
      R"(done:{"role":"assistant","content":[{"type":"text","text":"Hello wörld, 你好"},{"type":"tool_use","id":"call_9","name":"grep","input":{"q":"ä"}}]})"
      R"( usage={"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"cache_read_tokens":null,"cache_write_tokens":null} stop=tool_calls)"};
  OpenAiClient client = make_client();
  // The same answer is sent one byte at a time, seven bytes at a time with pauses, and cut at
  // chosen places. The events must not depend on how the bytes arrive.
  for (Json split :
       {Json{{"chunk_size", 1}}, Json{{"chunk_size", 7}, {"delay_ms", 1}}, Json{{"split_at", {97, 98, 251}}}}) {
    Json reply = split;
    reply["openai"] = answer;
    server.script(reply);
    auto rx = runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}));
    EXPECT_EQ(testing::describe(testing::drain(std::move(rx))), want) << split.dump();
  }
  // The recorded body is text, so it is parsed again before its fields are read. Without
  // include_usage the service would send no token counts in a stream.
  Json body = Json::parse(server.requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
}

TEST_F(OpenAiClientTest, StreamingRetriesWithRetryAfterThenStreams) {
  log::LogCapture capture;
  // Retry-After is in seconds, so 0.05 means the 50ms in the warning below. That is above the 4 ms
  // maximum of this client's own backoff, which shows that the header is not cut down to that
  // maximum.
  server.script(Json::array({Json{{"status", 429}, {"body", "wait"}, {"headers", {{"Retry-After", "0.05"}}}},
                             Json{{"openai", {{"text", "ok"}}}, {"stream", true}}}));
  OpenAiClient client = make_client();
  auto rx = runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}));
  auto events = testing::describe(testing::drain(std::move(rx)));
  // Exactly two events, the text and the done: the refused attempt leaves nothing in the stream.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "text:ok");
  EXPECT_EQ(
      capture.texts(log::Level::Warn),
      (std::vector<std::string>{"LLM API request failed with 429 Too Many Requests (attempt 1/4), retrying in 50ms"}));
  EXPECT_TRUE(capture.contains(log::Level::Info, "LLM API request succeeded after 1 retries"));
}

// Both failures come before there is a receiver to read from, so they must be thrown by
// complete_streaming itself.
TEST_F(OpenAiClientTest, StreamingSetupErrors) {
  server.script(Json{{"status", 401}, {"body", "who are you"}});
  OpenAiClient client = make_client();
  try {
    runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}));
    // Reached only when nothing was thrown. Without this line a call that wrongly succeeds would
    // pass, since the checks sit in the catch block.
    ADD_FAILURE() << "streaming call succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "OpenAI API error at " + server.url("/v1/chat/completions") + " (401 Unauthorized): who are you");
  }
  // No server is expected on port 1 of the local machine, so the connection fails. Only message()
  // is compared, which leaves out the causes and with them the system's own wording.
  OpenAiClient nowhere = OpenAiClient("k", "m").with_base_url("http://127.0.0.1:1");
  try {
    runtime::block_on(nowhere.complete_streaming({Message::user("q")}, std::nullopt, {}));
    ADD_FAILURE() << "streaming call succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(
        e.message(),
        "Failed to send streaming request: Failed to send streaming request to http://127.0.0.1:1/v1/chat/completions");
  }
}

TEST_F(OpenAiClientTest, StreamCutOffEndsWithoutDone) {
  log::LogCapture capture;
  Json pieces = Json::array();
  for (int i = 0; i < 30; ++i) pieces.push_back("piece " + std::to_string(i) + " ");
  // The connection drops after a few pieces, long before "[DONE]".
  server.script(Json{{"openai", {{"text_pieces", pieces}}},
                     {"stream", true},
                     {"chunk_size", 40},
                     {"delay_ms", 5},
                     {"drop_after", 700}});
  OpenAiClient client = make_client();
  auto rx = runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}));
  // drain has to return although no done event comes, so the stream must also be closed when the
  // connection is lost.
  auto events = testing::describe(testing::drain(std::move(rx)));
  ASSERT_FALSE(events.empty());
  // rfind with position 0 tests for a prefix: it gives 0 when the text starts with it and npos
  // otherwise.
  EXPECT_EQ(events.back().rfind("done:", 0), std::string::npos) << events.back();
  auto errors = capture.texts(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Stream error: ", 0), 0u) << errors[0];
}

TEST_F(OpenAiClientTest, CloseDelimitedBodyIsWholeOnlyWithAnEndMark) {
  // A body with neither a length nor chunked framing ends when the server closes the
  // connection, as it would when the connection is lost.
  const Json hel = {{"data", {{"choices", {{{"delta", {{"content", "Hel"}}}}}}}}};
  // The finish reason comes with an empty delta and the usage with an empty choice list, so
  // neither adds text and each can be tried alone as an end mark.
  const Json stop = {{"data", {{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}}}};
  const Json usage = {
      {"data",
       {{"choices", Json::array()}, {"usage", {{"prompt_tokens", 2}, {"completion_tokens", 1}, {"total_tokens", 3}}}}}};
  struct Case {
    std::string name;
    Json reply;
    bool whole;  // Done comes; otherwise the stream ends after the text with a stream error
  };
  // The first and last cases send the same data without any end mark. Only the framing differs:
  // chunked framing has its own final chunk, so there the end of the body can be told from a lost
  // connection.
  const std::vector<Case> cases = {
      {"no end mark at the close: cut off", Json{{"sse", {hel}}, {"close_delimited", true}}, false},
      {"a finish reason marks the end", Json{{"sse", {hel, stop}}, {"close_delimited", true}}, true},
      {"usage marks the end", Json{{"sse", {hel, usage}}, {"close_delimited", true}}, true},
      {"[DONE] marks the end", Json{{"sse", {hel, Json{{"data", "[DONE]"}}}}, {"close_delimited", true}}, true},
      {"a chunked body that ends cleanly is whole", Json{{"sse", {hel}}}, true},
  };
  // Only the start of the done line is fixed here, because usage and stop reason differ from case
  // to case.
  const std::string hel_done = R"(done:{"role":"assistant","content":[{"type":"text","text":"Hel"}]})";
  OpenAiClient client = make_client();
  for (const auto& c : cases) {
    // Created anew in each round, so the error count below belongs to this case alone.
    log::LogCapture capture;
    server.script(c.reply);
    auto rx = runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}));
    auto events = testing::describe(testing::drain(std::move(rx)));
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.front(), "text:Hel") << c.name;
    // Comparing the two booleans checks both directions: done must come for a whole body and must
    // not come for one cut off.
    EXPECT_EQ(events.back().rfind(hel_done, 0) == 0, c.whole) << c.name << ": " << events.back();
    auto errors = capture.texts(log::Level::Error);
    ASSERT_EQ(errors.size(), c.whole ? 0u : 1u) << c.name;
    if (!c.whole) {
      EXPECT_EQ(errors[0].rfind("Stream error: ", 0), 0u) << errors[0];
    }
  }
}

TEST_F(OpenAiClientTest, ReaderStopsWhenTheReceiverIsGone) {
  server.script(
      Json{{"endless", {{"chunk", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}, {"delay_ms", 5}}}});
  // The client lives outside the inner block, so when the block ends only the receiver goes away
  // and the closed connection can be put down to that.
  OpenAiClient client = make_client();
  {
    auto rx = runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}));
    // Taking one event first proves that the stream was running before its receiver is dropped.
    auto first = runtime::block_on(rx.recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(testing::describe(*first), "text:x");
  }
  // The reader notices the missing receiver and the server the closed connection some time after
  // the block ends, so the test waits for the record to change instead of checking it at once.
  server.wait_for_requests([](const Json& r) { return r.size() == 1 && r[0]["client_gone"] == true; });
}

}  // namespace
}  // namespace uruz
