// Intervals of recurring prompts: the interval words of /loop ("30s", "5m", "2h",
// "1d"), the arguments of /loop, and the short display of a number of seconds.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// A period in whole seconds.
using Interval = std::chrono::duration<std::uint64_t>;

// The interval /loop uses when its arguments name none.
inline constexpr Interval kDefaultLoopInterval{600};

// A word of a decimal unsigned number (an optional leading "+") followed by one
// lowercase unit: "s", "m" (60), "h" (3600), "d" (86400). Anything else is none, a
// number beyond 64 bits included. A product beyond 64 bits gives the largest
// interval, which no scheduler accepts.
std::optional<Interval> parse_interval(std::string_view word);

struct LoopArgs {
  Interval interval{};
  std::string prompt;
};

// The interval and prompt of "/loop" arguments, tried in this order on the trimmed
// arguments: a leading interval word followed by a prompt; a prompt followed by
// " every " and an interval word (the last such occurrence; words after it are
// ignored); otherwise the whole text every 600 seconds.
LoopArgs parse_loop_args(std::string_view args);

// "now" for 0; otherwise days, hours and minutes ("1d 1h 1m"), or seconds ("45s")
// below one minute.
std::string format_duration(std::uint64_t seconds);

}  // namespace uruz
