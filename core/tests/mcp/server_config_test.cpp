/*
 * Checks how an MCP server entry becomes an `McpServerConfig`, from JSON text and through the HCL
 * configuration. `read` parses a text and hands it to the reader; `read_error` wraps it to turn a
 * refusal into text. The tables separate two policies: malformed optional parts fall back to their
 * defaults, while a bad name, transport or `enabled` switch refuses the entry. The last test goes
 * through `CodeConfig::from_hcl` to see that both ways of writing `oauth` end in the same fields.
 */
#include "mcp/server_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/code_config.hpp"
#include "error.hpp"
#include "json/json_node.hpp"

namespace uruz {
namespace {

McpServerConfig read(const std::string& json) {
  return mcp_server_config_from_json(JsonNode::from_value(Json::parse(json)));
}

// An accepted entry gives an empty text, which matches no expected error, so a case also fails
// when the reader becomes too lenient.
std::string read_error(const std::string& json) {
  try {
    read(json);
  } catch (const JsonReadError& error) {
    return error.what();
  }
  return "";
}

TEST(McpServerConfig, ReadsTheTransportForms) {
  McpServerConfig stdio = read(R"({"name": "s", "transport": "stdio", "command": "run", "args": ["-v"]})");
  auto* s = std::get_if<McpTransportConfig::Stdio>(&stdio.transport.value);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->command, "run");
  EXPECT_EQ(s->args, std::vector<std::string>{"-v"});

  // As a plain string the transport may be spelled with an underscore; the object form refuses
  // that spelling, as the table of errors below shows.
  McpServerConfig underscore = read(R"({"name": "h", "transport": "streamable_http", "url": "http://127.0.0.1:1"})");
  EXPECT_TRUE(std::holds_alternative<McpTransportConfig::StreamableHttp>(underscore.transport.value));

  // With an object, the transport's fields come from the object: its url wins over the one beside
  // it in the entry.
  McpServerConfig object = read(
      R"({"name": "o", "url": "http://entry", "transport": {"type": "http", "url": "http://object", "headers": {"A": "b"}}})");
  auto* h = std::get_if<McpTransportConfig::Http>(&object.transport.value);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->url, "http://object");
  EXPECT_EQ(h->headers.at("A"), "b");
}

TEST(McpServerConfig, ReadsOptionalPartsLeniently) {
  // Rows fill the members by position, so the order here must match them. A row that stops after
  // `args` expects the default message limit, 16 << 20 = 16777216 bytes.
  struct Case {
    std::string extra;
    bool enabled;
    size_t env_size;
    bool has_oauth;
    uint64_t timeout;
    size_t args;
    size_t max_message = size_t{16} << 20;
  };
  const std::string base = R"("name": "s", "transport": "stdio", "command": "c")";
  // One bad value discards the whole part: `["a", 1]` gives no args rather than one. The
  // snake_case name wins over camelCase, so 30 beats 90. A time-out of 0 is kept, but a message
  // limit of 0 gives the default. `oauth` is dropped, with the server still read, when
  // `redirect_uri` is missing, when a field comes under both spellings or when `scopes` is null.
  const std::vector<Case> cases = {
      {"", true, 0, false, 60, 0},
      {R"("enabled": false)", false, 0, false, 60, 0},
      {R"("env": {"A": "1", "B": "2"})", true, 2, false, 60, 0},
      {R"("env": {"A": 1})", true, 0, false, 60, 0},
      {R"("args": ["a", 1])", true, 0, false, 60, 0},
      {R"("args": ["a", "b"])", true, 0, false, 60, 2},
      {R"("tool_timeout_secs": 30, "toolTimeoutSecs": 90)", true, 0, false, 30, 0},
      {R"("toolTimeoutSecs": 90)", true, 0, false, 90, 0},
      {R"("tool_timeout_secs": -1)", true, 0, false, 60, 0},
      {R"("tool_timeout_secs": 2.5)", true, 0, false, 60, 0},
      {R"("tool_timeout_secs": "5")", true, 0, false, 60, 0},
      {R"("tool_timeout_secs": 0)", true, 0, false, 0, 0},
      {R"("max_message_bytes": 1024)", true, 0, false, 60, 0, 1024},
      {R"("maxMessageBytes": 2048)", true, 0, false, 60, 0, 2048},
      {R"("max_message_bytes": 0)", true, 0, false, 60, 0},
      {R"("max_message_bytes": "5")", true, 0, false, 60, 0},
      {R"("oauth": {"auth_url": "a", "token_url": "t", "client_id": "c", "redirect_uri": "r"})", true, 0, true, 60, 0},
      {R"("oauth": {"auth_url": "a", "token_url": "t", "client_id": "c"})", true, 0, false, 60, 0},
      {R"("oauth": {"authUrl": "a", "tokenUrl": "t", "clientId": "c", "redirectUri": "r"})", true, 0, true, 60, 0},
      {R"("oauth": {"auth_url": "a", "authUrl": "a", "token_url": "t", "client_id": "c", "redirect_uri": "r"})", true,
       0, false, 60, 0},
      {R"("oauth": {"auth_url": "a", "token_url": "t", "client_id": "c", "redirect_uri": "r", "scopes": null})", true,
       0, false, 60, 0},
  };
  for (const auto& c : cases) {
    const std::string json = "{" + base + (c.extra.empty() ? "" : ", " + c.extra) + "}";
    McpServerConfig config = read(json);
    EXPECT_EQ(config.enabled, c.enabled) << json;
    EXPECT_EQ(config.env.size(), c.env_size) << json;
    EXPECT_EQ(config.oauth.has_value(), c.has_oauth) << json;
    EXPECT_EQ(config.tool_timeout_secs, c.timeout) << json;
    // `get` throws if the transport is not stdio; `base` sets stdio for all rows.
    EXPECT_EQ(std::get<McpTransportConfig::Stdio>(config.transport.value).args.size(), c.args) << json;
    EXPECT_EQ(config.max_message_bytes, c.max_message) << json;
  }
}

TEST(McpServerConfig, RefusesAMissingOrMalformedNameTransportOrSwitch) {
  struct Case {
    std::string json;
    std::string error;
  };
  // With neither name nor transport the error names the transport, so that is checked first. A
  // name of the wrong type is reported as missing. Inside a transport object the args are read
  // strictly: `["a", 1]` is an error here, whereas the same list beside a string transport is
  // dropped.
  const std::vector<Case> cases = {
      {R"({"transport": "stdio", "command": "c"})", "missing field `name`"},
      {R"({"command": "c"})", "missing field `transport`"},
      {R"({"name": 5, "transport": "stdio", "command": "c"})", "missing field `name`"},
      {R"({"name": "s", "transport": "stdio"})", "missing field `command`"},
      {R"({"name": "s", "transport": "http"})", "missing field `url`"},
      {R"({"name": "s", "transport": "sse"})",
       "unknown variant `sse`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"name": "s", "transport": 3})", "transport must be a string or object"},
      {R"({"name": "s", "transport": {"type": "streamable_http", "url": "u"}})",
       "unknown variant `streamable_http`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"name": "s", "transport": {"url": "u"}})", "missing field `type`"},
      {R"({"name": "s", "transport": {"type": "stdio", "command": "c", "args": ["a", 1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name": "s", "transport": {"type": "http", "url": "u", "headers": {"A": 1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name": "s", "transport": {"type": "stdio"}})", "missing field `command`"},
      {R"(["s"])", "invalid type: sequence, expected a map"},
      // A text or a number is not read as a switch: "false" would otherwise enable the server.
      {R"({"name": "s", "transport": "stdio", "command": "c", "enabled": "false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"name": "s", "transport": "stdio", "command": "c", "enabled": 0})",
       "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(McpServerConfig, OAuthIsReadAsABlockAndAsAnObject) {
  CodeConfig config = CodeConfig::from_hcl(R"(
mcp_servers {
  name = "block"
  transport = "http"
  url = "http://127.0.0.1:9"
  oauth {
    auth_url = "a"
    token_url = "t"
    client_id = "c"
    client_secret = "s"
    scopes = ["x", "y"]
    redirect_uri = "r"
    access_token = "tok"
  }
}
mcp_servers {
  name = "object"
  transport = "http"
  url = "http://127.0.0.1:9"
  tool_timeout_secs = 15
  oauth = { auth_url = "a", token_url = "t", client_id = "c", client_secret = "s", redirect_uri = "r" }
}
)");
  // The servers are kept in the order written, which the indexes below rely on: 0 is the block
  // form, 1 the object form.
  ASSERT_EQ(config.mcp_servers.size(), 2u);
  for (const auto& server : config.mcp_servers) {
    SCOPED_TRACE(server.name);
    ASSERT_TRUE(server.oauth);
    EXPECT_EQ(server.oauth->auth_url, "a");
    EXPECT_EQ(server.oauth->token_url, "t");
    EXPECT_EQ(server.oauth->client_id, "c");
    EXPECT_EQ(server.oauth->client_secret, "s");
    EXPECT_EQ(server.oauth->redirect_uri, "r");
  }
  EXPECT_EQ(config.mcp_servers[0].oauth->scopes, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(config.mcp_servers[0].oauth->access_token, "tok");
  // Not given in the object, so it stays unset rather than becoming an empty text.
  EXPECT_EQ(config.mcp_servers[1].oauth->access_token, std::nullopt);
  EXPECT_EQ(config.mcp_servers[1].tool_timeout_secs, 15u);  // arrives as "toolTimeoutSecs"
}

}  // namespace
}  // namespace uruz
