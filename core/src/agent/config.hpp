// The settings one run of the agent loop obeys: prompt slots, the tools offered to
// the model, limits, switches and the optional policy objects. A plain value: a
// copy copies texts, lists and the tool index and shares the policy objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agent/prompt_slots.hpp"
#include "context/provider.hpp"
#include "llm/tool_list.hpp"
#include "permissions/checker.hpp"
#include "tools/tool_search.hpp"

namespace uruz {

class SecurityProvider;
class ConfirmationManager;
class HookExecutor;
class AgentMemory;
class ToolAllowList;
struct ToolCallGuards;

struct AgentConfig {
  SystemPromptSlots prompt_slots;
  ToolList tools;
  uint64_t max_tool_rounds = 50;
  std::shared_ptr<SecurityProvider> security_provider;
  PermissionCheckerPtr permission_checker;
  std::shared_ptr<ConfirmationManager> confirmation_manager;
  std::vector<ContextProviderPtr> context_providers;
  bool planning_enabled = false;
  bool goal_tracking = false;
  std::shared_ptr<HookExecutor> hook_executor;
  // The allow-lists of the session's skills (the skill registry).
  std::shared_ptr<ToolAllowList> skill_registry;
  std::optional<uint64_t> tool_timeout_ms;
  uint32_t max_parse_retries = 2;
  uint32_t circuit_breaker_threshold = 3;
  float auto_compact_threshold = 0.8f;
  uint64_t max_context_tokens = 200000;
  bool auto_compact = false;
  std::shared_ptr<AgentMemory> memory;
  bool continuation_enabled = true;
  uint32_t max_continuation_turns = 3;
  std::optional<ToolIndex> tool_index;
  // The guard rails of the run whose tool started this run (a sub-agent's, a
  // skill's): every tool call of this run passes them as well.
  std::shared_ptr<const ToolCallGuards> enclosing_guards;
};

}  // namespace uruz
