// The system prompt of a run: a built-in core text shaped by four optional slots
// (role, guidelines, response style, extra), and `render`, the template filler the
// loop and the planner use for their own prompts. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uruz {

struct SystemPromptSlots {
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;

  // The base system prompt.
  std::string build() const;
};

// The built-in core text, ending with a line feed.
const std::string& core_system_prompt();

// Replaces every "{key}" by its value, all keys in one pass: text that a value
// brings in is not expanded again. Placeholders without a pair stay.
std::string render(std::string_view templ, const std::vector<std::pair<std::string, std::string>>& vars);

// The "## Project Context" hint for the workspace's kind of project, or empty.
std::string project_hint(const std::string& workspace);

}  // namespace uruz
