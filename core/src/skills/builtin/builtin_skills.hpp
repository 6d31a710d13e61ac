// The nine skills shipped inside the library.
#pragma once

#include <vector>

#include "skills/skill.hpp"

namespace uruz {

// Parses the embedded texts anew on every call (new skill objects each time), in
// the order agentic-search, agentic-parse, code-search, code-review, explain-code,
// find-bugs, builtin-tools, delegate-task, find-skills. A text that does not parse
// is a defect of the build and aborts.
std::vector<SkillPtr> builtin_skills();

}  // namespace uruz
