// The error of every lane-engine operation. Its display text (what()) is what the
// host sees of a failed command; the engine itself makes LaneNotFound, Timeout,
// ShutdownInProgress and the outcome of a cancelled command, commands make their
// own. A plain value: copy it freely.
#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace uruz::lane {

class LaneError : public std::exception {
 public:
  enum class Kind { LaneNotFound, QueueError, ConfigError, CommandError, Timeout, ShutdownInProgress, Other };

  static LaneError lane_not_found(std::string lane_id);
  static LaneError queue_error(std::string text);
  static LaneError config_error(std::string text);
  static LaneError command_error(std::string text);
  static LaneError timeout(std::chrono::nanoseconds after);
  static LaneError shutdown_in_progress();
  static LaneError other(std::string text);
  // The outcome of a command its submitter cancelled: Other, "Command cancelled".
  static LaneError cancelled();

  Kind kind() const { return kind_; }
  // The carried text (empty for Timeout and ShutdownInProgress).
  const std::string& text() const { return text_; }
  // The carried duration of a Timeout.
  std::chrono::nanoseconds duration() const { return duration_; }

  // "Lane not found: {}", "Queue error: {}", "Configuration error: {}", "Command
  // execution error: {}", "Command timed out after {}" (the duration as 30s, 1.5s,
  // 100ms), "Queue is shutting down, not accepting new commands", or the text alone.
  const char* what() const noexcept override { return display_.c_str(); }
  // The variant name with the carried value in parentheses: "Timeout(1.5s)".
  std::string debug_text() const;

 private:
  LaneError(Kind kind, std::string text, std::chrono::nanoseconds duration);

  Kind kind_;
  std::string text_;
  std::chrono::nanoseconds duration_{0};
  std::string display_;
};

// A duration written with one unit and a fraction only where needed: "60s", "1.5s",
// "100ms", "2.5µs", "7ns", "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace uruz::lane
