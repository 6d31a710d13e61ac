/*
 * Pins down the texts that protocol messages are written as and how the readers treat good and bad
 * input, with no transport involved. The writing tests compare whole serialised texts; values that
 * differ per run, the request id and the timestamp, are spliced in, overwritten or matched by
 * pattern. The reading tests pass JSON through read_decision, read_response and read_handshake,
 * which flatten a parsed value or a JsonReadError into one string for the tables. The tests share
 * no state and can run in any order.
 */
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ekt/protocol/ekt_error.hpp"
#include "ekt/protocol/messages.hpp"
#include "error.hpp"

namespace uruz::ekt {
namespace {

TEST(EktEnvelope, RequestIdsAreFreshVersionFourUuids) {
  const EktRequest first = EktRequest::make(kEventMethod, Json::object());
  const EktRequest second = EktRequest::make(kEventMethod, Json::object());
  EXPECT_NE(first.id, second.id);
  for (const auto& id : {first.id, second.id}) {
    // 32 hex digits and 4 dashes. The ASSERT guards the fixed indexes below, the highest of which
    // is 23.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    // The version digit opens the third group, right after the dash at 13. The regex below allows
    // a dash or digit anywhere, so it cannot replace these position checks; it adds that the
    // letters are lower case.
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f-]{36}"))) << id;
  }
}

TEST(EktEnvelope, GoldenTexts) {
  // Null params are written as null rather than left out. The envelope keys keep the order
  // jsonrpc, id, method, params, which is not alphabetical.
  EktRequest request = EktRequest::make(kHandshakeMethod, Json());
  EXPECT_EQ(request.to_text(),
            R"({"jsonrpc":"2.0","id":")" + request.id + R"(","method":"ekt/handshake","params":null})");

  // Keys go in as z before a and y before b, and must come out sorted at both levels, unlike the
  // keys of the envelope around them.
  Json params = Json::object();
  params["z"] = 1;
  params["a"] = Json{{"y", 2}, {"b", 3}};
  const EktNotification note = EktNotification::make(kEventMethod, params);
  EXPECT_EQ(note.to_text(), R"({"jsonrpc":"2.0","method":"ekt/event","params":{"a":{"b":3,"y":2},"z":1}})");
}

TEST(EktEnvelope, HandshakeParamsSortedWithCapabilitiesInOrder) {
  const Json params = HandshakeRequest::make("s-1", "a-1").to_json();
  // Object keys are sorted at both levels, but the capabilities array keeps its own order:
  // "pre_action" stays ahead of "batch".
  EXPECT_EQ(to_text(params),
            R"({"agent_id":"a-1","agent_info":{"capabilities":["pre_action","post_action","pre_prompt","query",)"
            R"("batch"],"framework":"qox-ekt","version":"2.0.2"},"protocol_version":"2.0","session_id":"s-1"})");
}

TEST(EktEnvelope, EventSortedAtDepthZeroWithoutMetadata) {
  EktEvent event = EktEvent::make(EventType::PreAction, "s", "a", Json{{"tool", "bash"}, {"args", Json::object()}});
  // Overwrites the creation time so that the whole text can be compared. Depth is written even
  // when 0, while unset metadata leaves no key at all.
  event.timestamp = "2026-01-02T03:04:05+00:00";
  EXPECT_EQ(to_text(event.to_json()),
            R"({"agent_id":"a","depth":0,"event_type":"pre_action","payload":{"args":{},"tool":"bash"},)"
            R"("session_id":"s","timestamp":"2026-01-02T03:04:05+00:00"})");
  const EktEvent fresh = EktEvent::make(EventType::SessionEnd, "s", "a", Json::object());
  // The clock decides how many fraction digits appear, so none, 3, 6 or 9 are accepted. The offset
  // must read +00:00, not Z.
  EXPECT_TRUE(
      std::regex_match(fresh.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << fresh.timestamp;
}

TEST(EktEnvelope, TimestampFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  struct Case {
    nanoseconds sub;
    const char* text;
  };
  // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing. 1500 microseconds
  // is 1 ms and 500 us, which three digits cannot hold, so it prints as .001500; 120 ms fits in
  // three as .120.
  for (const Case& c : std::vector<Case>{{nanoseconds{0}, "2026-03-04T05:06:07+00:00"},
                                         {milliseconds{120}, "2026-03-04T05:06:07.120+00:00"},
                                         {microseconds{1500}, "2026-03-04T05:06:07.001500+00:00"},
                                         {nanoseconds{7}, "2026-03-04T05:06:07.000000007+00:00"}}) {
    // Converts to the tick of system_clock. The 7 ns case relies on that tick being a nanosecond,
    // as a coarser one would cut the fraction to zero.
    const auto at = time_point_cast<system_clock::duration>(base + c.sub);
    EXPECT_EQ(format_timestamp(at), c.text);
  }
}

TEST(EktEnvelope, EventTypeWordsAndBlockingTypes) {
  struct Case {
    EventType type;
    const char* word;
    bool blocking;
  };
  // The table is written out by hand, so a new event type is covered only once it gets a row here.
  for (const Case& c : std::vector<Case>{{EventType::Handshake, "handshake", true},
                                         {EventType::PreAction, "pre_action", true},
                                         {EventType::PostAction, "post_action", false},
                                         {EventType::PrePrompt, "pre_prompt", true},
                                         {EventType::PostResponse, "post_response", false},
                                         {EventType::SessionStart, "session_start", false},
                                         {EventType::SessionEnd, "session_end", false},
                                         {EventType::Error, "error", false},
                                         {EventType::Query, "query", true},
                                         {EventType::Heartbeat, "heartbeat", false}}) {
    EXPECT_EQ(event_type_word(c.type), c.word);
    EXPECT_EQ(is_blocking(c.type), c.blocking) << c.word;
  }
}

// What a decision text reads as: its debug form, or the reader's error text.
std::string read_decision(const char* text) {
  try {
    // Parsing sits inside the try as well, so a JsonReadError from either step ends up as "error:
    // ...".
    return Decision::read(parse_json(text)).debug_text();
  } catch (const JsonReadError& error) {
    return "error: " + error.message();
  }
}

TEST(EktDecision, ReaderTable) {
  struct Case {
    const char* text;
    const char* expected;  // the debug form, or the start of "error: ..."
  };
  // Null means different things by variant: for allow a null modified_payload equals an absent
  // one, but modify requires the field and takes null as its value. Fields that a variant does not
  // use are ignored, such as a reason on allow, whereas a repeated decision or reason is an error
  // instead of the last one winning. Block needs a reason, defer does not. retry_after_ms has to
  // be a whole number of at least 0, and decision words are case-sensitive.
  const std::vector<Case> cases = {
      {R"({"decision":"allow"})", "Allow { modified_payload: None, metadata: None }"},
      {R"({"decision":"allow","modified_payload":null})", "Allow { modified_payload: None, metadata: None }"},
      {R"({"decision":"allow","reason":"ignored"})", "Allow { modified_payload: None, metadata: None }"},
      {R"({"modified_payload":{"a":1},"decision":"allow"})",
       R"(Allow { modified_payload: Some({"a":1}), metadata: None })"},
      {R"({"decision":"modify"})", "error: missing field `modified_payload`"},
      {R"({"decision":"modify","modified_payload":null})", "Modify { modified_payload: null, metadata: None }"},
      {R"({"decision":"block"})", "error: missing field `reason`"},
      {R"({"decision":"block","reason":"no"})", R"(Block { reason: "no", metadata: None })"},
      {R"({"decision":"defer","reason":"busy"})", "error: missing field `retry_after_ms`"},
      {R"({"decision":"defer","retry_after_ms":-1})", "error: invalid"},
      {R"({"decision":"defer","retry_after_ms":1.5})", "error: invalid"},
      {R"({"decision":"defer","retry_after_ms":250})", "Defer { retry_after_ms: 250, reason: None }"},
      {R"({"decision":"escalate","reason":"r","escalation_target":"ops","extra":1})",
       R"(Escalate { reason: "r", escalation_target: Some("ops") })"},
      {R"({"decision":"ALLOW"})",
       "error: unknown variant `ALLOW`, expected one of `allow`, `block`, `modify`, "
       "`defer`, `escalate`"},
      {R"({"decision":"allow","decision":"block"})", "error: duplicate field `decision`"},
      {R"({"decision":"block","reason":"a","reason":"b"})", "error: duplicate field `reason`"},
      {R"({"reason":"x"})", "error: missing field `decision`"},
      {R"("allow")", "error: invalid type"},
  };
  for (const Case& c : cases) {
    const std::string got = read_decision(c.text);
    // Compares only as many characters as expected has, so "error: invalid" leaves the rest of the
    // message open. A shorter got is taken whole and simply differs.
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.text << " -> " << got;
  }
}

std::string read_response(const char* text) {
  try {
    const EktResponse r = EktResponse::read_text(text);
    std::string out = "id=" + r.id;
    // Result and error are reported independently, so a response with neither is still readable
    // and gives "id=1 no result". The error's data is not printed.
    out += r.result ? " result=" + to_text(r.result->to_value()) : " no result";
    if (r.error) out += " error=" + std::to_string(r.error->code) + ":" + r.error->message;
    return out;
  } catch (const JsonReadError& error) {
    return "error: " + error.message();
  }
}

TEST(EktResponseReader, Table) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A null result or error reads as absent, and unknown keys such as x are ignored. The id is
  // required even when a result is present. The code 4294967296 is 2^32, too large for 32 bits,
  // and is refused rather than wrapped to 0.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"1","result":null})", "id=1 no result"},
      {R"({"jsonrpc":"2.0","id":"1","result":{"decision":"allow"},"x":[1]})", R"(id=1 result={"decision":"allow"})"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"bad","data":{"k":1}}})",
       "id=1 no result error=-32000:bad"},
      {R"({"jsonrpc":"2.0","id":"1","error":null})", "id=1 no result"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"message":"bad"}})", "error: missing field `code`"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":4294967296,"message":"bad"}})", "error: invalid"},
      {R"({"jsonrpc":"2.0","result":1})", "error: missing field `id`"},
      {R"({"jsonrpc":"2.0","id":"1","id":"2"})", "error: duplicate field `id`"},
      {R"(junk)", "error: "},
  };
  for (const Case& c : cases) {
    const std::string got = read_response(c.text);
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.text << " -> " << got;
  }
}

std::string read_handshake(const char* text) {
  try {
    const HandshakeResponse r = HandshakeResponse::read(parse_json(text));
    std::string out = r.protocol_version + " " + r.harness_info.name;
    out += r.session_token ? " token=" + *r.session_token : " no token";
    // Keeps an absent config apart from one whose fields are unset, which prints as "-/-/-".
    if (!r.config) return out + " no config";
    // A generic lambda, so it works for each optional whatever integer type it holds.
    const auto show = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    return out + " config=" + show(r.config->timeout_ms) + "/" + show(r.config->batch_size) + "/" +
           show(r.config->max_depth);
  } catch (const JsonReadError& error) {
    return "error: " + error.message();
  }
}

TEST(EktHandshakeReader, Table) {
  // A fragment without surrounding commas or braces; each row that uses it adds those itself to
  // form a complete object.
  const std::string info = R"("harness_info":{"name":"h","version":"1","capabilities":["pre_action"]})";
  // A null config counts as no config, while a null timeout_ms inside one leaves just that field
  // unset. As with the error code, a max_depth of 2^32 is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocol_version":"2.0"})", "error: missing field `harness_info`"},
      {R"({"protocol_version":"2.0",)" + info + "}", "2.0 h no token no config"},
      {R"({"protocol_version":"2.0",)" + info + R"(,"config":{"timeout_ms":null}})", "2.0 h no token config=-/-/-"},
      {R"({"protocol_version":"2.0",)" + info + R"(,"config":null,"session_token":"t"})", "2.0 h token=t no config"},
      {R"({"protocol_version":"2.0",)" + info + R"(,"config":{"timeout_ms":5000,"batch_size":10,"max_depth":3}})",
       "2.0 h no token config=5000/10/3"},
      {R"({"protocol_version":"2.0",)" + info + R"(,"config":{"max_depth":4294967296}})", "error: invalid"},
      {R"({"protocol_version":"2.0","harness_info":{"name":"h","version":"1"}})",
       "error: missing field `capabilities`"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = read_handshake(text.c_str());
    EXPECT_EQ(got.substr(0, expected.size()), expected) << text << " -> " << got;
  }
}

TEST(EktErrorDisplay, Table) {
  // The transport tests compare against these same texts, so changing a prefix here affects them
  // too. timeout takes milliseconds and appends the unit, and other adds no prefix.
  const std::vector<std::pair<EktError, std::string>> cases = {
      {EktError::transport("x"), "Transport error: x"},
      {EktError::protocol("x"), "Protocol error: x"},
      {EktError::authentication("x"), "Authentication failed: x"},
      {EktError::timeout(10000), "Timeout after 10000ms"},
      {EktError::invalid_event_type("x"), "Invalid event type: x"},
      {EktError::invalid_decision("x"), "Invalid decision: x"},
      {EktError::serialization("x"), "Serialization error: x"},
      {EktError::io("x"), "IO error: x"},
      {EktError::connection_closed(), "Connection closed"},
      {EktError::capability_not_supported("gRPC"), "Capability not supported: gRPC"},
      {EktError::other("just this"), "just this"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
}

}  // namespace
}  // namespace uruz::ekt
