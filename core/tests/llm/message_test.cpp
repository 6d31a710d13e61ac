/*
 * Pins down the JSON form of messages, token usage and response metadata, the exact error texts
 * for input that cannot be read, and the ids that tool calls carry on the wire. The first half
 * writes records to text, reads text back and compares strings, so member order and error columns
 * are part of the contract. The second half builds small conversations of calls and results, lets
 * WireToolIds assign ids over the whole list, then compares the ids in message order. That order
 * matters because earlier blocks have first claim on an id.
 */
#include "llm/message.hpp"

#include <gtest/gtest.h>

#include "json/json_node.hpp"
#include "llm/response.hpp"
#include "llm/tool_call_ids.hpp"

namespace uruz {
namespace {

// Goes through OrderedJson so that members come out in the order the record writes them; plain
// Json would sort them by key.
std::string text_of(const Message& m) { return to_text(OrderedJson(m)); }

Message assistant_with_everything() {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock{ContentBlock::Text{"Let me look."}});
  // The input is plain Json and is given with path before limit, so the written text shows it
  // sorted, limit first, inside a record that is otherwise in declared order.
  m.content.push_back(ContentBlock{ContentBlock::ToolUse{"call_1", "read", Json{{"path", "a.txt"}, {"limit", 10}}}});
  m.content.push_back(ContentBlock{ContentBlock::Image{ImageSource{"base64", "image/png", "iVBO"}}});
  m.reasoning_content = "thinking";
  return m;
}

// Compares whole strings, so a reordered, added or missing member fails. A plain tool result
// writes its content as a string, while one with images writes a list whose text block comes
// before the images.
TEST(MessageJson, WritesEachRecordInDeclaredOrder) {
  struct Case {
    std::string name;
    Message message;
    std::string want;
  };
  std::vector<Case> cases = {
      {"user text", Message::user("hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"assistant with reasoning, tool use and image", assistant_with_everything(),
       R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},)"
       R"({"type":"tool_use","id":"call_1","name":"read","input":{"limit":10,"path":"a.txt"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}],)"
       R"("reasoning_content":"thinking"})"},
      {"tool result text", Message::tool_result("call_1", "done", false),
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"done","is_error":false}]})"},
      {"tool result with images",
       Message::tool_result_with_images("c", "shot", {Attachment{"abc", "image/jpeg"}}, true),
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"shot"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"YWJj"}}],"is_error":true}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.message), c.want) << c.name;
}

// The same record converted to Json is sorted at both levels: content before role, and within the
// block content, is_error, tool_use_id, type.
TEST(MessageJson, ValueFormSortsMembersByKey) {
  Json value = Message::tool_result("id", "x", true);
  EXPECT_EQ(to_text(value),
            R"({"content":[{"content":"x","is_error":true,"tool_use_id":"id","type":"tool_result"}],"role":"user"})");
}

TEST(MessageJson, ThinkingBlocksAreKeptVerbatimAndLeftOutWhenAbsent) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock{ContentBlock::Text{"ok"}});
  // The two blocks have different members on purpose: they are held as raw Json and no fixed set
  // of fields is imposed on them. Only their keys end up sorted.
  m.thinking_blocks = std::vector<Json>{Json{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "sig"}},
                                        Json{{"type", "redacted_thinking"}, {"data", "opaque"}}};
  std::string text = text_of(m);
  EXPECT_EQ(text,
            R"({"role":"assistant","content":[{"type":"text","text":"ok"}],"thinking_blocks":[)"
            R"({"signature":"sig","thinking":"hmm","type":"thinking"},{"data":"opaque","type":"redacted_thinking"}]})");
  // Reading the text and writing it again must give the same string, and text() must not pick up
  // the words of the thinking blocks.
  Message back = message_from_json_text(text);
  EXPECT_EQ(text_of(back), text);
  EXPECT_EQ(back.text(), "ok");
  EXPECT_EQ(text_of(Message::user("x")).find("thinking_blocks"), std::string::npos);
}

// Usage keeps its absent cache counts as explicit nulls, unlike response metadata, which drops
// absent members.
TEST(TokenUsageJson, WritesAbsentCacheCountsAsNull) {
  TokenUsage usage{10, 5, 15, std::nullopt, 4};
  EXPECT_EQ(
      to_text(OrderedJson(usage)),
      R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":null,"cache_write_tokens":4})");
  // The members arrive in another order and without cache counts; reading accepts both, and
  // writing restores the declared order with nulls.
  TokenUsage back = token_usage_from_json_text(R"({"total_tokens":3,"prompt_tokens":1,"completion_tokens":2})");
  EXPECT_EQ(
      to_text(OrderedJson(back)),
      R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,"cache_write_tokens":null})");
}

TEST(LlmResponseMetaJson, LeavesOutAbsentMembersAndAbsentMetaIsNull) {
  LlmResponseMeta meta;
  meta.provider = "openai";
  meta.response_id = "r1";
  meta.duration_ms = 12;
  EXPECT_EQ(to_text(meta_to_json(meta)), R"({"duration_ms":12,"provider":"openai","response_id":"r1"})");
  // A response with no metadata at all becomes a JSON null, not an empty object.
  EXPECT_TRUE(meta_to_json(std::nullopt).is_null());
}

TEST(MessageJson, RoundTripsThroughText) {
  // The history mixes the harder cases: raw bytes 1 and 2, which need base64 to survive as text,
  // an attachment with no data, and an empty text block.
  std::vector<Message> history = {
      Message::user("a"), assistant_with_everything(),
      Message::tool_result_with_images("c", "t", {Attachment{"\x01\x02", "image/png"}}, false),
      Message::user_with_attachments("", {Attachment{"", "image/gif"}})};
  OrderedJson array = OrderedJson::array();
  for (const auto& m : history) array.push_back(m);
  std::string text = to_pretty_text(array);
  std::vector<Message> back = history_from_json_text(text);
  // The sizes must match before the loop, since it indexes both lists. Messages are compared
  // through their written text.
  ASSERT_EQ(back.size(), history.size());
  for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(text_of(back[i]), text_of(history[i])) << i;
}

// One table serves both outcomes: want is the rewritten text when the input is accepted and the
// error text when it is refused. An input that changes sides fails because the two strings cannot
// match.
TEST(MessageJson, ReadingEdgeCases) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the text written back, or the error text
  };
  // Columns count from 1. In the case with content as a string, the text up to the colon after
  // content takes 25 characters and "hi" with its quotes takes 4, so the error is at column 29.
  // The position depends on when the problem is noticed: an unknown tag is reported at its closing
  // quote, column 41 for video, but tool result content that fits neither form is reported at the
  // closing brace of its block, column 78.
  std::vector<Case> cases = {
      {"tool result without is_error gets null, string stays a string",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok","is_error":null}]})"},
      {"null reasoning_content is left out", R"({"role":"assistant","content":[],"reasoning_content":null})",
       R"({"role":"assistant","content":[]})"},
      {"empty content array is accepted", R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {"type last reads like type first", R"({"role":"user","content":[{"text":"x","type":"text"}]})",
       R"({"role":"user","content":[{"type":"text","text":"x"}]})"},
      {"unknown member is skipped", R"({"name":"bob","role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {"tool-use input is written in key order",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":{"z":1,"a":{"y":2,"b":3}}}]})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":{"a":{"b":3,"y":2},"z":1}}]})"},
      {"array form", R"(["user",[["text","hi"]]])", R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"array form with reasoning", R"(["assistant",[],"r"])",
       R"({"role":"assistant","content":[],"reasoning_content":"r"})"},
      {"content as a string", R"({"role":"user","content":"hi"})",
       "invalid type: string \"hi\", expected a sequence at line 1 column 29"},
      {"block without type", R"({"role":"user","content":[{"text":"x"}]})", "missing field `type` at line 1 column 37"},
      {"tool use without input", R"({"role":"user","content":[{"type":"tool_use","id":"1","name":"n"}]})",
       "missing field `input` at line 1 column 65"},
      {"unknown block tag", R"({"role":"user","content":[{"type":"video"}]})",
       "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result` at line 1 column 41"},
      {"tag is case-sensitive", R"({"role":"user","content":[{"type":"Text","text":"x"}]})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result` at line 1 column 40"},
      {"tool result content that is a number",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":5}]})",
       "data did not match any variant of untagged enum ToolResultContentField at line 1 column 78"},
      {"tool result list with a bad item",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"audio"}]}]})",
       "data did not match any variant of untagged enum ToolResultContentField at line 1 column 95"},
      {"duplicate member", R"({"role":"user","role":"assistant","content":[]})",
       "duplicate field `role` at line 1 column 21"},
      {"missing role", R"({"content":[]})", "missing field `role` at line 1 column 13"},
      {"is_error of the wrong kind",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x","is_error":"no"}]})",
       "invalid type: string \"no\", expected a boolean at line 1 column 96"},
      {"short array form", R"(["user"])",
       "invalid length 1, expected struct Message with 3 elements at line 1 column 7"},
      {"short tool-use array", R"(["assistant",[["tool_use","id"]]])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements at line 1 column 31"},
      {"not an object", R"(5)", "invalid type: integer `5`, expected struct Message at line 1 column 1"},
  };
  for (const auto& c : cases) {
    try {
      Message m = message_from_json_text(c.in);
      EXPECT_EQ(text_of(m), c.want) << c.name;
    } catch (const JsonReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
}

// Errors inside nested records must name the inner record, ImageSource or TokenUsage, and not the
// message around it.
TEST(MessageJson, ImageSourceAndUsageErrorsNameTheirRecords) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"image source of the wrong kind", R"({"role":"user","content":[{"type":"image","source":"x"}]})",
       "invalid type: string \"x\", expected struct ImageSource at line 1 column 55"},
      {"short image source array", R"({"role":"user","content":[{"type":"image","source":["base64","image/png"]}]})",
       "invalid length 2, expected struct ImageSource with 3 elements at line 1 column 74"},
  };
  for (const auto& c : cases) {
    try {
      message_from_json_text(c.in);
      // Without this line an input that is read without error would pass unnoticed, since the only
      // comparison sits in the handler.
      ADD_FAILURE() << c.name << ": read";
    } catch (const JsonReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
  try {
    // The array form needs five elements, the two optional cache counts included, although the
    // object form may leave those two out.
    token_usage_from_json_text(R"([1,2])");
    ADD_FAILURE() << "short usage read";
  } catch (const JsonReadError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid length 2, expected struct TokenUsage with 5 elements at line 1 column 4");
  }
  try {
    // Counts are unsigned, so -1 is refused at its last digit, column 19, and is not wrapped to a
    // huge number.
    token_usage_from_json_text(R"({"prompt_tokens":-1,"completion_tokens":0,"total_tokens":0})");
    ADD_FAILURE() << "negative count read";
  } catch (const JsonReadError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid value: integer `-1`, expected u64 at line 1 column 19");
  }
}

// The second message lacks content. The call throws, so the caller does not get the good first
// message on its own.
TEST(MessageJson, HistoryWithOneBadMessageIsRefusedWhole) {
  EXPECT_THROW(history_from_json_text(R"([{"role":"user","content":[]},{"role":"user"}])"), JsonReadError);
  EXPECT_EQ(history_from_json_text(R"([{"role":"user","content":[]},{"role":"assistant","content":[]}])").size(), 2u);
}

TEST(MessageConstructors, BuildTheDocumentedShapes) {
  // With no attachments the result is the same as a plain user message.
  EXPECT_EQ(text_of(Message::user_with_attachments("x", {})), text_of(Message::user("x")));
  Message empty_text = Message::user_with_attachments("", {Attachment{"abc", "image/png"}});
  // Images come first and the text last, and the text block is kept even when it is empty, which
  // gives two blocks here.
  ASSERT_EQ(empty_text.content.size(), 2u);
  EXPECT_NE(empty_text.content[0].as<ContentBlock::Image>(), nullptr);
  ASSERT_NE(empty_text.content[1].as<ContentBlock::Text>(), nullptr);
  EXPECT_EQ(empty_text.content[1].as<ContentBlock::Text>()->text, "");

  // This constructor uses the list form of content even with no images, where tool_result would
  // write a bare string.
  Message no_images = Message::tool_result_with_images("t", "only text", {}, false);
  EXPECT_EQ(
      text_of(no_images),
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"only text"}],"is_error":false}]})");
}

// Three bytes become four characters and a shorter tail is padded: "a" gives YQ and two equals
// signs, "ab" gives YWI and one. The same text must appear as the data of an attachment's image
// block.
TEST(Base64, PadsToMultiplesOfFour) {
  struct Case {
    std::string in, want;
  };
  // The last input is built with an explicit length of 3, because it ends in a zero byte that
  // would otherwise cut the string short. Its bits split into 63, 63, 56 and 0, which encode as
  // //4A.
  for (const auto& c : std::vector<Case>{
           {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(base64_encode(c.in), c.want) << c.in;
    Attachment attachment{c.in, "image/png"};
    EXPECT_EQ(attachment.to_content_block().as<ContentBlock::Image>()->source.data, c.want);
  }
}

// The text blocks are joined with nothing between them, and the tool uses standing between or
// after them leave no trace.
TEST(MessageText, JoinsTextBlocksOnly) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock{ContentBlock::Text{"one"}});
  m.content.push_back(ContentBlock{ContentBlock::ToolUse{"a", "t", Json::object()}});
  m.content.push_back(ContentBlock{ContentBlock::Text{"two"}});
  m.content.push_back(ContentBlock{ContentBlock::ToolUse{"b", "u", Json{{"k", 1}}}});
  EXPECT_EQ(m.text(), "onetwo");
  // Text inside a tool result is the tool's output and does not count as the message's own text.
  EXPECT_EQ(Message::tool_result("x", "inside", false).text(), "");

  LlmResponse response{m, {}, std::nullopt, std::nullopt};
  // The calls come out in content order with each block's input as args, so the order in which
  // they run or are answered can follow the list.
  auto calls = response.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "a");
  EXPECT_EQ(calls[1].name, "u");
  EXPECT_EQ(calls[1].args, (Json{{"k", 1}}));
  EXPECT_EQ(response.text(), "onetwo");
}

// ---- tool-call ids on the wire ----

Message call_turn(std::vector<std::string> ids) {
  Message m;
  m.role = "assistant";
  // A leading text block keeps the first tool use away from index 0, so ids cannot be assigned by
  // block position alone.
  m.content.push_back(ContentBlock{ContentBlock::Text{"Reading."}});
  for (auto& id : ids) m.content.push_back(ContentBlock{ContentBlock::ToolUse{std::move(id), "read", Json::object()}});
  return m;
}

Message result_turn(std::vector<std::string> ids) {
  Message m;
  m.role = "user";
  for (auto& id : ids)
    m.content.push_back(
        ContentBlock{ContentBlock::ToolResult{std::move(id), ToolResultContentField{std::string("text")}, false}});
  return m;
}

// The wire ids of the tool uses and results of a request of `messages`, in order.
std::vector<std::string> wire_ids_of(const std::vector<Message>& messages, ToolIdForm form) {
  // The ids are worked out from the whole list up front, and the lookups below use blocks of that
  // same list. Two blocks with equal contents can get different wire ids, so do not look up
  // copies.
  const WireToolIds ids(messages, form);
  std::vector<std::string> out;
  for (const auto& m : messages)
    for (const auto& block : m.content) {
      if (const auto* use = block.as<ContentBlock::ToolUse>()) out.push_back(ids.of(*use));
      if (const auto* result = block.as<ContentBlock::ToolResult>()) out.push_back(ids.of(*result));
    }
  return out;
}

// The ids the calls of `answers` and their results were made with, in order.
std::vector<std::string> made_ids_of(const std::vector<std::vector<std::string>>& answers) {
  // Each answer's ids go in twice, once for the calls and once for the results, which is the order
  // wire_ids_of meets them in a list from conversation_of.
  std::vector<std::string> made;
  for (const auto& ids : answers) {
    made.insert(made.end(), ids.begin(), ids.end());
    made.insert(made.end(), ids.begin(), ids.end());
  }
  return made;
}

// Each answer's calls, each answered in the message after it.
std::vector<Message> conversation_of(const std::vector<std::vector<std::string>>& answers) {
  std::vector<Message> out{Message::user("go")};
  for (const auto& ids : answers) {
    out.push_back(call_turn(ids));
    out.push_back(result_turn(ids));
  }
  return out;
}

TEST(WireToolIds, IdsEveryProviderHandsOutGoAsTheyAre) {
  // The forms providers hand out: chat completions, the messages protocol (also
  // through a cloud), Zhipu, short alphanumeric ones, an id of one character.
  const std::vector<std::vector<std::string>> answers = {{"call_abc123XYZ", "toolu_01A09q90qw90lq917835lq9"},
                                                         {"toolu_vrtx_01PnE5Ko2N7TLtPfN1R5gVJb"},
                                                         {"call_-8967453049519012345", "D681PevKs"},
                                                         {"a", "call-1"}};
  // Letters, digits, underscores and hyphens are fit for both forms, so these ids must pass
  // through untouched, the results' ids included.
  for (ToolIdForm form : {ToolIdForm::Any, ToolIdForm::Word})
    EXPECT_EQ(wire_ids_of(conversation_of(answers), form), made_ids_of(answers)) << static_cast<int>(form);
  // Under chat completions any text goes, a dot, a colon and a blank too.
  const std::vector<std::vector<std::string>> any = {{"functions.read:0", "call 0", ""}};
  EXPECT_EQ(wire_ids_of(conversation_of(any), ToolIdForm::Any), made_ids_of(any));
}

// Covers ids that must change, either because the form refuses them or because an earlier block
// already took the name.
TEST(WireToolIds, EachCallAndItsResultsGetOneIdTheFormTakes) {
  struct Case {
    std::string name;
    ToolIdForm form;
    std::vector<std::vector<std::string>> answers;
    std::vector<std::string> want;  // each call's wire id, in order
  };
  // Under Word each refused byte becomes an underscore, so a two-byte character gives two of them,
  // and an empty id becomes "call". A name already taken gets _2, then _3: "a:b" maps to a_b, so
  // "a.b" after it becomes a_b_2. The earlier block keeps the name even when the later one was
  // acceptable as it stood. Any changes repeats only, and a second empty id becomes "call" there
  // too.
  const std::vector<Case> cases = {
      {"a dot and a colon", ToolIdForm::Word, {{"functions.read:0"}}, {"functions_read_0"}},
      {"a blank", ToolIdForm::Word, {{"call 0", "call 1"}}, {"call_0", "call_1"}},
      {"an empty id", ToolIdForm::Word, {{""}}, {"call"}},
      {"bytes of a character", ToolIdForm::Word, {{"\xC3\xA9t\xC3\xA9"}}, {"__t__"}},
      {"two ids of one accepted form", ToolIdForm::Word, {{"a:b", "a.b"}}, {"a_b", "a_b_2"}},
      {"a later id that a mapped one took", ToolIdForm::Word, {{"a:b"}, {"a_b"}}, {"a_b", "a_b_2"}},
      {"an earlier id that a mapped one would take", ToolIdForm::Word, {{"a_b"}, {"a:b"}}, {"a_b", "a_b_2"}},
      {"one id in two answers",
       ToolIdForm::Word,
       {{"call_0"}, {"call_0"}, {"call_0"}},
       {"call_0", "call_0_2", "call_0_3"}},
      {"one id in two answers, any form", ToolIdForm::Any, {{"call 0"}, {"call 0"}}, {"call 0", "call 0_2"}},
      {"empty ids in two answers, any form", ToolIdForm::Any, {{""}, {""}}, {"", "call"}},
  };
  for (const auto& c : cases) {
    const std::vector<Message> messages = conversation_of(c.answers);
    // Expands the table's one id per call into calls followed by their results. For one answer
    // wanting a_b and a_b_2 this gives a_b, a_b_2, a_b, a_b_2; first remembers where the answer's
    // ids begin so the results can reuse them.
    std::vector<std::string> want;
    size_t next = 0;
    for (const auto& ids : c.answers) {
      const size_t first = next;
      for (size_t k = 0; k < ids.size(); ++k) want.push_back(c.want[next++]);
      for (size_t k = 0; k < ids.size(); ++k) want.push_back(c.want[first + k]);
    }
    EXPECT_EQ(wire_ids_of(messages, c.form), want) << c.name;
    // A longer conversation keeps the ids of the requests before.
    std::vector<Message> longer = messages;
    longer.push_back(call_turn({"x:y"}));
    longer.push_back(result_turn({"x:y"}));
    // Only the first want.size() ids are compared. If appending a turn changed any of them, the
    // history sent again with the next request would no longer match what was sent before.
    auto grown = wire_ids_of(longer, c.form);
    EXPECT_EQ(std::vector<std::string>(grown.begin(), grown.begin() + static_cast<std::ptrdiff_t>(want.size())), want)
        << c.name;
  }
}

TEST(WireToolIds, ResultsAnswerTheCallsOfTheAnswerBeforeThem) {
  // The results of an answer's calls run up to the first message holding anything
  // else: a result after it answers no call and gets an id of its own.
  Message note = result_turn({"c:1"});
  note.content.push_back(ContentBlock{ContentBlock::Text{"and a note"}});
  std::vector<Message> messages = {Message::user("go"), call_turn({"c:1", "c:2"}), note, result_turn({"c:2"})};
  // The result inside the mixed message still answers its call and gets c_1. The result of "c:2"
  // comes too late to be matched, and as c_2 is taken by the call it becomes c_2_2.
  EXPECT_EQ(wire_ids_of(messages, ToolIdForm::Word), (std::vector<std::string>{"c_1", "c_2", "c_1", "c_2_2"}));
  // A result of an earlier answer's call, after the next answer.
  messages = {Message::user("go"), call_turn({"c:1"}), result_turn({"c:1"}), call_turn({"c:2"}), result_turn({"c:1"})};
  // The latest answer holds just "c:2", so the last result finds no call there. It does not go
  // back to the first answer, and becomes c_1_2.
  EXPECT_EQ(wire_ids_of(messages, ToolIdForm::Word), (std::vector<std::string>{"c_1", "c_1", "c_2", "c_1_2"}));
}

TEST(WireToolIds, CallsThatShareAnIdAreAnsweredInOrder) {
  // A server that numbers the calls of each answer from 0 repeats ids within an
  // answer and across answers: the k-th result with an id answers the k-th call
  // of the answer before it with that id, whichever order the results come in.
  using Ids = std::vector<std::string>;
  // Puts each result in a message of its own, so matching has to carry on over several messages;
  // calling result_turn directly puts them together in one.
  auto results = [](const Ids& ids) {
    std::vector<Message> out;
    for (const auto& id : ids) out.push_back(result_turn({id}));
    return out;
  };
  // Joins groups of messages behind an opening user message, so a case can mix single turns with
  // runs of separate results.
  auto conversation = [](std::initializer_list<std::vector<Message>> parts) {
    std::vector<Message> out{Message::user("go")};
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    std::string name;
    ToolIdForm form;
    std::vector<Message> messages;
    Ids want;  // the wire id of each tool use and result, in order
  };
  // Take calls "0", "a", "0" with results "a", "0", "0". The calls get 0, a and 0_2; the first "0"
  // result then takes 0 and the next takes 0_2, with "a" not disturbing the count. A second answer
  // with the same ids goes on to 0_3 and 0_4, and its results pair with those, not with the first
  // answer's. A result beyond the number of calls gets a fresh id, 0_3 in the last case.
  const std::vector<Case> cases = {
      {"two calls with one id",
       ToolIdForm::Word,
       conversation({{call_turn({"0", "0"})}, results({"0", "0"})}),
       {"0", "0_2", "0", "0_2"}},
      {"three calls with one id, any form",
       ToolIdForm::Any,
       conversation({{call_turn({"0", "0", "0"})}, results({"0", "0", "0"})}),
       {"0", "0_2", "0_3", "0", "0_2", "0_3"}},
      {"a repeated id among others, results out of order",
       ToolIdForm::Word,
       conversation({{call_turn({"0", "a", "0"})}, results({"a", "0", "0"})}),
       {"0", "a", "0_2", "a", "0", "0_2"}},
      {"results given together, out of order",
       ToolIdForm::Word,
       conversation({{call_turn({"0", "a", "0"}), result_turn({"0", "a", "0"})}}),
       {"0", "a", "0_2", "0", "a", "0_2"}},
      {"repeated within and across answers",
       ToolIdForm::Any,
       conversation({{call_turn({"0", "0"})}, results({"0", "0"}), {call_turn({"0", "0"})}, results({"0", "0"})}),
       {"0", "0_2", "0", "0_2", "0_3", "0_4", "0_3", "0_4"}},
      {"a repeated id of a form the messages protocol refuses",
       ToolIdForm::Word,
       conversation(
           {{call_turn({"functions.read:0", "functions.read:0"})}, results({"functions.read:0", "functions.read:0"})}),
       {"functions_read_0", "functions_read_0_2", "functions_read_0", "functions_read_0_2"}},
      {"empty ids, any form",
       ToolIdForm::Any,
       conversation({{call_turn({"", ""})}, results({"", ""})}),
       {"", "call", "", "call"}},
      {"the first of two calls answered",
       ToolIdForm::Word,
       conversation({{call_turn({"0", "0"})}, results({"0"})}),
       {"0", "0_2", "0"}},
      {"a further result answers no call",
       ToolIdForm::Word,
       conversation({{call_turn({"0", "0"})}, results({"0", "0", "0"})}),
       {"0", "0_2", "0", "0_2", "0_3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_ids_of(c.messages, c.form), c.want) << c.name;
}

}  // namespace
}  // namespace uruz
