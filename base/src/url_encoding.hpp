// Text percent-encoded for a URL or an HTML form, with upper-case hex digits.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace uruz {

// RFC 3986: letters, digits and "-._~" stay, every other byte becomes "%XX".
std::string percent_encoded(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte "%XX".
std::string form_encoded(std::string_view text);

}  // namespace uruz
