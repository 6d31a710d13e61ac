// URLs as logs and error texts show them: the userinfo and the query may hold
// credentials, so both are masked ("https://***@host/p?***"); a fragment is left
// out. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace uruz {

std::string mask_url(std::string_view url);

}  // namespace uruz
