/*
 * Checks how messages, system prompt and tools become the JSON body of a request, and covers the
 * small text helpers used on answers, all without a server. The body can be made in two ways:
 * build_request returns a JSON value, and request_text writes the text directly. Fixed texts pin
 * down the first, and the second is then compared with it, so a change to the body must be made in
 * both. Json sorts its keys, which is why the expected texts are in alphabetical order and can be
 * compared as plain strings.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "llm/openai.hpp"
#include "log.hpp"

namespace uruz {
namespace {

// Builds an answer as the model would have given it. The reasoning is left unset by default, which
// is not the same input as an empty text, and the message's last optional field stays unset.
Message assistant(std::vector<ContentBlock> blocks, std::optional<std::string> reasoning = std::nullopt) {
  Message m;
  m.role = "assistant";
  m.content = std::move(blocks);
  m.reasoning_content = std::move(reasoning);
  return m;
}

ContentBlock text(std::string t) { return ContentBlock{ContentBlock::Text{std::move(t)}}; }
ContentBlock use(std::string id, std::string name, Json input) {
  return ContentBlock{ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)}};
}

// Options that are not set, such as temperature, max_tokens and tools, must leave no key behind,
// not even a null one; the expected texts here contain none of them.
TEST(OpenAiRequest, GoldenBodies) {
  // These four bytes become "iVBORw==": three bytes give four characters, and the single byte left
  // gives two more and the padding. The hex escape ends before the P, which is not a hex digit.
  const Attachment png{"\x89PNG", "image/png"};
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::optional<std::string> system;
    std::string want;
  };
  // A single text goes as a plain string, while images, several texts or no content at all go as a
  // list of parts. A tool result becomes a message of role "tool" with text only: the image is
  // dropped, and the error flag set in the list case leaves no trace. Assistant messages here
  // carry reasoning_content even when there is none, as an empty string. An unset system prompt
  // adds no message, but an empty one does.
  std::vector<Case> cases = {
      {"one user text, no system",
       {Message::user("hi")},
       std::nullopt,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x"})"},
      {"empty system prompt still sent",
       {Message::user("hi")},
       "",
       R"({"messages":[{"content":"","role":"system"},{"content":"hi","role":"user"}],"model":"gpt-x"})"},
      {"image then text as parts",
       {Message::user_with_attachments("look", {png})},
       std::nullopt,
       R"({"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"},)"
       R"({"text":"look","type":"text"}],"role":"user"}],"model":"gpt-x"})"},
      {"an image alone is still sent as a part",
       {Message{"user", {png.to_content_block()}, std::nullopt, std::nullopt}},
       std::nullopt,
       R"({"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"}],"role":"user"}],"model":"gpt-x"})"},
      {"tool result with text and image sends the text only",
       {Message::tool_result_with_images("call_1", "shot taken", {png}, false)},
       std::nullopt,
       R"({"messages":[{"content":"shot taken","role":"tool","tool_call_id":"call_1"}],"model":"gpt-x"})"},
      {"tool result list joins texts with a line feed",
       {Message{"user",
                {ContentBlock{ContentBlock::ToolResult{"c",
                                                       ToolResultContentField{std::vector<ToolResultContent>{
                                                           ToolResultContent{ToolResultContent::Text{"a"}},
                                                           ToolResultContent{ToolResultContent::Text{"b"}}}},
                                                       true}}},
                std::nullopt,
                std::nullopt}},
       std::nullopt,
       R"({"messages":[{"content":"a\nb","role":"tool","tool_call_id":"c"}],"model":"gpt-x"})"},
      {"assistant text and two tool calls",
       {assistant({text("Reading."), use("c1", "read", Json{{"path", "a"}}), use("c2", "ls", Json::object())})},
       std::nullopt,
       R"({"messages":[{"content":"Reading.","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c1","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"ls"},"id":"c2","type":"function"}]}],"model":"gpt-x"})"},
      {"assistant with reasoning and no tools",
       {assistant({text("done")}, "because")},
       std::nullopt,
       R"({"messages":[{"content":"done","reasoning_content":"because","role":"assistant"}],"model":"gpt-x"})"},
      {"assistant with two text blocks sends parts",
       {assistant({text("a"), text("b")})},
       std::nullopt,
       R"({"messages":[{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"reasoning_content":"","role":"assistant"}],"model":"gpt-x"})"},
      {"empty message content is an empty part list",
       {Message{"user", {}, std::nullopt, std::nullopt}},
       std::nullopt,
       R"({"messages":[{"content":[],"role":"user"}],"model":"gpt-x"})"},
  };
  OpenAiClient client("key", "gpt-x");
  for (const auto& c : cases) EXPECT_EQ(to_text(client.build_request(c.messages, c.system, {})), c.want) << c.name;
}

// Both ways of making the body must agree to the byte, including on input that is not valid UTF-8,
// whatever replacement is used for it.
TEST(OpenAiRequest, TextWrittenMessageByMessageEqualsTheWholeValue) {
  OpenAiClient client("key", "gpt-x");
  // 0.5 has an exact binary form, so it prints as 0.5 and not as a long fraction.
  client.temperature = 0.5f;
  client.max_tokens = 9;
  // The second description holds quotes, a line feed, a three-byte character and a byte that no
  // UTF-8 text contains. Its schema mixes nested objects, a fraction, a negative number and null,
  // so escaping and number output are compared as well.
  const std::vector<ToolDefinition> tools = {
      ToolDefinition{"read", "Reads", Json{{"type", "object"}}},
      ToolDefinition{
          "grep", "Finds \"text\"\n\xE2\x80\x94 fast \xFF",
          Json{{"type", "object"},
               {"required", {"n"}},
               {"properties", {{"n", {{"type", "number"}, {"default", 0.5}, {"enum", {1, -2, nullptr}}}}}}}}};
  const Attachment png{"\x89PNG", "image/png"};
  // The list mixes ordinary turns with odd ones: a control character, a lead byte without its
  // follower, a result longer than 64 KiB, empty content, a tool use under the user role and a
  // role of "system". The code that writes directly must treat each of them as the value does.
  const std::vector<Message> messages = {
      Message::user("quote \" and line\nfeed \x01 and bad \xC3 byte"),
      assistant({text("Reading."), use("c1", "read", Json{{"path", "\xE2\x9C\x93"}})}, "because"),
      Message::tool_result("c1", std::string(70000, 'x'), false),
      // Every shape a message may take, written straight or through its value.
      assistant({text("plain answer")}),
      assistant({text("answer with reasoning")}, "bad \xFF reasoning"),
      assistant({use("c2", "ls", Json::object()), use("c3", "grep", Json{{"n", 1.5}, {"z", {nullptr, true}}})}),
      assistant({text("a"), text("b")}),
      assistant({}),
      Message::tool_result_with_images("c4", "shot", {png}, true),
      Message{"user",
              {ContentBlock{ContentBlock::ToolResult{"c5", ToolResultContentField{std::vector<ToolResultContent>{}},
                                                     std::nullopt}}},
              std::nullopt,
              std::nullopt},
      Message::user_with_attachments("look", {png}),
      Message{"user", {png.to_content_block()}, std::nullopt, std::nullopt},
      Message{"user", {use("c6", "read", Json::object())}, std::nullopt, std::nullopt},
      Message{"user", {text("one"), use("c7", "read", Json::object())}, std::nullopt, std::nullopt},
      Message{"system", {text("a role the engine does not make")}, "ignored", std::nullopt},
      Message{"user", {text("")}, std::nullopt, std::vector<Json>{Json{{"type", "thinking"}}}},
  };
  // Streaming on or off and a system prompt or none give four bodies for the same messages.
  for (bool stream : {false, true}) {
    for (const auto& system : std::vector<std::optional<std::string>>{std::nullopt, "be brief"}) {
      Json whole = client.build_request(messages, system, tools);
      // build_request knows nothing of streaming, so the two extra keys are added here by hand.
      // Key sorting puts them in their place, and request_text has to write them there too.
      if (stream) {
        whole["stream"] = true;
        whole["stream_options"] = Json{{"include_usage", true}};
      }
      // From here to the end of the loop body this name hides the text() helper above.
      BodyText text = client.request_text(messages, system, tools, stream);
      EXPECT_EQ(std::string_view(*text), to_text(whole)) << "stream " << stream << " system " << system.has_value();
    }
  }
  // With no messages the list is still written, as [], while the empty tool list leaves no key.
  EXPECT_EQ(std::string_view(*client.request_text({}, std::nullopt, {}, false)),
            R"({"max_tokens":9,"messages":[],"model":"gpt-x","temperature":0.5})");
}

TEST(OpenAiRequest, OneCallIdInTwoAnswersGoesAsTwo) {
  // A server that numbers the calls of each answer from 0 hands out one id again.
  OpenAiClient client("key", "gpt-x");
  // Each result directly follows the answer whose call it belongs to. That order is all that tells
  // the two uses of "call 0" apart.
  const std::vector<Message> messages = {Message::user("go"), assistant({use("call 0", "read", Json::object())}),
                                         Message::tool_result("call 0", "one", false),
                                         assistant({use("call 0", "ls", Json::object())}),
                                         Message::tool_result("call 0", "two", false)};
  Json body = client.build_request(messages, std::nullopt, {});
  std::vector<std::string> ids;
  // Collects ids in message order, so a call is followed by its result. The second pair must be
  // renamed together to "call 0_2"; a result left with the old id would point at the first call.
  for (const auto& m : body["messages"]) {
    if (m.contains("tool_calls")) ids.push_back(m["tool_calls"][0]["id"]);
    if (m.contains("tool_call_id")) ids.push_back(m["tool_call_id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"call 0", "call 0", "call 0_2", "call 0_2"}));
  // The renaming has to happen in the directly written text as well.
  EXPECT_EQ(std::string_view(*client.request_text(messages, std::nullopt, {}, false)), to_text(body));
}

TEST(OpenAiRequest, TemperatureMaxTokensAndTools) {
  OpenAiClient client("key", "m");
  // The float nearest to 0.7 is a little below it, and widening it to a double makes that visible:
  // the body says 0.699999988079071.
  client.temperature = 0.7f;
  client.max_tokens = 256;
  std::vector<ToolDefinition> tools = {ToolDefinition{
      "read", "Reads a file", Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
  EXPECT_EQ(
      to_text(client.build_request({Message::user("x")}, std::nullopt, tools)),
      R"({"max_tokens":256,"messages":[{"content":"x","role":"user"}],"model":"m","temperature":0.699999988079071,)"
      R"("tools":[{"function":{"description":"Reads a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})");
  // JSON has no form for NaN. The key stays and its value becomes null, whereas an option that was
  // reset loses its key.
  client.temperature = std::numeric_limits<float>::quiet_NaN();
  client.max_tokens.reset();
  EXPECT_EQ(to_text(client.build_request({}, std::nullopt, {})), R"({"messages":[],"model":"m","temperature":null})");
}

TEST(OpenAiClientSetup, BaseUrlAndPath) {
  OpenAiClient defaults("k", "m");
  EXPECT_EQ(defaults.url(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(defaults.provider_name, "openai");
  // A custom path replaces the path of the base URL: "/v1/" is gone and "chat" gets its leading
  // slash. An empty path gives the root "/", not the default path.
  OpenAiClient custom = OpenAiClient("k", "m").with_base_url("http://host:1/v1/").with_chat_completions_path("chat");
  EXPECT_EQ(custom.url(), "http://host:1/chat");
  OpenAiClient slash = OpenAiClient("k", "m").with_base_url("http://h").with_chat_completions_path("");
  EXPECT_EQ(slash.url(), "http://h/");
}

// Covers servers that repeat the whole text so far as well as those that send only the next part.
// The first argument is updated in place, and the return value is what is new, or nothing.
TEST(MergeStreamText, KeepsOnlyWhatIsNew) {
  struct Case {
    std::string accumulated, piece;
    std::optional<std::string> fresh;
    std::string after;
  };
  // A piece that begins with the text so far adds only its remainder, so "Hello" and "Hello World"
  // give " World". A piece the text already ends with adds nothing. Anything else is appended
  // whole: "Help" shares only "Hel" with "Hello", so the result is "HelloHelp". The last case
  // shows the price, as a second line feed is taken for a repeat.
  for (const auto& c : std::vector<Case>{{"Hello", "Hello World", " World", "Hello World"},
                                         {"Hello", "World", "World", "HelloWorld"},
                                         {"Hello", "lo", std::nullopt, "Hello"},
                                         {"Hello", "Hello", std::nullopt, "Hello"},
                                         {"Hello", "Help", "Help", "HelloHelp"},
                                         {"", "Hi", "Hi", "Hi"},
                                         {"Hi", "", std::nullopt, "Hi"},
                                         {"a\n", "\n", std::nullopt, "a\n"}}) {
    // A copy, because the call changes its argument and the case is constant.
    std::string acc = c.accumulated;
    EXPECT_EQ(OpenAiClient::merge_stream_text(acc, c.piece), c.fresh) << c.accumulated << "+" << c.piece;
    EXPECT_EQ(acc, c.after) << c.accumulated << "+" << c.piece;
  }
}

TEST(ParseToolArguments, EmptyValidAndMalformed) {
  log::LogCapture capture;
  // Blank text counts as a call without arguments. Valid JSON is returned as it is, even when it
  // is an array or a string and not an object.
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("t", ""), Json::object());
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("t", " \n\t"), Json::object());
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("t", R"({"a":[1,2]})"), (Json{{"a", {1, 2}}}));
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("t", "[1]"), Json::array({1}));
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("t", "\"s\""), Json("s"));
  EXPECT_TRUE(capture.texts(log::Level::Warn).empty());

  // Broken text does not throw. It comes back as an object with the key "__parse_error", which
  // holds the reason and the raw input.
  Json marker = OpenAiClient::parse_tool_arguments("write", R"({"path": "a)");
  ASSERT_TRUE(marker.contains("__parse_error"));
  const std::string text = marker["__parse_error"];
  // Only the start and the quoted input are compared, since the JSON reader's own wording stands
  // between them.
  EXPECT_EQ(text.rfind("Malformed tool arguments: ", 0), 0u) << text;
  EXPECT_NE(text.find(R"(. Raw input: {"path": "a)"), std::string::npos) << text;
  auto warnings = capture.texts(log::Level::Warn);
  // The capture covers the whole test, so this one warning also confirms that the earlier calls
  // logged none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to parse tool arguments JSON for tool 'write': ", 0), 0u) << warnings[0];
}

}  // namespace
}  // namespace uruz
