/*
 * Feeds recorded server-sent event text straight into the stream parser, with no network, and
 * compares the events that come out. The parser keeps state between calls: feed takes text cut at
 * any place and appends events until it returns false, and finish must follow to produce the
 * closing done event with the assembled message. Small builders make the input and the expected
 * lines, so a case reads as payloads in and event lines out. Text is passed on as it arrives,
 * while the done event holds the whole message, put in order and completed.
 */
#include "llm/openai_stream.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "support/stream_events.hpp"

namespace uruz {
namespace {

using testing::describe;

// The clock is read on each call, so a parser's times count from just before it was made.
StreamCallInfo info() {
  return StreamCallInfo{"openai", "m", "http://h/v1/chat/completions", std::chrono::steady_clock::now()};
}

// Feeds `chunks` in turn, then ends the stream cleanly.
std::vector<std::string> replay(const std::vector<std::string>& chunks) {
  OpenAiStreamParser parser(info());
  std::vector<StreamEvent> events;
  // A false result means that the end mark was read, and the chunks that follow are not offered.
  for (const auto& chunk : chunks)
    if (!parser.feed(chunk, events)) break;
  // Called even after an early stop, because the done event comes from here and not from feed.
  parser.finish(events);
  return describe(events);
}

std::vector<std::string> replay(const std::string& body) { return replay(std::vector<std::string>{body}); }

// The ending is written twice after each payload: once to end the line, and once as the empty line
// that ends the event.
std::string sse(const std::vector<std::string>& payloads, const std::string& ending = "\n") {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + ending + ending;
  return out;
}

std::string delta(const std::string& fields) { return R"({"choices":[{"delta":)" + fields + "}]}"; }

// What a stream without usage must report: zero counts, but null for the cache fields, which were
// never given.
const std::string kUsageNull =
    R"(usage={"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cache_read_tokens":null,"cache_write_tokens":null})";

// A stop of "-" is how the description shows a missing stop reason. The extra text goes inside the
// message object after its content, for example ,"reasoning_content":"let me think".
std::string done(const std::string& content, const std::string& usage = kUsageNull, const std::string& stop = "-",
                 const std::string& extra = "") {
  return R"(done:{"role":"assistant","content":[)" + content + "]" + extra + "} " + usage + " stop=" + stop;
}

TEST(OpenAiStream, RecordedStreamsBecomeEventSequences) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // An empty text delta sends no event, but empty tool arguments do, as a bare "input:"; a call
  // without an arguments field sends only its start. Deltas are appended without looking for
  // repeats, so "Hel" and "l" give "Hell". In the message form only new text is sent: "Hel" and
  // then "Hello" give "lo". A tool call in that form appears in the done event alone. Reasoning is
  // likewise held back until then. The chunk with two "choices" keys yields no text.
  std::vector<Case> cases = {
      {"two text deltas",
       sse({delta(R"({"role":"assistant","content":""})"), delta(R"({"content":"Hel"})"), delta(R"({"content":"lo"})"),
            "[DONE]"}),
       {"text:Hel", "text:lo", done(R"({"type":"text","text":"Hello"})")}},
      {"deltas are appended verbatim, repeats and paragraph breaks included",
       sse({delta(R"({"content":"Hel"})"), delta(R"({"content":"l"})"), delta(R"({"content":"o\n"})"),
            delta(R"({"content":"\n"})"), "[DONE]"}),
       {"text:Hel", "text:l", "text:o\n", "text:\n", done(R"({"type":"text","text":"Hello\n\n"})")}},
      {"tool call with arguments in pieces",
       sse({delta(
                R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]})"),
            delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"path\""}}]})"),
            delta(R"({"tool_calls":[{"index":0,"function":{"arguments":":\"a.txt\"}"}}]})"),
            R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}),
       {"start:call_1/read", "input:", R"(input:{"path")", R"(input::"a.txt"})",
        done(R"({"type":"tool_use","id":"call_1","name":"read","input":{"path":"a.txt"}})", kUsageNull, "tool_calls")}},
      {"text then tool call, reasoning gathered silently, usage with cached tokens",
       sse({delta(R"({"reasoning_content":"let me "})"), delta(R"({"reasoning_content":"think"})"),
            delta(R"({"content":"Sure."})"), delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"ls"}}]})"),
            R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})",
            "[DONE]"}),
       {"text:Sure.", "start:c/ls",
        done(
            R"({"type":"text","text":"Sure."},{"type":"tool_use","id":"c","name":"ls","input":{}})",
            R"(usage={"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":4,"cache_write_tokens":null})",
            "-", R"(,"reasoning_content":"let me think")")}},
      {"finish reason kept when later chunks carry none or null",
       sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}]})",
            R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", R"({"choices":[{"delta":{}}]})", "[DONE]"}),
       {"text:a", done(R"({"type":"text","text":"a"})", kUsageNull, "stop")}},
      {"only the first choice counts",
       sse({R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", "[DONE]"}),
       {"text:one", done(R"({"type":"text","text":"one"})")}},
      {"unreadable data lines are skipped, other fields ignored",
       ": comment\nevent: x\nid: 5\ndata: not json\n\n" +
           sse({R"({"choices":[{"delta":{"content":"ok"}}],"choices":[]})", delta(R"({"content":"!"})"), "[DONE] ",
                "[DONE]"}),
       {"text:!", done(R"({"type":"text","text":"!"})")}},
      {"a message carrying the whole text so far sends only what is new",
       sse({R"({"choices":[{"message":{"content":"Hel"}}]})", R"({"choices":[{"message":{"content":"Hello"}}]})",
            R"({"choices":[{"message":{"content":"Hello","tool_calls":[{"id":"t","function":{"name":"n","arguments":"{\"k\":1}"}}]}}]})",
            "[DONE]"}),
       {"text:Hel", "text:lo",
        done(R"({"type":"text","text":"Hello"},{"type":"tool_use","id":"t","name":"n","input":{"k":1}})")}},
  };
  // The body goes in as a single chunk; other tests vary the splitting.
  for (const auto& c : cases) EXPECT_EQ(replay(c.body), c.want) << c.name;
}

// Fragments of one call are joined by their index, not by their id, which may come late or only
// once.
TEST(OpenAiStream, ToolCallAssemblyOrderAndIds) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::vector<std::string> want;
  };
  // Events follow the order of arrival, but the final message is sorted by index, so "b" starts
  // first and ends up second. A start is sent as soon as the name is known, even with an empty id;
  // the id that comes later is found only in the done event. A fragment without an index costs its
  // whole chunk, so the text "lost" beside it goes too.
  std::vector<Case> cases = {
      {"index 1 before index 0",
       {delta(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"second","arguments":"{}"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"first","arguments":"{\"x\":1}"}}]})"),
        "[DONE]"},
       {"start:b/second", "input:{}", "start:a/first", R"(input:{"x":1})",
        done(
            R"({"type":"tool_use","id":"a","name":"first","input":{"x":1}},{"type":"tool_use","id":"b","name":"second","input":{}})")}},
      {"name before id",
       {delta(R"({"tool_calls":[{"index":0,"function":{"name":"read"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"id":"late","function":{"arguments":"{}"}}]})"), "[DONE]"},
       {"start:/read", "input:{}", done(R"({"type":"tool_use","id":"late","name":"read","input":{}})")}},
      {"id only in the first fragment",
       {delta(R"({"tool_calls":[{"index":0,"id":"c9","function":{"name":"grep","arguments":"{\"q\":"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]})"), "[DONE]"},
       {"start:c9/grep", R"(input:{"q":)", R"(input:"x"})",
        done(R"({"type":"tool_use","id":"c9","name":"grep","input":{"q":"x"}})")}},
      {"a fragment without index makes its chunk unreadable",
       {delta(R"({"content":"kept"})"), delta(R"({"content":"lost","tool_calls":[{"id":"x"}]})"), "[DONE]"},
       {"text:kept", done(R"({"type":"text","text":"kept"})")}},
  };
  for (const auto& c : cases) EXPECT_EQ(replay(sse(c.payloads)), c.want) << c.name;
}

TEST(OpenAiStream, SameEventsWhateverTheChunkSplit) {
  // The body has characters of two, three and four bytes, also in an id, a tool name and the
  // arguments, and its lines end in two characters.
  const std::string body = sse(
      {delta(R"({"content":"héllo wörld "})"), delta(R"({"content":"世界 🙂"})"),
       delta(R"({"tool_calls":[{"index":0,"id":"ç1","function":{"name":"écrire","arguments":"{\"t\":\"日本\"}"}}]})"),
       R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})", "[DONE]"},
      "\r\n");
  const auto whole = replay(body);
  // Two texts, a start, an input and the done make five. This is checked first because the loops
  // below only compare with this result and would also accept a wrong one that is always the same.
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[1], "text:世界 🙂");

  // Every split into two pieces, inside multi-byte characters and line endings too.
  for (size_t cut = 1; cut < body.size(); ++cut)
    ASSERT_EQ(replay({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
  // One byte at a time.
  std::vector<std::string> bytes;
  // Each string holds one byte, not one character, so the parser must keep unfinished characters
  // until the rest arrives. A carriage return at the end of one chunk and the line feed in the
  // next must still count as one line ending, or an event would end too early.
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(replay(bytes), whole);
}

TEST(OpenAiStream, AcceptsEveryLineEndingAndAnOptionalBlank) {
  const std::vector<std::string> payloads = {delta(R"({"content":"a"})"), "[DONE]"};
  const std::vector<std::string> want = {"text:a", done(R"({"type":"text","text":"a"})")};
  for (std::string ending : {"\n", "\r\n", "\r"}) EXPECT_EQ(replay(sse(payloads, ending)), want) << (int)ending.size();
  // The space after "data:" may be missing, both before a payload and before the end mark.
  EXPECT_EQ(replay("data:" + delta(R"({"content":"a"})") + "\n\ndata:[DONE]\n\n"), want);
}

TEST(OpenAiStream, StopsReadingAfterDone) {
  OpenAiStreamParser parser(info());
  std::vector<StreamEvent> events;
  // The last delta is in the same chunk as the end mark. The parser has to stop in the middle of
  // its input and drop "after".
  EXPECT_FALSE(parser.feed(sse({delta(R"({"content":"a"})"), "[DONE]", delta(R"({"content":"after"})")}), events));
  // The stop is remembered: a later chunk is refused again and adds no event.
  EXPECT_FALSE(parser.feed(sse({delta(R"({"content":"more"})")}), events));
  parser.finish(events);
  EXPECT_EQ(describe(events), (std::vector<std::string>{"text:a", done(R"({"type":"text","text":"a"})")}));
}

TEST(OpenAiStream, EndWithoutDoneFinalizesWhatWasRead) {
  log::LogCapture capture;
  // The last data line has no empty line after it: it stays in the remainder,
  // which begins with "data:" and cannot be read whole.
  std::string body = sse({delta(R"({"content":"partial"})")}) + "data: " + delta(R"({"content":"tail"})") + "\n";
  // "tail" is missing from both the text events and the final message, since only its line was
  // ended and not its event. What was complete still gets its done event.
  EXPECT_EQ(replay(body), (std::vector<std::string>{"text:partial", done(R"({"type":"text","text":"partial"})")}));
  // The done event looks the same as after a proper end, so this warning is what tells the two
  // apart.
  EXPECT_TRUE(capture.contains(
      log::Level::Warn,
      "OpenAI-compatible stream ended without [DONE]; finalizing buffered response provider=openai model=m"));
}

TEST(OpenAiStream, PlainJsonBodyIsReadAsTheRemainder) {
  // Some servers ignore the request to stream and answer with one JSON object. It has no "data:"
  // lines, so it stays in the remainder until finish reads it as a whole answer. The text then
  // comes as one event, and the tool call only within the done event.
  const std::string body =
      R"({"id":"r1","object":"chat.completion","choices":[{"message":{"content":"whole","tool_calls":[{"id":"t1","type":"function","function":{"name":"ls","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  EXPECT_EQ(
      replay(body),
      (std::vector<std::string>{
          "text:whole",
          done(
              R"({"type":"text","text":"whole"},{"type":"tool_use","id":"t1","name":"ls","input":{}})",
              R"(usage={"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,"cache_write_tokens":null})",
              "tool_calls")}));
}

TEST(OpenAiStream, NothingReadableGivesNoEventsAndQuotesTheRest) {
  log::LogCapture capture;
  // The added characters make the text invalid JSON and longer than what is quoted. The object has
  // 38 characters, so the 400 quoted below are the object and 362 of the 600.
  const std::string body = R"({"error":{"message":"quota exceeded"}})" + std::string(600, 'x');
  // Not even a done event is sent, so a reader of the events sees an empty stream and the reason
  // is found only in the log.
  EXPECT_TRUE(replay(body).empty());
  auto warnings = capture.texts(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  const std::string prefix =
      "OpenAI-compatible stream ended without any parseable events provider=openai model=m trailing=";
  // Must stop the test on failure, because substr in the next line throws if the warning is
  // shorter than the prefix.
  ASSERT_EQ(warnings[0].rfind(prefix, 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[0].substr(prefix.size()), body.substr(0, 400));
}

TEST(OpenAiStream, DoneCarriesMetaAndFirstTokenTime) {
  OpenAiStreamParser parser(info());
  std::vector<StreamEvent> events;
  // The first chunk sets the id, model and object. The second has a different id, which must not
  // replace the first.
  parser.feed(
      sse({R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m-2","choices":[{"delta":{"content":""}}]})",
           R"({"id":"other","choices":[]})", "[DONE]"}),
      events);
  ASSERT_EQ(events.size(), 1u);  // an empty content sends nothing but starts the clock
  // A reference into the events, so the vector has to stay unchanged while it is used. std::get
  // throws if the event is of another kind.
  const auto& response = std::get<StreamEvent::Done>(events[0].value).response;
  ASSERT_TRUE(response.meta);
  EXPECT_EQ(response.meta->provider, "openai");
  EXPECT_EQ(response.meta->request_url, "http://h/v1/chat/completions");
  EXPECT_EQ(response.meta->response_id, "chatcmpl-1");
  EXPECT_EQ(response.meta->response_model, "m-2");
  EXPECT_EQ(response.meta->response_object, "chat.completion.chunk");
  EXPECT_TRUE(response.meta->first_token_ms);
  EXPECT_TRUE(response.meta->duration_ms);
  // The empty delta must not leave an empty text block in the message.
  EXPECT_TRUE(response.message.content.empty());
  // When no reasoning came, the field is unset and not an empty string.
  EXPECT_FALSE(response.message.reasoning_content);
}

}  // namespace
}  // namespace uruz
