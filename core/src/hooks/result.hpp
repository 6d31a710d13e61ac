// What hooks answer: `HookResponse` is the answer of one handler, `HookResult` the
// answer of a whole hook executor to one event. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace uruz {

enum class HookAction { Continue, Block, Retry, Skip };

struct HookResponse {
  HookAction action = HookAction::Continue;
  std::optional<std::string> reason;       // used by Block
  std::optional<uint64_t> retry_delay_ms;  // used by Retry
  std::optional<Json> modified;            // used by Continue
};

struct HookResult {
  enum class Kind { Continue, Block, Retry, Skip };
  Kind kind = Kind::Continue;
  std::optional<Json> modified;  // Continue: the modified payload, when one was given
  std::string reason;            // Block
  uint64_t retry_delay_ms = 0;   // Retry

  static HookResult continue_with(std::optional<Json> modified = std::nullopt);
  static HookResult block(std::string reason);
  static HookResult retry(uint64_t delay_ms);
  static HookResult skip();

  bool operator==(const HookResult&) const = default;
};

// Block without a reason becomes "Blocked"; Retry without a delay waits 1000 ms.
HookResult response_to_result(const HookResponse& response);

}  // namespace uruz
