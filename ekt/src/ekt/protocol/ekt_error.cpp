/*
 * Builds an error's displayed text once, at construction, so that what() can return a pointer into
 * a stored string without allocating.
 */
#include "ekt/protocol/ekt_error.hpp"

#include <utility>

namespace uruz::ekt {

namespace {

std::string display(EktError::Kind kind, const std::string& detail) {
  using K = EktError::Kind;
  switch (kind) {
    case K::Transport: return "Transport error: " + detail;
    case K::Protocol: return "Protocol error: " + detail;
    case K::Authentication: return "Authentication failed: " + detail;
    case K::Timeout: return "Timeout after " + detail + "ms";
    case K::InvalidEventType: return "Invalid event type: " + detail;
    case K::InvalidDecision: return "Invalid decision: " + detail;
    case K::Serialization: return "Serialization error: " + detail;
    case K::Io: return "IO error: " + detail;
    case K::ConnectionClosed: return "Connection closed";
    case K::CapabilityNotSupported: return "Capability not supported: " + detail;
    case K::Other: return detail;
  }
  // Reached only by a value outside the enumerators.
  return detail;
}

}  // namespace

// The text is made from detail_, because the parameter has been moved from by then; detail_ must
// stay declared before display_.
EktError::EktError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), display_(display(kind_, detail_)) {}

}  // namespace uruz::ekt
