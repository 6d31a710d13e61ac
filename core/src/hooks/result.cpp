/*
 * Each factory starts from a default result and sets just what its kind uses, so unused fields
 * keep their defaults and cannot upset the memberwise comparison. A handler's answer is mapped
 * through these same factories.
 */
#include "hooks/result.hpp"

namespace uruz {

HookResult HookResult::continue_with(std::optional<Json> modified) {
  HookResult out;
  out.modified = std::move(modified);
  return out;
}

HookResult HookResult::block(std::string reason) {
  HookResult out;
  out.kind = Kind::Block;
  out.reason = std::move(reason);
  return out;
}

HookResult HookResult::retry(uint64_t delay_ms) {
  HookResult out;
  out.kind = Kind::Retry;
  out.retry_delay_ms = delay_ms;
  return out;
}

HookResult HookResult::skip() {
  HookResult out;
  out.kind = Kind::Skip;
  return out;
}

// Fields the action does not use are dropped: a Skip that carries a reason becomes a bare skip.
HookResult response_to_result(const HookResponse& response) {
  switch (response.action) {
    case HookAction::Continue: return HookResult::continue_with(response.modified);
    case HookAction::Block: return HookResult::block(response.reason.value_or("Blocked"));
    case HookAction::Retry: return HookResult::retry(response.retry_delay_ms.value_or(1000));
    case HookAction::Skip: return HookResult::skip();
  }
  return HookResult::continue_with();
}

}  // namespace uruz
