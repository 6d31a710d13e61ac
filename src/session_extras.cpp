#include "session.hpp"

namespace uruz::py {

std::vector<SessionMethod> session_extra_methods() { return {}; }

}  // namespace uruz::py
