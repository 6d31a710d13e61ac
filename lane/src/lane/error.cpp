/*
 * Builds the texts of an error. The named makers all end in the one private constructor, which
 * writes the display text once, so what() can hand out a pointer without building anything. The
 * debug text is put together on each call instead. Both write a time-out through duration_text, so
 * they show the same figure.
 */
#include "lane/error.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace uruz::lane {

namespace {

// Indexed by the numeric value of Kind, so the names must stand in the order of the enum; a kind
// added there needs its name at the same place here.
constexpr std::array<std::string_view, 7> kKindNames = {
    "LaneNotFound", "QueueError", "ConfigError", "CommandError", "Timeout", "ShutdownInProgress", "Other"};

// `whole` units and `part` of a unit that is `scale` parts big, the part's trailing
// zeros dropped.
std::string with_fraction(uint64_t whole, uint64_t part, uint64_t scale, std::string_view unit) {
  std::string out = std::to_string(whole);
  // A part other than zero has a digit other than '0', so the trimming loop stops before the
  // string is empty.
  if (part != 0) {
    std::string digits = std::to_string(part);
    // Puts back the leading zeros that to_string drops. For 1.05 s the part 50000000 has 8 digits
    // and the scale 10, so 10 - 1 - 8 = 1 zero goes in front; "050000000" is then trimmed to "05".
    digits.insert(0, std::to_string(scale).size() - 1 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  // A negative duration is written as "0ns"; cast to unsigned it would become a huge number.
  const uint64_t nanos = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  if (nanos >= 1000000000) return with_fraction(nanos / 1000000000, nanos % 1000000000, 1000000000, "s");
  if (nanos >= 1000000) return with_fraction(nanos / 1000000, nanos % 1000000, 1000000, "ms");
  if (nanos >= 1000) return with_fraction(nanos / 1000, nanos % 1000, 1000, "µs");
  return std::to_string(nanos) + "ns";
}

// The body must read text_, because the parameter has already been moved from.
LaneError::LaneError(Kind kind, std::string text, std::chrono::nanoseconds duration)
    : kind_(kind), text_(std::move(text)), duration_(duration) {
  switch (kind_) {
    case Kind::LaneNotFound: display_ = "Lane not found: " + text_; break;
    case Kind::QueueError: display_ = "Queue error: " + text_; break;
    case Kind::ConfigError: display_ = "Configuration error: " + text_; break;
    case Kind::CommandError: display_ = "Command execution error: " + text_; break;
    case Kind::Timeout: display_ = "Command timed out after " + duration_text(duration_); break;
    case Kind::ShutdownInProgress: display_ = "Queue is shutting down, not accepting new commands"; break;
    case Kind::Other: display_ = text_; break;
  }
}

LaneError LaneError::lane_not_found(std::string lane_id) { return {Kind::LaneNotFound, std::move(lane_id), {}}; }
LaneError LaneError::queue_error(std::string text) { return {Kind::QueueError, std::move(text), {}}; }
LaneError LaneError::config_error(std::string text) { return {Kind::ConfigError, std::move(text), {}}; }
LaneError LaneError::command_error(std::string text) { return {Kind::CommandError, std::move(text), {}}; }
LaneError LaneError::timeout(std::chrono::nanoseconds after) { return {Kind::Timeout, {}, after}; }
LaneError LaneError::shutdown_in_progress() { return {Kind::ShutdownInProgress, {}, {}}; }
LaneError LaneError::other(std::string text) { return {Kind::Other, std::move(text), {}}; }
LaneError LaneError::cancelled() { return other("Command cancelled"); }

std::string LaneError::debug_text() const {
  const std::string_view name = kKindNames[static_cast<size_t>(kind_)];
  switch (kind_) {
    case Kind::ShutdownInProgress: return std::string(name);
    // A time-out keeps its value in duration_ and has an empty text_, so the default case would
    // print "Timeout()".
    case Kind::Timeout: return fmt::format("{}({})", name, duration_text(duration_));
    default: return fmt::format("{}({})", name, text_);
  }
}

}  // namespace uruz::lane
