// What a caller asks of one session beyond the agent's own settings: a model
// override, limits and switches for its runs, and the shared objects it brings
// (policies, stores, registries, providers, plugins, an external hook executor).
// A plain value owned by the caller: the builders take it by value and return it
// changed; the shared handles inside end up shared with the session built from it.
// Builders that work on the way (loading skills, making a file store) report
// trouble in the log and leave that piece out. Any thread; the blocking
// `with_file_session_store` makes its store only inside the runtime's context
// (runtime/runtime_context.hpp) and never on a runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/prompt_slots.hpp"
#include "context/provider.hpp"
#include "json/json.hpp"
#include "lane/session_queue_config.hpp"
#include "permissions/checker.hpp"
#include "tools/sandbox.hpp"

namespace uruz {

class SecurityProvider;
class ConfirmationManager;
class SkillRegistry;
class MemoryStore;
class SessionStore;
class McpManager;
class HookExecutor;
class DocumentParserRegistry;
class DocumentOcrProvider;
class Plugin;

// Sandbox settings supplied by the host. The engine keeps them and examines only
// their presence: settings without a sandbox handle make the session refuse to run
// shell commands.
struct SandboxConfig {
  Json settings = Json::object();
};

// A value-initialised `SessionOptions{}` asks for nothing.
struct SessionOptions {
  std::optional<std::string> model;  // "provider/model"
  std::vector<std::string> agent_dirs;
  std::optional<SessionQueueConfig> queue_config;
  std::shared_ptr<SecurityProvider> security_provider;
  std::vector<ContextProviderPtr> context_providers;
  std::shared_ptr<ConfirmationManager> confirmation_manager;
  PermissionCheckerPtr permission_checker;
  std::vector<std::string> skill_dirs;
  std::shared_ptr<SkillRegistry> skill_registry;
  std::shared_ptr<MemoryStore> memory_store;
  std::optional<std::string> memory_dir;
  std::shared_ptr<SessionStore> session_store;
  std::optional<std::string> session_id;
  std::optional<SandboxConfig> sandbox_config;
  BashSandboxPtr sandbox_handle;
  std::shared_ptr<McpManager> mcp_manager;
  std::optional<SystemPromptSlots> prompt_slots;
  std::shared_ptr<HookExecutor> hook_executor;
  std::shared_ptr<const DocumentParserRegistry> document_parser_registry;
  std::shared_ptr<const DocumentOcrProvider> ocr_provider;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::optional<uint64_t> tool_timeout_ms;
  std::optional<size_t> thinking_budget;
  std::optional<size_t> max_tool_rounds;
  std::optional<uint32_t> max_parse_retries;
  std::optional<uint32_t> circuit_breaker_threshold;
  std::optional<float> auto_compact_threshold;
  std::optional<uint32_t> max_continuation_turns;
  std::optional<float> temperature;
  bool planning = false;
  bool goal_tracking = false;
  bool auto_save = false;
  bool auto_compact = false;
  std::optional<bool> continuation_enabled;

  SessionOptions with_plugin(std::shared_ptr<Plugin> plugin) &&;
  SessionOptions with_agent_dir(std::filesystem::path dir) &&;
  // Loads the directory's skills into `skill_registry` now (an empty registry is
  // made first when none is set); a failure is logged and the registry stays.
  SessionOptions with_skills_from_dir(std::filesystem::path dir) &&;
  // Makes a file session store on `dir` now, waiting for the awaitable form below;
  // without a runtime context or when the store cannot be made, logs and leaves
  // `session_store` as it was. Throws CodeError (Internal) on a runtime worker.
  SessionOptions with_file_session_store(std::filesystem::path dir) &&;
  SessionOptions with_prompt_slots(SystemPromptSlots slots) &&;
  SessionOptions with_queue_config(SessionQueueConfig config) &&;
  SessionOptions with_hook_executor(std::shared_ptr<HookExecutor> executor) &&;
  SessionOptions with_session_store(std::shared_ptr<SessionStore> store) &&;
  // A new registry of the built-in skills, replacing any registry set before. The
  // engine has no built-in skills yet: the registry is empty and a warning says so.
  SessionOptions with_builtin_skills() &&;
  SessionOptions with_skill_registry(std::shared_ptr<SkillRegistry> registry) &&;
  // A default security provider: built-in detectors, taint tracking and output
  // sanitising on.
  SessionOptions with_default_security() &&;
  // A policy that allows every call.
  SessionOptions with_permissive_policy() &&;
  SessionOptions with_permission_checker(PermissionCheckerPtr checker) &&;
  // Clamped to 0..1; NaN leaves the threshold unset. Does not switch auto_compact on.
  SessionOptions with_auto_compact_threshold(float value) &&;
};

// `options` with a file session store made on `dir`, for callers on the runtime;
// when the store cannot be made, logs and leaves `session_store` as it was.
boost::asio::awaitable<SessionOptions> with_file_session_store(SessionOptions options, std::filesystem::path dir);

}  // namespace uruz
