/*
 * Turns one parsed JSON entry of the server list into an McpServerConfig, or throws when a part it
 * cannot do without is unusable. Two styles of reading meet here: record shapes passed to
 * read_record are strict, while the lookups through `member` let most optional parts fall back to
 * a default. The entry reader settles the transport first, either from keys beside a transport
 * name or by handing a transport object to the strict reader, and then fills in the rest. A
 * failure inside the OAuth block is caught there and does not reach the caller.
 */
#include "mcp/server_config.hpp"

#include <array>

#include <fmt/format.h>

#include "json/json_read.hpp"

namespace uruz {

using json::Presence;
using json::read_record;
using json::RecordShape;

namespace {

// The order matters: read_tag gives back an index into this list, and the transport reader
// compares it with 0 and 1 and takes the remaining index as the streamable kind.
constexpr std::array<std::string_view, 3> kTransports = {"stdio", "http", "streamable-http"};

// The value of a key; of a key given twice, the later one.
const JsonNode* member(const JsonNode& node, std::string_view key) {
  // The scan runs to the end instead of stopping at the first match, which is what lets a later
  // duplicate win. A key holding null is still found, so callers see a null node and not an absent
  // one.
  const JsonNode* found = nullptr;
  for (const auto& m : node.members)
    if (m.key == key) found = &m.value;
  return found;
}

// Reports the position where the node closes, since an absent field has no position of its own.
[[noreturn]] void missing(const JsonNode& node, std::string_view field) {
  json::fail(fmt::format("missing field `{}`", field), node.close);
}

// A value of the wrong type is reported as missing too: `"name": 5` fails with "missing field
// `name`".
std::string required_text(const JsonNode& node, std::string_view field) {
  const JsonNode* value = member(node, field);
  if (!value || !value->is_string()) missing(node, field);
  return value->string;
}

// An object of text values, or nothing when it is anything else.
std::map<std::string, std::string> lenient_text_map(const JsonNode* value) {
  std::map<std::string, std::string> out;
  if (!value || !value->is_object()) return out;
  for (const auto& m : value->members) {
    // One value that is not text discards the whole map, entries already copied included: {"A":
    // "1", "B": 2} gives an empty map, not just A.
    if (!m.value.is_string()) return {};
    out[m.key] = m.value.string;
  }
  return out;
}

// All or nothing like the map above: ["-y", 1] gives an empty list, so a command never runs with
// only part of its arguments.
std::vector<std::string> lenient_text_list(const JsonNode* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : value->items) {
    if (!item.is_string()) return {};
    out.push_back(item.string);
  }
  return out;
}

// Header values may be secrets: a malformed header map is reported without them.
std::map<std::string, std::string> strict_headers(const JsonNode& value) {
  // A string here may itself be header text, so it gets a fixed message before read_map sees it.
  if (value.is_string()) json::fail("invalid type: string, expected a map", value.end);
  std::map<std::string, std::string> out;
  json::read_map(value, [&](const std::string& key, const auto&, const JsonNode& v) {
    if (!v.is_string()) json::invalid_type(v, "a string");
    out[key] = v.string;
  });
  return out;
}

// Only a node parsed as an unsigned number counts; a negative number, a text or null gives
// nothing, and the caller then applies its default.
std::optional<uint64_t> whole_number(const JsonNode* value) {
  if (!value || value->type != JsonNode::Type::Unsigned) return std::nullopt;
  return value->unsigned_value;
}

}  // namespace

McpTransportConfig mcp_transport_config_from_json(const JsonNode& node) {
  const size_t variant = json::read_tag(node, "type", "internally tagged enum McpTransportConfig", kTransports);
  // In an array the tag takes the first item, so the fields start one place later.
  const size_t offset = node.is_array() ? 1 : 0;
  McpTransportConfig out;
  if (variant == 0) {
    // Built once on the first call and deliberately never destroyed, so it stays valid for code
    // still running while the program exits. The index passed to the callback follows the order of
    // the fields listed here.
    static const RecordShape& shape =
        *new RecordShape{"struct variant McpTransportConfig::Stdio", {{"command"}, {"args", Presence::Defaulted}}};
    McpTransportConfig::Stdio stdio;
    read_record(
        node, shape,
        [&](size_t i, const JsonNode& v) {
          if (i == 0) stdio.command = json::read_string(v);
          else stdio.args = json::read_string_list(v);
        },
        "type", offset);
    out.value = std::move(stdio);
    return out;
  }
  // Both HTTP kinds have the same two fields, so one shape reads either; only the alternative
  // stored at the end differs.
  static const RecordShape& http_shape =
      *new RecordShape{"struct variant McpTransportConfig::Http", {{"url"}, {"headers", Presence::Defaulted}}};
  std::string url;
  std::map<std::string, std::string> headers;
  read_record(
      node, http_shape,
      [&](size_t i, const JsonNode& v) {
        if (i == 0) url = json::read_string(v);
        else headers = strict_headers(v);
      },
      "type", offset);
  if (variant == 1) out.value = McpTransportConfig::Http{std::move(url), std::move(headers)};
  else out.value = McpTransportConfig::StreamableHttp{std::move(url), std::move(headers)};
  return out;
}

OAuthConfig oauth_config_from_json(const JsonNode& node) {
  // The camelCase spellings are what an `oauth` block of the HCL file turns into.
  static const RecordShape& shape = *new RecordShape{"struct OAuthConfig",
                                                     {{"auth_url", Presence::Required, "authUrl"},
                                                      {"token_url", Presence::Required, "tokenUrl"},
                                                      {"client_id", Presence::Required, "clientId"},
                                                      {"client_secret", Presence::Optional, "clientSecret"},
                                                      {"scopes", Presence::Defaulted},
                                                      {"redirect_uri", Presence::Required, "redirectUri"},
                                                      {"access_token", Presence::Optional, "accessToken"}}};
  OAuthConfig out;
  // The case numbers are positions in the shape above: a field inserted or moved there must be
  // moved here as well.
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.auth_url = json::read_string(v); break;
      case 1: out.token_url = json::read_string(v); break;
      case 2: out.client_id = json::read_string(v); break;
      case 3: out.client_secret = json::read_optional<std::string>(&v, json::read_string); break;
      case 4: out.scopes = json::read_string_list(v); break;
      case 5: out.redirect_uri = json::read_string(v); break;
      case 6: out.access_token = json::read_optional<std::string>(&v, json::read_string); break;
    }
  });
  return out;
}

McpServerConfig mcp_server_config_from_json(const JsonNode& node) {
  if (!node.is_object()) json::invalid_type(node, "a map");
  McpServerConfig out;

  // Checked before the name, so an entry lacking both is reported for its transport.
  const JsonNode* transport = member(node, "transport");
  if (!transport) missing(node, "transport");
  if (transport->is_string()) {
    const std::string& kind = transport->string;
    if (kind == "stdio") {
      // Only the command is required in this form. Malformed arguments become an empty list,
      // whereas the object form below rejects them.
      out.transport.value =
          McpTransportConfig::Stdio{required_text(node, "command"), lenient_text_list(member(node, "args"))};
    } else if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") {
      std::string url = required_text(node, "url");
      auto headers = lenient_text_map(member(node, "headers"));
      if (kind == "http") out.transport.value = McpTransportConfig::Http{std::move(url), std::move(headers)};
      else out.transport.value = McpTransportConfig::StreamableHttp{std::move(url), std::move(headers)};
    } else {
      // The underscore spelling is accepted above but is not in the list this message offers.
      json::fail(json::unknown_variant_message(kind, kTransports), transport->end);
    }
  } else if (transport->is_object()) {
    out.transport = mcp_transport_config_from_json(*transport);
  } else {
    json::fail("transport must be a string or object", transport->end);
  }

  out.name = required_text(node, "name");
  // Strict: a text such as "false" must not switch a server on.
  if (const JsonNode* enabled = member(node, "enabled")) out.enabled = json::read_bool(*enabled);
  out.env = lenient_text_map(member(node, "env"));
  if (const JsonNode* oauth = member(node, "oauth")) {
    // The assignment happens only after the whole block was read, so a failure halfway leaves
    // `oauth` empty and not partly filled.
    try {
      out.oauth = oauth_config_from_json(*oauth);
    } catch (const JsonReadError&) {
      // Unusable OAuth settings leave the server without OAuth.
    }
  }
  const JsonNode* timeout = member(node, "tool_timeout_secs");
  // The second spelling is tried only when the first is absent, not when it is unusable:
  // "tool_timeout_secs": "30" beside "toolTimeoutSecs": 20 gives 60. A 0 is a whole number and is
  // kept.
  if (!timeout) timeout = member(node, "toolTimeoutSecs");
  out.tool_timeout_secs = whole_number(timeout).value_or(60);
  const JsonNode* max_message = member(node, "max_message_bytes");
  if (!max_message) max_message = member(node, "maxMessageBytes");
  // A bound of 0 would refuse every message: it takes the default too.
  if (auto bytes = whole_number(max_message); bytes && *bytes > 0) out.max_message_bytes = *bytes;
  return out;
}

}  // namespace uruz
