#include "session.hpp"

namespace uruz::py {

std::vector<SessionMethod> session_prompt_methods() { return {}; }

}  // namespace uruz::py
