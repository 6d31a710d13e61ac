/*
 * Checks the Anthropic client from request to answer: the exact JSON body and headers it sends,
 * the way it reads complete and streamed replies, and its errors and retries. Request tests hold
 * build_request, which returns a JSON value, to golden texts and compare it with request_text,
 * which writes the same body as text. Client tests talk to a scripted server: a script is set
 * first, then the call runs, then the recorded requests can be read. The stream parser is also fed
 * by hand, with its events gathered in a vector that ends with Done once the message is complete.
 */
#include "llm/anthropic.hpp"

#include <gtest/gtest.h>

#include "llm/anthropic_stream.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_provider.hpp"
#include "support/stream_events.hpp"

namespace uruz {
namespace {

using testing::ScriptedProvider;

TEST(AnthropicRequest, GoldenBodies) {
  AnthropicClient client("key", "claude-x");
  const ToolDefinition read{"read", "Reads", Json{{"type", "object"}}};
  const ToolDefinition ls{"ls", "Lists", Json{{"type", "object"}}};
  struct Case {
    std::string name;
    std::optional<std::string> system;
    std::vector<ToolDefinition> tools;
    std::string want;
  };
  // Body keys come sorted, so the text is stable. No system prompt leaves the key out, while an
  // empty one still sends a block with a cache mark. A mark covers the prompt up to and including
  // its block, so the one on the last tool covers the whole tool list.
  std::vector<Case> cases = {
      {"no tools, no system",
       std::nullopt,
       {},
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x"})"},
      {"empty system prompt",
       "",
       {},
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x",)"
       R"("system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}]})"},
      {"cache_control on the last tool only",
       std::nullopt,
       {read, ls},
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x",)"
       R"("tools":[{"description":"Reads","input_schema":{"type":"object"},"name":"read"},)"
       R"({"cache_control":{"type":"ephemeral"},"description":"Lists","input_schema":{"type":"object"},"name":"ls"}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_text(client.build_request({Message::user("hi")}, c.system, c.tools)), c.want) << c.name;

  // A float widened to double keeps its rounding: 0.3f is written as 0.30000001192092896, not 0.3.
  client.temperature = 0.3f;
  EXPECT_EQ(to_text(client.build_request({}, std::nullopt, {})),
            R"({"max_tokens":8192,"messages":[],"model":"claude-x","temperature":0.30000001192092896})");
  // The thinking budget is added to the answer's limit: 8192 + 10000 = 18192. The client still
  // holds 0.3f, but the body says 1.0: with thinking on, the set temperature is not used.
  client.thinking_budget = 10000;
  EXPECT_EQ(
      to_text(client.build_request({}, std::nullopt, {})),
      R"({"max_tokens":18192,"messages":[],"model":"claude-x","temperature":1.0,"thinking":{"budget_tokens":10000,"type":"enabled"}})");
}

// Two writers produce the same body, so a rule changed in one must change in the other.
TEST(AnthropicRequest, TextWrittenMessageByMessageEqualsTheWholeValue) {
  AnthropicClient client("key", "claude-x");
  client.thinking_budget = 100;
  const std::vector<ToolDefinition> tools = {ToolDefinition{"read", "Reads", Json{{"type", "object"}}}};
  Message answer;
  answer.role = "assistant";
  answer.thinking_blocks = std::vector<Json>{Json{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s1"}}};
  answer.content.push_back(ContentBlock{ContentBlock::ToolUse{"t1", "read", Json{{"path", "a\"b"}}}});
  // These texts are where two writers could part: \xC3 before a space is not valid UTF-8, the path
  // above holds a quote to escape, and the result is 70000 bytes long.
  const std::vector<Message> messages = {Message::user("hi \xC3 there"), answer,
                                         Message::tool_result("t1", std::string(70000, 'y'), true)};
  for (bool stream : {false, true}) {
    Json whole = client.build_request(messages, "sys", tools);
    // The bodies of build_request hold no such key. Json sorts it between model and system, so
    // request_text must write it there too.
    if (stream) whole["stream"] = true;
    EXPECT_EQ(std::string_view(*client.request_text(messages, "sys", tools, stream)), to_text(whole)) << stream;
  }
}

TEST(AnthropicRequest, MessagesInTheProviderForm) {
  AnthropicClient client("key", "m");
  Message answer;
  answer.role = "assistant";
  answer.reasoning_content = "never sent";
  answer.thinking_blocks = std::vector<Json>{Json{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s1"}}};
  answer.content.push_back(ContentBlock{ContentBlock::ToolUse{"t1", "read", Json{{"path", "a"}}}});
  Message result = Message::tool_result("t1", "text", false);
  // Without a value the is_error key is left out of the body; a plain false would be written as
  // "is_error":false.
  std::get<ContentBlock::ToolResult>(result.content[0].value).is_error.reset();
  // The thinking block lives in its own field of the message, yet goes out first in content,
  // before the tool call. The reasoning_content must not appear at all.
  EXPECT_EQ(to_text(client.build_request({answer, result}, std::nullopt, {})["messages"]),
            R"([{"content":[{"signature":"s1","thinking":"hmm","type":"thinking"},)"
            R"({"id":"t1","input":{"path":"a"},"name":"read","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"text","tool_use_id":"t1","type":"tool_result"}],"role":"user"}])");
}

TEST(AnthropicRequest, TextsWithoutACharacterBesideOtherBlocksAreLeftOut) {
  AnthropicClient client("key", "m");
  const ContentBlock image{ContentBlock::Image{ImageSource{"base64", "image/png", "iVBO"}}};
  auto text = [](std::string t) { return ContentBlock{ContentBlock::Text{std::move(t)}}; };
  auto message = [](std::string role, std::vector<ContentBlock> blocks) {
    return Message{std::move(role), std::move(blocks), std::nullopt, std::nullopt};
  };
  Message use = message(
      "assistant", {text(""), text(" \n\t\u3000"), ContentBlock{ContentBlock::ToolUse{"t1", "read", Json::object()}}});
  // The attachment holds raw bytes, which are encoded on the way: "png" becomes "cG5n".
  Message result = Message::tool_result_with_images("t1", "", {Attachment{"png", "image/png"}}, false);
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string want;
  };
  // A blank text beside other blocks goes, also inside a tool result, and a message left with no
  // block goes as a whole. One visible character keeps a text unchanged, as with " a " and "\n.".
  const std::vector<Case> cases = {
      {"an empty prompt sent with a picture",
       {message("user", {image, text("")})},
       R"([{"content":[{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"}],)"
       R"("role":"user"}])"},
      {"texts of white space before a call, and a result of an empty text and an image",
       {use, result},
       R"([{"content":[{"id":"t1","input":{},"name":"read","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":[{"source":{"data":"cG5n","media_type":"image/png","type":"base64"},)"
       R"("type":"image"}],"is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"}])"},
      {"an answer of white space alone is left out",
       {Message::user("hi"), message("assistant", {text("  ")})},
       R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}])"},
      {"texts that hold a character stay, white space and all",
       {message("user", {text(" a "), image}), message("assistant", {text("\n.")})},
       R"([{"content":[{"text":" a ","type":"text"},)"
       R"({"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
       R"({"content":[{"text":"\n.","type":"text"}],"role":"assistant"}])"},
      // Nothing is left to send in its place: the prompt goes as the caller made it.
      {"an empty prompt alone", {Message::user("")}, R"([{"content":[{"text":"","type":"text"}],"role":"user"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(client.build_request(c.messages, std::nullopt, {})["messages"]), c.want) << c.name;
    EXPECT_EQ(std::string_view(*client.request_text(c.messages, std::nullopt, {}, false)),
              to_text(client.build_request(c.messages, std::nullopt, {})))
        << c.name;
  }
}

// Dots and colons in an id become underscores, so "functions.read:0" goes out as
// "functions_read_0", while "toolu_01Bk" already fits and stays. The call and its result must
// change alike, since the provider pairs them by id.
TEST(AnthropicRequest, CallIdsGoInTheProviderForm) {
  AnthropicClient client("key", "m");
  Message answer;
  answer.role = "assistant";
  answer.content.push_back(ContentBlock{ContentBlock::ToolUse{"functions.read:0", "read", Json::object()}});
  answer.content.push_back(ContentBlock{ContentBlock::ToolUse{"toolu_01Bk", "ls", Json::object()}});
  Message results = Message::tool_result("functions.read:0", "one", false);
  // tool_result() makes a whole message, so its block is taken out to put both results into one
  // user message after the answer with both calls.
  results.content.push_back(Message::tool_result("toolu_01Bk", "two", false).content[0]);
  const std::vector<Message> messages = {Message::user("go"), answer, results};
  Json body = client.build_request(messages, std::nullopt, {});
  EXPECT_EQ(to_text(body["messages"][1]["content"]),
            R"([{"id":"functions_read_0","input":{},"name":"read","type":"tool_use"},)"
            R"({"id":"toolu_01Bk","input":{},"name":"ls","type":"tool_use"}])");
  EXPECT_EQ(body["messages"][2]["content"][0]["tool_use_id"], "functions_read_0");
  EXPECT_EQ(body["messages"][2]["content"][1]["tool_use_id"], "toolu_01Bk");
  EXPECT_EQ(std::string_view(*client.request_text(messages, std::nullopt, {}, false)), to_text(body));
  // The conversation keeps the ids it was made with.
  EXPECT_EQ(std::get<ContentBlock::ToolUse>(messages[1].content[0].value).id, "functions.read:0");
}

TEST(AnthropicRequest, HeadersAndInitialInput) {
  AnthropicClient client("sk-ant", "m");
  EXPECT_EQ(client.headers(), (HeaderList{{"x-api-key", "sk-ant"},
                                          {"anthropic-version", "2023-06-01"},
                                          {"anthropic-beta", "prompt-caching-2024-07-31"}}));
  EXPECT_EQ(client.url(), "https://api.anthropic.com/v1/messages");
  // Null and {} count as no input yet and give no text; the other values, even an empty array,
  // come back as JSON with sorted keys.
  EXPECT_EQ(AnthropicClient::initial_tool_input_json(nullptr), std::nullopt);
  EXPECT_EQ(AnthropicClient::initial_tool_input_json(Json::object()), std::nullopt);
  EXPECT_EQ(AnthropicClient::initial_tool_input_json(Json::array()), "[]");
  EXPECT_EQ(AnthropicClient::initial_tool_input_json(Json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server.
class AnthropicClientTest : public ::testing::Test {
 protected:
  AnthropicClient make_client() {
    AnthropicClient c = AnthropicClient("sk-ant", "claude-x").with_base_url(server.url());
    // Short delays keep the four attempts of the retry test down to milliseconds.
    c.retry_config.base_delay_ms = 1;
    c.retry_config.max_delay_ms = 4;
    return c;
  }
  ScriptedProvider server;
};

// One answer serves both modes: the whole values for a complete reply and the pieces for a stream.
// The pieces of a block must join to its value, as "step " and "by step" do, so that both modes
// give the same message.
const Json kThinkingAnswer = Json::parse(R"({"anthropic":{"id":"msg_1","content":[
  {"type":"thinking","thinking":"step by step","signature":"sig-9","pieces":["step ","by step"]},
  {"type":"text","text":"Reading.","pieces":["Read","ing."]},
  {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt"},"pieces":["{\"path\"",":\"a.txt\"}"]}],
  "usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3,"cache_creation_input_tokens":2}}})");

TEST_F(AnthropicClientTest, CompleteKeepsThinkingAndCountsCreatedAsSuccess) {
  Json reply = kThinkingAnswer;
  reply["status"] = 201;
  // A block of a kind the client does not keep: it is missing from the wanted message, and the
  // rest of the reply is still read.
  reply["anthropic"]["content"].push_back(Json{{"type", "server_tool_use"}, {"id", "x"}});
  server.script(reply);
  AnthropicClient client = make_client();
  LlmResponse r = runtime::block_on(client.complete({Message::user("hi")}, "sys", {}));
  // The thinking block leaves content and lands in thinking_blocks. It is stored as a Json value,
  // hence its sorted keys, while the message's own fields keep a fixed order.
  EXPECT_EQ(
      to_text(OrderedJson(r.message)),
      R"({"role":"assistant","content":[{"type":"text","text":"Reading."},{"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt"}}],)"
      R"("thinking_blocks":[{"signature":"sig-9","thinking":"step by step","type":"thinking"}]})");
  // The total is 10 + 5 = 15; the 3 tokens read from the cache and the 2 written are reported
  // beside it, not added.
  EXPECT_EQ(
      to_text(OrderedJson(r.usage)),
      R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":3,"cache_write_tokens":2})");
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(r.meta->response_id, "msg_1");
  EXPECT_EQ(r.meta->response_object, "message");
  EXPECT_EQ(r.meta->request_url, server.url("/v1/messages"));
  Json request = server.requests()[0];
  EXPECT_EQ(request["path"], "/v1/messages");
  EXPECT_EQ(ScriptedProvider::header(request, "x-api-key"), "sk-ant");
  EXPECT_EQ(ScriptedProvider::header(request, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(ScriptedProvider::header(request, "anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_EQ(ScriptedProvider::header(request, "authorization"), "");
}

TEST_F(AnthropicClientTest, StatusHandling) {
  AnthropicClient client = make_client();
  server.script(Json{{"status", 504}, {"body", "gateway"}});
  try {
    runtime::block_on(client.complete({Message::user("q")}, std::nullopt, {}));
    ADD_FAILURE() << "504 succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Anthropic API error at " + server.url("/v1/messages") + " (504 Gateway Timeout): gateway");
  }
  // A 504 is reported at once, not retried, so the server saw a single request.
  EXPECT_EQ(server.requests().size(), 1u);

  // Clears the recorded requests too, so that the count below is 4 and not 5.
  server.reset();
  Json busy = Json::array();
  // The bodies are numbered so that the error shows which attempt it quotes: the last, "overloaded
  // 4".
  for (int i = 1; i <= 4; ++i) busy.push_back(Json{{"status", 529}, {"body", "overloaded " + std::to_string(i)}});
  server.script(busy);
  try {
    runtime::block_on(client.complete({Message::user("q")}, std::nullopt, {}));
    ADD_FAILURE() << "529 succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "LLM API request failed after 4 attempts. Last status: 529 <unknown status code> Body: overloaded 4");
  }
  EXPECT_EQ(server.requests().size(), 4u);

  server.reset();
  // The body is valid JSON with content and usage in place; the null stop_reason alone makes it an
  // answer that cannot be read.
  server.script(Json{{"json",
                      {{"content", Json::array()},
                       {"stop_reason", nullptr},
                       {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}});
  try {
    runtime::block_on(client.complete({Message::user("q")}, std::nullopt, {}));
    ADD_FAILURE() << "null stop_reason read";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to parse Anthropic response");
  }
}

TEST_F(AnthropicClientTest, StreamsTextThenToolUseAndReplaysThinking) {
  AnthropicClient client = make_client();
  Json reply = kThinkingAnswer;
  // Small chunks cut lines and events apart, so the client has to put them together again.
  reply["chunk_size"] = 5;
  server.script(reply);
  auto rx = runtime::block_on(client.complete_streaming({Message::user("hi")}, std::nullopt, {}));
  auto events = testing::drain(std::move(rx));
  // Thinking makes no event of its own and shows up only in Done, whose message holds the joined
  // text, input and thinking.
  EXPECT_EQ(
      testing::describe(events),
      (std::vector<std::string>{
          "text:Read", "text:ing.", "start:toolu_1/read", "input:{\"path\"", "input::\"a.txt\"}",
          // The description of the answer, in three pieces.
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
          R"(done:{"role":"assistant","content":[{"type":"text","text":"Reading."},{"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt"}}],)"
          R"("thinking_blocks":[{"signature":"sig-9","thinking":"step by step","type":"thinking"}]})"
          R"( usage={"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":null,"cache_write_tokens":null} stop=tool_use)"}));
  EXPECT_EQ(Json::parse(server.requests()[0]["body"].get<std::string>())["stream"], true);

  // The next turn sends the thinking block back, first in the assistant message.
  const LlmResponse& first = std::get<StreamEvent::Done>(events.back().value).response;
  server.script(Json{{"anthropic", {{"content", {{{"type", "text"}, {"text", "done"}}}}}}});
  std::vector<Message> history = {Message::user("hi"), first.message,
                                  Message::tool_result("toolu_1", "file text", false)};
  runtime::block_on(client.complete(history, std::nullopt, {}));
  // Requests are recorded in order across calls, so the second call is number 1; within it,
  // message 0 is "hi" and message 1 the assistant's answer.
  Json sent = Json::parse(server.requests()[1]["body"].get<std::string>())["messages"][1];
  EXPECT_EQ(sent["content"][0], (Json{{"type", "thinking"}, {"thinking", "step by step"}, {"signature", "sig-9"}}));
  EXPECT_EQ(sent["content"][1]["type"], "text");
  EXPECT_FALSE(sent.contains("reasoning_content"));
}

TEST_F(AnthropicClientTest, ToolUseWithInitialInputAndErrorEvent) {
  AnthropicClient client = make_client();
  // With no pieces to follow, the input given at the block's start is the final one: Done holds
  // {"a":1}, not the script's {"b":2}.
  server.script(Json::parse(R"({"anthropic":{"content":[{"type":"tool_use","id":"t","name":"edit",
      "initial_input":{"a":1},"input":{"b":2},"pieces":[]}]}})"));
  auto events = testing::describe(
      testing::drain(runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}))));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "start:t/edit");
  EXPECT_EQ(events[1], R"(input:{"a":1})");
  EXPECT_NE(events[2].find(R"("input":{"a":1})"), std::string::npos) << events[2];

  // An error event is ignored; the stream then closes without Done.
  server.script(Json{
      {"sse",
       Json::parse(
           R"([{"event":"message_start","data":{"type":"message_start","message":{"usage":{"input_tokens":3,"output_tokens":0}}}},
      {"event":"content_block_delta","data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}}},
      {"event":"error","data":{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}}])")}});
  events = testing::describe(
      testing::drain(runtime::block_on(client.complete_streaming({Message::user("q")}, std::nullopt, {}))));
  EXPECT_EQ(events, (std::vector<std::string>{"text:par"}));
}

TEST(AnthropicStream, FramingAndSkippedKinds) {
  // Events end with \r\n\r\n, \n\n or \r\r here, the space after "data:" is optional, and two data
  // lines with a single newline between them are read as two events, giving "Hel" and "lo". The
  // [DONE] line, the text that is not JSON and the block of kind "video" are skipped without an
  // error. Text after message_stop adds nothing.
  const std::string body =
      "event: message_start\r\ndata:{\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\r\n\r\n"
      "data: [DONE]\n\ndata: not json\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"video\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\r\r"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"after\"}}\n\n";
  auto run = [&](size_t chunk) {
    // The parser keeps state from one feed to the next, so a run needs a new one.
    AnthropicStreamParser parser(StreamCallInfo{"anthropic", "m", "u", std::chrono::steady_clock::now()});
    std::vector<StreamEvent> events;
    for (size_t at = 0; at < body.size(); at += chunk) parser.feed(std::string_view(body).substr(at, chunk), events);
    return testing::describe(events);
  };
  // The 5 output tokens of message_delta replace the 1 of message_start, so the total is 10 + 5 =
  // 15.
  const std::vector<std::string> want = {
      "text:Hel", "text:lo",
      R"(done:{"role":"assistant","content":[{"type":"text","text":"Hello"}]} usage={"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":null,"cache_write_tokens":null} stop=end_turn)"};
  // Chunks of one byte split even the line ends, \r from \n, and chunks of 7 cut keys and values;
  // the events must stay the same.
  for (size_t chunk : {body.size(), size_t{1}, size_t{7}}) EXPECT_EQ(run(chunk), want) << chunk;
}

TEST(AnthropicStream, MalformedToolInputBecomesAMarker) {
  // Must exist before the parser runs, so that the warning checked below is caught.
  log::LogCapture capture;
  AnthropicStreamParser parser(StreamCallInfo{"anthropic", "m", "u", std::chrono::steady_clock::now()});
  std::vector<StreamEvent> events;
  // The only piece of input, {"p":, is cut short and cannot be parsed when the block stops. The
  // start's input of {} makes no event, which leaves three: start, one piece and Done.
  parser.feed(
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"write\",\"input\":{}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"p\\\":\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n",
      events);
  ASSERT_EQ(events.size(), 3u);
  const auto& response = std::get<StreamEvent::Done>(events[2].value).response;
  const auto* use = response.message.content.at(0).as<ContentBlock::ToolUse>();
  ASSERT_NE(use, nullptr);
  // A broken input does not end the stream: the call stays in the answer, its input replaced by an
  // object whose __parse_error quotes the raw text.
  ASSERT_TRUE(use->input.contains("__parse_error"));
  EXPECT_NE(use->input["__parse_error"].get<std::string>().find("Raw input: {\"p\":"), std::string::npos);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to parse tool input JSON for tool 'write': "));
  // No message_start was fed, so no id is known; the object name does not depend on it.
  EXPECT_FALSE(response.meta->response_id);
  EXPECT_EQ(response.meta->response_object, "message");
}

}  // namespace
}  // namespace uruz
