// The system prompt of a run: a built-in core text shaped by four optional slots
// (role, guidelines, response style, extra). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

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

// The "## Project Context" hint for the workspace's kind of project, or empty.
std::string project_hint(const std::string& workspace);

}  // namespace uruz
