// The tool "Skill": runs one skill of the session in a nested agent loop whose
// role is the skill's text and whose permission policy grants exactly the skill's
// allow-list, and returns that run's final answer. The nested run also obeys the
// guard rails of the run that called the tool, and fires its hook points on that
// run's hook executor. Keeps no state between calls; any task may call it, several
// at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/config.hpp"
#include "tools/tool.hpp"

namespace uruz {

class SkillRegistry;
class LlmClientSlot;
class ToolExecutor;

// The arguments of one call, read more leniently than the schema says.
struct SkillArgs {
  std::string skill_name;
  std::optional<std::string> prompt;

  // A string is the skill's name. An object gives the name under "skill_name",
  // "skillName" or "name" (the first present), the prompt under "prompt" or, when
  // that is absent, "query"; without a name string, its "input" or else its
  // "arguments" is read instead. Nothing for any other value.
  static std::optional<SkillArgs> from_tool_args(const Json& args);
};

class SkillTool final : public Tool {
 public:
  // `config` is the session's run settings as they were when the tool was made. A
  // skill runs on the client `llm_client` holds when it starts (the session's). The
  // executor is held weakly: the tool lives in that executor's registry.
  SkillTool(AgentConfig config, std::shared_ptr<SkillRegistry> registry,
            std::shared_ptr<const LlmClientSlot> llm_client, std::weak_ptr<ToolExecutor> tool_executor);

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  // Fails with "missing field 'skill_name'", "Skill '{}' not found", the nesting
  // limit's refusal (delegation/nested_run.hpp) or the nested run's error (as a
  // failure of this call alone); otherwise the run's text with "skill_name",
  // "tool_calls" and "usage" as metadata.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  const AgentConfig config_;
  const std::shared_ptr<SkillRegistry> registry_;
  const std::shared_ptr<const LlmClientSlot> llm_client_;
  const std::weak_ptr<ToolExecutor> tool_executor_;
};

}  // namespace uruz
