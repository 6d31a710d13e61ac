/*
 * Checks the conversion between MCP records and JSON in both directions. Outgoing records go
 * through `to_json` and `to_text` and are compared as exact text, so key order and left-out
 * members count. Replies go the other way: `parse_json` builds a node, a `*_from_json` reader
 * turns it into a record, and the tests look at its members. Refused inputs stand in tables beside
 * the expected message and run through `error_of`, so the wording of errors is pinned too.
 */
#include "mcp/protocol/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_node.hpp"

namespace uruz {
namespace {

TEST(McpRecordsWrite, ParamsLeaveOutAbsentMembersAndSortTheirKeys) {
  // Neither capability is set, yet `capabilities` itself is still written, as `{}`; only the
  // members inside it are left out.
  InitializeParams plain{"2024-11-05", {}, {"rir-uruz", "1.5.8"}};
  EXPECT_EQ(to_text(to_json(plain)),
            R"({"capabilities":{},"clientInfo":{"name":"rir-uruz","version":"1.5.8"},"protocolVersion":"2024-11-05"})");
  InitializeParams full{"v", {RootsCapability{true}, SamplingCapability{}}, {"n", "1"}};
  EXPECT_EQ(to_text(to_json(full).at("capabilities")), R"({"roots":{"listChanged":true},"sampling":{}})");
  EXPECT_EQ(to_text(to_json(CallToolParams{"t", std::nullopt})), R"({"name":"t"})");
  // Given as z before a and y before b, the keys come out as a, z and b, y: sorting reaches nested
  // objects too.
  EXPECT_EQ(to_text(to_json(CallToolParams{"t", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}})),
            R"({"arguments":{"a":{"b":3,"y":2},"z":1},"name":"t"})");
}

// Gives the message of the JsonReadError, or an empty text when `read` accepts the input, so a
// table entry also fails if its input is wrongly taken. Exceptions of another type pass through.
template <class F>
std::string error_of(const std::string& text, F read) {
  try {
    read(parse_json(text));
  } catch (const JsonReadError& error) {
    return error.message();
  }
  return "";
}

TEST(McpRecordsRead, InitializeResult) {
  InitializeResult none = initialize_result_from_json(parse_json(
      R"({"protocolVersion":"2025-03-26","capabilities":{},"serverInfo":{"name":"s","version":"2"},"instructions":"x"})"));
  EXPECT_EQ(none.protocol_version, "2025-03-26");
  EXPECT_EQ(none.server_info.name, "s");
  EXPECT_EQ(none.server_info.version, "2");
  EXPECT_FALSE(none.capabilities.tools || none.capabilities.resources || none.capabilities.prompts ||
               none.capabilities.logging);

  // An empty object means the capability is present with its flags false, null means it is absent,
  // and `logging` counts as present with a member like `any` inside.
  InitializeResult some = initialize_result_from_json(parse_json(
      R"({"protocolVersion":"v","serverInfo":{"name":"s","version":"1"},
          "capabilities":{"tools":{},"resources":{"subscribe":true},"prompts":null,"logging":{"any":1}}})"));
  ASSERT_TRUE(some.capabilities.tools);
  EXPECT_FALSE(some.capabilities.tools->list_changed);
  ASSERT_TRUE(some.capabilities.resources);
  EXPECT_TRUE(some.capabilities.resources->subscribe);
  EXPECT_FALSE(some.capabilities.resources->list_changed);
  EXPECT_FALSE(some.capabilities.prompts);
  EXPECT_TRUE(some.capabilities.logging);

  struct Case {
    std::string text, want;
  };
  const std::string info = R"("serverInfo":{"name":"s","version":"1"})";
  // Null stands for an absent capability above, but not for a flag inside one: `listChanged` must
  // be a boolean if given. An array is taken as the positional form of a record, so `[]` is
  // refused for its length, not for its type.
  const std::vector<Case> failures = {
      {R"({"protocolVersion":"v","capabilities":{}})", "missing field `serverInfo`"},
      {R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"s"}})", "missing field `version`"},
      {R"({"protocolVersion":"v","capabilities":{"tools":{"listChanged":null}},)" + info + "}",
       "invalid type: null, expected a boolean"},
      {R"({"protocolVersion":"v","capabilities":{"tools":true},)" + info + "}",
       "invalid type: boolean `true`, expected struct ToolsCapability"},
      {R"({"protocolVersion":"v","capabilities":[],)" + info + "}",
       "invalid length 0, expected struct ServerCapabilities with 4 elements"},
      {R"({"capabilities":{},)" + info + "}", "missing field `protocolVersion`"},
      {"[]", "invalid length 0, expected struct InitializeResult with 3 elements"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(c.text, initialize_result_from_json), c.want) << c.text;
}

TEST(McpRecordsRead, ToolListing) {
  // `inputSchema` has to be there, but its value is kept as it comes, even null or an array. A
  // null description reads like a missing one, and the extra `annotations` are passed over.
  ListToolsResult listed = list_tools_result_from_json(parse_json(
      R"({"tools":[{"name":"a","inputSchema":{"type":"object"}},
                   {"name":"b","description":null,"inputSchema":null},
                   {"name":"c","description":"d","inputSchema":[1],"annotations":{}}],
          "nextCursor":"p2"})"));
  ASSERT_EQ(listed.tools.size(), 3u);
  EXPECT_EQ(listed.tools[0].input_schema, (Json{{"type", "object"}}));
  EXPECT_FALSE(listed.tools[0].description);
  EXPECT_FALSE(listed.tools[1].description);
  EXPECT_TRUE(listed.tools[1].input_schema.is_null());
  EXPECT_EQ(listed.tools[2].description, "d");
  EXPECT_EQ(listed.next_cursor, "p2");
  EXPECT_FALSE(list_tools_result_from_json(parse_json(R"({"tools":[]})")).next_cursor);

  EXPECT_EQ(error_of(R"({"tools":[{"name":"a"}]})", list_tools_result_from_json), "missing field `inputSchema`");
  EXPECT_EQ(error_of(R"({"tools":{}})", list_tools_result_from_json), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(R"({})", list_tools_result_from_json), "missing field `tools`");
}

// A tool result's content, one text per item.
std::vector<std::string> content_of(const std::string& text) {
  CallToolResult result = call_tool_result_from_json(parse_json(text));
  // The first entry holds the error flag, so a result without content still gives a list of one.
  std::vector<std::string> out{result.is_error ? "error" : "ok"};
  for (const auto& item : result.content) {
    // `get_if` gives null unless the item holds that alternative, so an item adds at most one
    // entry. In a resource, `-` marks an absent optional member.
    if (auto* t = std::get_if<ToolContent::Text>(&item.value)) out.push_back("text:" + t->text);
    if (auto* i = std::get_if<ToolContent::Image>(&item.value)) out.push_back("image:" + i->mime_type + ":" + i->data);
    if (auto* r = std::get_if<ToolContent::Resource>(&item.value))
      out.push_back("resource:" + r->resource.uri + ":" + r->resource.mime_type.value_or("-") + ":" +
                    r->resource.text.value_or("-") + ":" + r->resource.blob.value_or("-"));
  }
  return out;
}

TEST(McpRecordsRead, ToolResultContent) {
  using Items = std::vector<std::string>;
  // `type` may follow the other members, as in the first item, and a null `blob` reads as absent,
  // hence the last `-`.
  EXPECT_EQ(content_of(R"({"content":[{"text":"hi","type":"text","annotations":{}},
                                       {"type":"image","data":"AAA=","mimeType":"image/png"},
                                       {"type":"resource","resource":{"uri":"file:///a"}},
                                       {"type":"resource","resource":{"uri":"u","mimeType":"m","text":"t","blob":null}}],
                          "isError":true})"),
            (Items{"error", "text:hi", "image:image/png:AAA=", "resource:file:///a:-:-:-", "resource:u:m:t:-"}));
  // A type this client does not know stands in the result as a text of its own.
  EXPECT_EQ(
      content_of(R"({"content":[{"type":"audio","data":"x","mimeType":"audio/wav"},{"type":"text","text":"after"}]})"),
      (Items{"ok", "text:[Unsupported content: audio]", "text:after"}));
  EXPECT_EQ(content_of(R"({"content":[]})"), (Items{"ok"}));

  struct Case {
    std::string text, want;
  };
  // A missing `isError` is taken as false, yet a null one is refused. An unknown type name becomes
  // a text, as above, while a missing or non-text type fails the whole result.
  const std::vector<Case> failures = {
      {R"({"isError":false})", "missing field `content`"},
      {R"({"content":[],"isError":null})", "invalid type: null, expected a boolean"},
      {R"({"content":[{"text":"x"}]})", "missing field `type`"},
      {R"({"content":[{"type":1,"text":"x"}]})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"content":[{"type":"text"}]})", "missing field `text`"},
      {R"({"content":[{"type":"image","data":"x"}]})", "missing field `mimeType`"},
      {R"({"content":[{"type":"resource","resource":{"text":"t"}}]})", "missing field `uri`"},
      {R"({"content":["text"]})", "invalid type: string \"text\", expected internally tagged enum ToolContent"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(c.text, call_tool_result_from_json), c.want) << c.text;
}

}  // namespace
}  // namespace uruz
