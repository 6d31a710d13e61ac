// The lane engine's date-times: instants of the system clock, in UTC, written as
// RFC 3339 text where they are stored or handed to the host.
#pragma once

#include <chrono>

namespace uruz::lane {

using UtcTime = std::chrono::system_clock::time_point;

}  // namespace uruz::lane
