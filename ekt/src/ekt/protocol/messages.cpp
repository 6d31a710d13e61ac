/*
 * Turns the protocol's records into JSON and back. Outgoing records are stamped by their make
 * functions (version, fresh id, current time) and then written by to_text or to_json. Incoming
 * ones go through the JSON record reader: each reader pairs a shape, which lists the fields and
 * whether they are required, with a handler that stores a field by its index in that list. A
 * decision takes two passes over the same node, first for its tag and then for the fields that tag
 * calls for.
 */
#include "ekt/protocol/messages.hpp"

#include <array>

#include "json/json_read.hpp"
#include "utc_time.hpp"
#include "uuid.hpp"

namespace uruz::ekt {

namespace {

using json::Presence;
using json::RecordShape;

// Makes the log form of an optional value for debug_text: a held number 5 gives Some(5), an unset
// one None.
std::string describe_optional_json(const std::optional<Json>& value) {
  return value ? "Some(" + uruz::to_text(*value) + ")" : "None";
}

// The string goes through Json so that it comes out quoted and escaped: x gives Some("x"), and a
// line feed inside cannot break the log line.
std::string describe_optional_string(const std::optional<std::string>& value) {
  return value ? "Some(" + uruz::to_text(Json(*value)) + ")" : "None";
}

// Refuses whatever is not an object, null included, so a caller for whom null means absent has to
// test for it first.
Json read_object_value(const JsonNode& node) {
  if (!node.is_object()) json::invalid_type(node, "a map");
  return node.to_value();
}

HarnessInfo read_harness_info(const JsonNode& node) {
  // Built on first use and never freed, like the other shapes here, so it outlives a thread still
  // reading while the process exits. The handler's index i follows the order of the fields listed
  // in the shape; reordering one means reordering the cases too.
  static const RecordShape& shape =
      *new RecordShape{"struct HarnessInfo", {{"name"}, {"version"}, {"capabilities"}}, {}};
  HarnessInfo out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.name = json::read_string(v); break;
      case 1: out.version = json::read_string(v); break;
      case 2: out.capabilities = json::read_string_list(v); break;
    }
  });
  return out;
}

HarnessConfig read_harness_config(const JsonNode& node) {
  // Each setting is optional on its own, so an empty object reads as a config with nothing set.
  static const RecordShape& shape = *new RecordShape{
      "struct HarnessConfig",
      {{"timeout_ms", Presence::Optional}, {"batch_size", Presence::Optional}, {"max_depth", Presence::Optional}},
      {}};
  HarnessConfig out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.timeout_ms = json::read_optional<uint64_t>(&v, json::read_u64); break;
      case 1: out.batch_size = json::read_optional<uint64_t>(&v, json::read_u64); break;
      case 2: out.max_depth = json::read_optional<uint32_t>(&v, json::read_u32); break;
    }
  });
  return out;
}

// The order is tied to the switch in Decision::read, which gets a tag's index in this list:
// "allow" is 0, "escalate" is 4.
constexpr std::array<std::string_view, 5> kDecisionTags = {"allow", "block", "modify", "defer", "escalate"};

}  // namespace

const std::vector<std::string>& advertised_capabilities() {
  // Never freed: runtime threads may still read it while the process exits.
  static const std::vector<std::string>& capabilities =
      *new std::vector<std::string>{"pre_action", "post_action", "pre_prompt", "query", "batch"};
  return capabilities;
}

std::string new_request_id() { return new_uuid(); }

EktRequest EktRequest::make(std::string_view method, Json params) {
  return EktRequest{std::string(kJsonRpcVersion), new_request_id(), std::string(method), std::move(params)};
}

// The id is handed over as JSON text, quotes included, the same form wait_for uses as its key. The
// uruz:: prefix is needed because this member hides the free function of the same name.
std::string EktRequest::to_text() const {
  return jsonrpc::envelope_text(jsonrpc, uruz::to_text(Json(id)), method, &params);
}

EktNotification EktNotification::make(std::string_view method, Json params) {
  return EktNotification{std::string(kJsonRpcVersion), std::string(method), std::move(params)};
}

// The empty second argument takes the place of the id's text, which leaves the envelope without an
// "id".
std::string EktNotification::to_text() const { return jsonrpc::envelope_text(jsonrpc, {}, method, &params); }

EktResponse EktResponse::read_text(std::string_view text) { return json::read_text(text, EktResponse::read); }

EktResponse EktResponse::read(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{
      "struct EktResponse", {{"jsonrpc"}, {"id"}, {"result", Presence::Optional}, {"error", Presence::Optional}}, {}};
  EktResponse out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.jsonrpc = json::read_string(v); break;
      case 1: out.id = json::read_string(v); break;
      case 2:
        // The node itself is stored rather than a converted value. A null result stays unset, so
        // the caller cannot tell "result": null from a missing key.
        if (!v.is_null()) out.result = v;
        break;
      case 3:
        if (!v.is_null()) out.error = jsonrpc::error_object_from_json(v, "struct EktErrorObject");
        break;
    }
  });
  return out;
}

HandshakeRequest HandshakeRequest::make(std::string session_id, std::string agent_id) {
  return HandshakeRequest{
      std::string(kProtocolVersion),
      AgentInfo{std::string(kFrameworkName), std::string(kFrameworkVersion), advertised_capabilities()},
      std::move(session_id), std::move(agent_id)};
}

Json HandshakeRequest::to_json() const {
  Json info = Json::object();
  info["framework"] = agent_info.framework;
  info["version"] = agent_info.version;
  info["capabilities"] = agent_info.capabilities;
  Json out = Json::object();
  out["protocol_version"] = protocol_version;
  out["agent_info"] = std::move(info);
  out["session_id"] = session_id;
  out["agent_id"] = agent_id;
  return out;
}

HandshakeResponse HandshakeResponse::read(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{
      "struct HandshakeResponse",
      {{"protocol_version"}, {"harness_info"}, {"session_token", Presence::Optional}, {"config", Presence::Optional}},
      {}};
  HandshakeResponse out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.protocol_version = json::read_string(v); break;
      case 1: out.harness_info = read_harness_info(v); break;
      case 2: out.session_token = json::read_optional<std::string>(&v, json::read_string); break;
      case 3: out.config = json::read_optional<HarnessConfig>(&v, read_harness_config); break;
    }
  });
  return out;
}

HandshakeResponse HandshakeResponse::read(const Json& value) { return read(JsonNode::from_value(value)); }

// The words stand in the order of the enumerators and are looked up by number: PrePrompt is 3 and
// gives "pre_prompt". A new event type needs its word at the same place; at() throws
// std::out_of_range for a number past the last word.
std::string_view event_type_word(EventType type) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "handshake",     "pre_action",  "post_action", "pre_prompt", "post_response",
      "session_start", "session_end", "error",       "query",      "heartbeat"};
  return kWords.at(static_cast<size_t>(type));
}

bool is_blocking(EventType type) {
  return type == EventType::Handshake || type == EventType::PreAction || type == EventType::PrePrompt ||
         type == EventType::Query;
}

// Only the zone's spelling is changed here: a text ending in 10:00:00.250Z comes out ending in
// 10:00:00.250+00:00.
std::string format_timestamp(std::chrono::system_clock::time_point at) {
  std::string text = format_rfc3339(UtcTime::from(at));
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

EktEvent EktEvent::make(EventType type, std::string session_id, std::string agent_id, Json payload) {
  EktEvent event;
  event.event_type = type;
  event.session_id = std::move(session_id);
  event.agent_id = std::move(agent_id);
  // The time is that of creation, so a wait before sending does not show in the event.
  event.timestamp = format_timestamp(std::chrono::system_clock::now());
  event.depth = 0;
  event.payload = std::move(payload);
  return event;
}

Json EktEvent::to_json() const {
  Json out = Json::object();
  out["event_type"] = std::string(event_type_word(event_type));
  out["session_id"] = session_id;
  out["agent_id"] = agent_id;
  out["timestamp"] = timestamp;
  out["depth"] = depth;
  out["payload"] = payload;
  if (metadata) out["metadata"] = *metadata;
  return out;
}

// Reads the tag first, then reads the same node again with the shape of the chosen variant. The
// record reader is given the tag's name so that it does not take "decision" for a field of the
// variant.
Decision Decision::read(const JsonNode& node) {
  // The record reader passes over the tag member, so a second tag is refused here.
  if (node.is_object()) {
    bool seen = false;
    for (const auto& member : node.members) {
      if (member.key != "decision") continue;
      // The error points at the end of the second key, where the repeat is found.
      if (seen) json::fail("duplicate field `decision`", member.key_end);
      seen = true;
    }
  }
  // A node that is no object skips the check above and reaches this call as it is.
  const size_t tag = json::read_tag(node, "decision", "internally tagged enum Decision", kDecisionTags);
  return json::at_end_of(node, [&]() -> Decision {
    switch (tag) {
      case 0: {
        static const RecordShape& shape =
            *new RecordShape{"struct variant Decision::Allow",
                             {{"modified_payload", Presence::Optional}, {"metadata", Presence::Optional}},
                             {}};
        Allow allow;
        json::read_record(
            node, shape,
            [&](size_t i, const JsonNode& v) {
              // Both fields of an allow are optional, so one test covers them: null leaves either
              // unset.
              if (v.is_null()) return;
              if (i == 0) allow.modified_payload = v.to_value();
              if (i == 1) allow.metadata = read_object_value(v);
            },
            "decision", 1);
        return Decision{std::move(allow)};
      }
      case 1: {
        static const RecordShape& shape =
            *new RecordShape{"struct variant Decision::Block", {{"reason"}, {"metadata", Presence::Optional}}, {}};
        Block block;
        json::read_record(
            node, shape,
            [&](size_t i, const JsonNode& v) {
              if (i == 0) block.reason = json::read_string(v);
              // Null has to be dropped before the call, since read_object_value would refuse it.
              if (i == 1 && !v.is_null()) block.metadata = read_object_value(v);
            },
            "decision", 1);
        return Decision{std::move(block)};
      }
      case 2: {
        static const RecordShape& shape = *new RecordShape{
            "struct variant Decision::Modify", {{"modified_payload"}, {"metadata", Presence::Optional}}, {}};
        Modify modify;
        json::read_record(
            node, shape,
            [&](size_t i, const JsonNode& v) {
              // There is no null test here, unlike in an allow: the payload is required, and a
              // null one is kept as the replacement value. Leaving the key out is an error.
              if (i == 0) modify.modified_payload = v.to_value();
              if (i == 1 && !v.is_null()) modify.metadata = read_object_value(v);
            },
            "decision", 1);
        return Decision{std::move(modify)};
      }
      case 3: {
        static const RecordShape& shape = *new RecordShape{
            "struct variant Decision::Defer", {{"retry_after_ms"}, {"reason", Presence::Optional}}, {}};
        Defer defer;
        json::read_record(
            node, shape,
            [&](size_t i, const JsonNode& v) {
              // The delay is required, so a defer without it is refused and does not fall back to
              // the member's initial 0.
              if (i == 0) defer.retry_after_ms = json::read_u64(v);
              if (i == 1) defer.reason = json::read_optional<std::string>(&v, json::read_string);
            },
            "decision", 1);
        return Decision{std::move(defer)};
      }
      // Tag 4, escalate, takes the default branch, so every path through the lambda returns a
      // decision.
      default: {
        static const RecordShape& shape = *new RecordShape{
            "struct variant Decision::Escalate", {{"reason"}, {"escalation_target", Presence::Optional}}, {}};
        Escalate escalate;
        json::read_record(
            node, shape,
            [&](size_t i, const JsonNode& v) {
              if (i == 0) escalate.reason = json::read_string(v);
              if (i == 1) escalate.escalation_target = json::read_optional<std::string>(&v, json::read_string);
            },
            "decision", 1);
        return Decision{std::move(escalate)};
      }
    }
  });
}

// Goes through a node so that a value already parsed meets the same rules as received text.
Decision Decision::read(const Json& value) { return read(JsonNode::from_value(value)); }

// Needs one overload for each alternative of the variant; without it std::visit does not compile.
// Required fields are printed bare and optional ones as Some(...) or None, so a defer of 500 ms
// without a reason gives Defer { retry_after_ms: 500, reason: None }.
std::string Decision::debug_text() const {
  struct Visitor {
    std::string operator()(const Allow& d) const {
      return "Allow { modified_payload: " + describe_optional_json(d.modified_payload) +
             ", metadata: " + describe_optional_json(d.metadata) + " }";
    }
    std::string operator()(const Block& d) const {
      return "Block { reason: " + uruz::to_text(Json(d.reason)) + ", metadata: " + describe_optional_json(d.metadata) +
             " }";
    }
    std::string operator()(const Modify& d) const {
      return "Modify { modified_payload: " + uruz::to_text(d.modified_payload) +
             ", metadata: " + describe_optional_json(d.metadata) + " }";
    }
    std::string operator()(const Defer& d) const {
      return "Defer { retry_after_ms: " + std::to_string(d.retry_after_ms) +
             ", reason: " + describe_optional_string(d.reason) + " }";
    }
    std::string operator()(const Escalate& d) const {
      return "Escalate { reason: " + uruz::to_text(Json(d.reason)) +
             ", escalation_target: " + describe_optional_string(d.escalation_target) + " }";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace uruz::ekt
