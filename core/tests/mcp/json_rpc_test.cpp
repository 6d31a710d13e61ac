/*
 * Checks how JSON-RPC messages are written to and read from JSON, and how received notifications
 * become typed values. Writing is compared directly as text. For reading, two helper functions
 * turn the outcome, a value or a JsonReadError, into one line of text, so accepted and refused
 * inputs can share one table. A received text goes through parse_json, then the record reader, and
 * a notification goes on to McpNotification::from_json_rpc. The rows share no state, so they can
 * be added or reordered freely.
 */
#include "mcp/protocol/json_rpc.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_node.hpp"

namespace uruz {
namespace {

// The envelope keeps its declared order (jsonrpc, id, method, params), while keys inside params
// come out sorted: the arguments b, a are written as a, b.
TEST(JsonRpcWrite, RequestsAndNotificationsAreCompactInDeclaredOrder) {
  struct Case {
    std::string got, want;
  };
  // Params that were not given are left out, but an empty array still counts as given and is
  // written as []. The id 18446744073709551615 is the largest 64-bit value, so it would break if
  // ids passed through a signed or floating-point type.
  const std::vector<Case> cases = {
      {to_text(JsonRpcRequest(2, "tools/list")), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
      {to_text(JsonRpcRequest(3, "tools/call", Json{{"name", "t"}, {"arguments", {{"b", 1}, {"a", 2}}}})),
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"t"}})"},
      {to_text(JsonRpcRequest(18446744073709551615ull, "x", Json::array())),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x","params":[]})"},
      {to_text(JsonRpcNotification("notifications/initialized")),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {to_text(JsonRpcNotification("n", Json{{"k", "\"q\"\n"}})),
       R"({"jsonrpc":"2.0","method":"n","params":{"k":"\"q\"\n"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The outcome of reading a response, as one comparable text.
std::string read_response(const std::string& text) {
  try {
    // Parsing and conversion both sit inside the try, so malformed JSON and a record that breaks
    // the rules end in the same "fails: " form.
    JsonRpcResponse r = json_rpc_response_from_json(parse_json(text));
    std::string out = "jsonrpc=" + r.jsonrpc;
    // "-" stands for an absent value. An absent id and a null id therefore read alike, and so do
    // an absent and a null result.
    out += " id=" + (r.id ? std::to_string(*r.id) : "-");
    out += " result=" + (r.result ? r.result->dump() : "-");
    // The error part is added only when there is one, so an expected text without " error=" also
    // checks that no error was read. Absent error data shows as a final "-".
    if (r.error)
      out += " error=" + std::to_string(r.error->code) + "/" + r.error->message + "/" +
             (r.error->data ? r.error->data->dump() : "-");
    return out;
  } catch (const JsonReadError& error) {
    return std::string("fails: ") + error.message();
  }
}

// Only jsonrpc is required at the top level, and its value is not checked: "1.0" passes. An error
// object needs both code and message, while data is optional. Result and error may both be
// present, or both be missing.
TEST(JsonRpcRead, ResponsesFollowTheRecordRules) {
  struct Case {
    std::string text, want;
  };
  // The number rows sit at the edges of their types: code -2147483648 is the smallest i32 and
  // passes, while 2147483648 is one above the largest and fails. Unknown fields are skipped, but a
  // repeated known field is refused. A record may also come as an array in field order, which must
  // then hold every field: four for a response and three for its error, with null for the absent
  // ones.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"b":1,"a":2}})", R"(jsonrpc=2.0 id=1 result={"a":2,"b":1})"},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "jsonrpc=2.0 id=1 result=-"},
      {R"({"id":1,"result":{}})", "fails: missing field `jsonrpc`"},
      {R"({"jsonrpc":"1.0","id":1,"result":0})", "jsonrpc=1.0 id=1 result=0"},
      {R"({"jsonrpc":7,"id":1})", "fails: invalid type: integer `7`, expected a string"},
      {R"({"jsonrpc":"2.0","id":"1","result":0})", "fails: invalid type: string \"1\", expected u64"},
      {R"({"jsonrpc":"2.0","id":-1,"result":0})", "fails: invalid value: integer `-1`, expected u64"},
      {R"({"jsonrpc":"2.0","id":1.5,"result":0})", "fails: invalid type: floating point `1.5`, expected u64"},
      {R"({"jsonrpc":"2.0","result":0})", "jsonrpc=2.0 id=- result=0"},
      {R"({"jsonrpc":"2.0","id":null,"result":0})", "jsonrpc=2.0 id=- result=0"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615})", "jsonrpc=2.0 id=18446744073709551615 result=-"},
      {R"({"jsonrpc":"2.0","id":4,"result":1,"error":{"code":-32000,"message":"m"}})",
       "jsonrpc=2.0 id=4 result=1 error=-32000/m/-"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-2147483648,"message":"m","data":[1]}})",
       "jsonrpc=2.0 id=4 result=- error=-2147483648/m/[1]"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":2147483648,"message":"m"}})",
       "fails: invalid value: integer `2147483648`, expected i32"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":1.5,"message":"m"}})",
       "fails: invalid type: floating point `1.5`, expected i32"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"message":"m"}})", "fails: missing field `code`"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":1}})", "fails: missing field `message`"},
      {R"({"jsonrpc":"2.0","id":4,"error":null})", "jsonrpc=2.0 id=4 result=-"},
      {R"({"jsonrpc":"2.0","id":5,"extra":{"deep":[1,2]},"result":true})", "jsonrpc=2.0 id=5 result=true"},
      {R"({"jsonrpc":"2.0","id":5,"id":6,"result":true})", "fails: duplicate field `id`"},
      {R"(["2.0",7,{"x":1},null])", R"(jsonrpc=2.0 id=7 result={"x":1})"},
      {R"(["2.0",7,null])", "fails: invalid length 3, expected struct JsonRpcResponse with 4 elements"},
      {R"(["2.0",7,null,[1,"m"]])", "fails: invalid length 2, expected struct JsonRpcError with 3 elements"},
      {R"("text")", "fails: invalid type: string \"text\", expected struct JsonRpcResponse"},
  };
  // The input is added to the failure message because many rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(read_response(c.text), c.want) << c.text;
}

TEST(JsonRpcRead, TextMustHoldOneValue) {
  // White space around the single value is accepted, and a response holding nothing but jsonrpc is
  // complete enough to read.
  EXPECT_NO_THROW(json_rpc_response_from_json(parse_json(" \t{\"jsonrpc\":\"2.0\"}\r\n")));
  try {
    json_rpc_response_from_json(parse_json(R"({"jsonrpc":"2.0"} x)"));
    // Reached only when nothing was thrown. ADD_FAILURE records the failure without throwing, so
    // the handler below does not catch it.
    ADD_FAILURE() << "trailing characters were accepted";
  } catch (const JsonReadError& error) {
    EXPECT_NE(std::string(error.what()).find("trailing characters"), std::string::npos) << error.what();
  }
}

// The outcome of reading a notification and typing it.
std::string notification_kind(const std::string& text) {
  // Declared outside the try because typing happens after it: only reading errors become "fails:
  // ", and an exception from the typing step would fail the test.
  JsonRpcNotification n;
  try {
    n = json_rpc_notification_from_json(parse_json(text));
  } catch (const JsonReadError& error) {
    return std::string("fails: ") + error.message();
  }
  McpNotification typed = McpNotification::from_json_rpc(n);
  // The lambda names its return type because some branches return a literal and others a
  // std::string, and std::visit needs the same type for every alternative.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // With if constexpr, only the branch for the alternative at hand is compiled, so each
        // branch may use fields the other types lack. The last branch takes whatever is left and
        // needs a method and params.
        if constexpr (std::is_same_v<T, McpNotification::ToolsListChanged>) return "tools changed";
        else if constexpr (std::is_same_v<T, McpNotification::ResourcesListChanged>) return "resources changed";
        else if constexpr (std::is_same_v<T, McpNotification::PromptsListChanged>) return "prompts changed";
        else if constexpr (std::is_same_v<T, McpNotification::Progress>)
          return "progress '" + v.progress_token + "' " + std::to_string(v.progress) + " " +
                 (v.total ? std::to_string(*v.total) : "-");
        else if constexpr (std::is_same_v<T, McpNotification::Log>)
          return "log " + v.level + " " + v.logger.value_or("-") + " " + v.data.dump();
        else return "unknown " + v.method + " " + (v.params ? v.params->dump() : "-");
      },
      typed.value);
}

// The method must match exactly, including case, and anything else is kept as unknown with its
// params. Bad params do not fail the typing: a field of the wrong type falls back to its default,
// so level 3 reads as "info" and progress "1" as 0.
TEST(McpNotification, TypesReceivedNotificationsByMethod) {
  struct Case {
    std::string text, want;
  };
  // For notifications/message, an empty params object gives a log with defaults, but absent or
  // null params make it unknown. Progress accepts even an array and then uses its defaults. The
  // six decimals come from std::to_string, which prints 5 as 5.000000.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"x":1}})", "tools changed"},
      {R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})", "resources changed"},
      {R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})", "prompts changed"},
      {R"({"jsonrpc":"2.0","method":"Notifications/tools/list_changed"})",
       "unknown Notifications/tools/list_changed -"},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", "log info - null"},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"error","logger":"db","data":{"k":"v"}}})",
       R"(log error db {"k":"v"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":3,"logger":null,"data":"s"}})",
       R"(log info - "s")"},
      {R"({"jsonrpc":"2.0","method":"notifications/message"})", "unknown notifications/message -"},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":null})", "unknown notifications/message -"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":5}})",
       "progress '' 5.000000 -"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1,"total":4}})",
       "progress 't' 1.000000 4.000000"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":"1","total":0.5}})",
       "progress '' 0.000000 0.500000"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":[1,2]})", "progress '' 0.000000 -"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"a":1}})",
       R"(unknown notifications/initialized {"a":1})"},
      {R"({"jsonrpc":"x","method":"m"})", "unknown m -"},
      {R"({"method":"m"})", "fails: missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0"})", "fails: missing field `method`"},
      {R"(["2.0","m"])", "fails: invalid length 2, expected struct JsonRpcNotification with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_kind(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace uruz
