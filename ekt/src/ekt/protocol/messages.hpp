// The wire records of the hook-server protocol: JSON-RPC 2.0 envelopes, the
// handshake, the event record and the server's verdict. Envelopes are written with
// their keys in declared order; the params inside are free JSON values, so their
// keys come out sorted at every depth. Received records read through the JSON
// record reader: unknown keys skipped, a repeated known key refused, a missing
// required key named.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/json_node.hpp"
#include "jsonrpc/envelope.hpp"

namespace uruz::ekt {

inline constexpr std::string_view kJsonRpcVersion = "2.0";
inline constexpr std::string_view kHandshakeMethod = "ekt/handshake";
inline constexpr std::string_view kEventMethod = "ekt/event";
inline constexpr std::string_view kProtocolVersion = "2.0";
inline constexpr std::string_view kFrameworkName = "qox-ekt";
inline constexpr std::string_view kFrameworkVersion = "2.0.2";

// The capabilities the handshake advertises, in the order they are sent.
const std::vector<std::string>& advertised_capabilities();

// A random version-4 UUID, 36 lower-case hyphenated characters.
std::string new_request_id();

struct EktRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  Json params;

  // A request with a fresh id.
  static EktRequest make(std::string_view method, Json params);
  // One compact object: "jsonrpc", "id", "method", "params".
  std::string to_text() const;
};

struct EktNotification {
  std::string jsonrpc;
  std::string method;
  Json params;

  static EktNotification make(std::string_view method, Json params);
  // One compact object: "jsonrpc", "method", "params"; no "id".
  std::string to_text() const;
};

using EktErrorObject = jsonrpc::ErrorObject;

struct EktResponse {
  std::string jsonrpc;
  std::string id;
  std::optional<JsonNode> result;  // null is absent; kept as read, repeats and all
  std::optional<EktErrorObject> error;

  // Throws JsonReadError when the text is no response record.
  static EktResponse read_text(std::string_view text);
  static EktResponse read(const JsonNode& node);
};

struct AgentInfo {
  std::string framework;
  std::string version;
  std::vector<std::string> capabilities;
};

struct HandshakeRequest {
  std::string protocol_version;
  AgentInfo agent_info;
  std::string session_id;
  std::string agent_id;

  // This agent's handshake for a session and agent.
  static HandshakeRequest make(std::string session_id, std::string agent_id);
  Json to_json() const;
};

struct HarnessInfo {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;
};

struct HarnessConfig {
  std::optional<uint64_t> timeout_ms;
  std::optional<uint64_t> batch_size;
  std::optional<uint32_t> max_depth;
};

struct HandshakeResponse {
  std::string protocol_version;
  HarnessInfo harness_info;
  std::optional<std::string> session_token;
  std::optional<HarnessConfig> config;

  static HandshakeResponse read(const JsonNode& node);
  static HandshakeResponse read(const Json& value);
};

enum class EventType {
  Handshake,
  PreAction,
  PostAction,
  PrePrompt,
  PostResponse,
  SessionStart,
  SessionEnd,
  Error,
  Query,
  Heartbeat
};

std::string_view event_type_word(EventType type);
// Handshake, pre_action, pre_prompt and query wait for a verdict.
bool is_blocking(EventType type);

// RFC 3339 UTC text with the offset "+00:00" and a fraction of 3, 6 or 9 digits,
// none when the sub-second part is zero.
std::string format_timestamp(std::chrono::system_clock::time_point at);

// NOLINTNEXTLINE(bugprone-exception-escape): the JSON member's moves only check invariants
struct EktEvent {
  EventType event_type = EventType::PreAction;
  std::string session_id;
  std::string agent_id;
  std::string timestamp;
  uint32_t depth = 0;
  Json payload;
  std::optional<Json> metadata;  // an object; no key at all when absent

  // An event stamped now, at depth 0.
  static EktEvent make(EventType type, std::string session_id, std::string agent_id, Json payload);
  Json to_json() const;
};

struct Decision {
  struct Allow {
    std::optional<Json> modified_payload;  // null is absent
    std::optional<Json> metadata;
  };
  struct Block {
    std::string reason;
    std::optional<Json> metadata;
  };
  // NOLINTNEXTLINE(bugprone-exception-escape): as for EktEvent
  struct Modify {
    Json modified_payload;  // null is a present value
    std::optional<Json> metadata;
  };
  struct Defer {
    uint64_t retry_after_ms = 0;
    std::optional<std::string> reason;
  };
  struct Escalate {
    std::string reason;
    std::optional<std::string> escalation_target;
  };

  std::variant<Allow, Block, Modify, Defer, Escalate> value;

  static Decision read(const JsonNode& node);
  static Decision read(const Json& value);
  // The log form: "Block { reason: \"x\", metadata: None }".
  std::string debug_text() const;
};

}  // namespace uruz::ekt
