// RFC 3339 date-times of the system clock, as stored files and host records carry
// them: written in UTC with the suffix "Z" and as few fraction digits as keep the
// instant exact (none, 3, 6 or 9); read with any offset and brought to UTC. Plain
// functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.250Z", "...00.000001Z",
// "...00.000000001Z".
std::string format_rfc3339(std::chrono::system_clock::time_point when);

// "YYYY-MM-DDTHH:MM:SS" (the "T" in either case, or a space), an optional fraction
// of 1 to 9 digits, then "Z" (either case) or "+HH:MM" / "-HH:MM". nullopt for
// anything else, including a field out of its range.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace uruz
