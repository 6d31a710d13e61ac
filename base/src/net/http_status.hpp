// Status codes as the model layer prints them: the number, a blank and the
// standard reason phrase ("503 Service Unavailable"); a number without a standard
// phrase is followed by "<unknown status code>". Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

// The standard reason phrase, or nullopt.
std::optional<std::string_view> reason_phrase(uint16_t status);

// "404 Not Found", "529 <unknown status code>".
std::string status_text(uint16_t status);

}  // namespace uruz
