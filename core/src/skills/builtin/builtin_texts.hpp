// The embedded skill texts, each a front matter and a Markdown body.
#pragma once

#include <string_view>

namespace uruz::builtin_text {

extern const std::string_view agentic_search;
extern const std::string_view agentic_parse;
extern const std::string_view code_search;
extern const std::string_view code_review;
extern const std::string_view explain_code;
extern const std::string_view find_bugs;
extern const std::string_view builtin_tools;
extern const std::string_view delegate_task;
extern const std::string_view find_skills;

}  // namespace uruz::builtin_text
