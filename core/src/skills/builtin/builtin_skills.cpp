/*
 * Turns the embedded skill texts into shared, immutable Skill objects, passing each through
 * Skill::parse in array order, so that a caller gets the full list or the process ends.
 */
#include "skills/builtin/builtin_skills.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "skills/builtin/builtin_texts.hpp"

namespace uruz {

std::vector<SkillPtr> builtin_skills() {
  // The size is written out: a tenth text needs 9 raised, while a removed one would leave an empty
  // view to be parsed.
  const std::array<std::string_view, 9> texts = {
      builtin_text::agentic_search, builtin_text::agentic_parse, builtin_text::code_search,
      builtin_text::code_review,    builtin_text::explain_code,  builtin_text::find_bugs,
      builtin_text::builtin_tools,  builtin_text::delegate_task, builtin_text::find_skills,
  };
  std::vector<SkillPtr> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto skill = Skill::parse(text);
    if (!skill) {
      // abort does not unwind the stack, so the reason is written to stderr first.
      std::fputs("embedded builtin skill must be valid markdown with frontmatter\n", stderr);
      std::abort();
    }
    out.push_back(std::make_shared<const Skill>(std::move(*skill)));
  }
  return out;
}

}  // namespace uruz
