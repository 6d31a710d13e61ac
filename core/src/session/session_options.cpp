/*
 * Builds up a session's options step by step. Each builder is called on an rvalue, changes one
 * setting and returns the whole value by move, so calls chain from a temporary while a named
 * object needs std::move. Most only store what they are given; loading skills and opening a file
 * store do their work at once and turn failures into log warnings. Where two calls set the same
 * field, the later one wins.
 */
#include "session/session_options.hpp"

#include <cmath>

#include "error.hpp"
#include "log.hpp"
#include "permissions/policy.hpp"
#include "runtime/runtime_context.hpp"
#include "security/default_provider.hpp"
#include "skills/skill_registry.hpp"
#include "store/file_session_store.hpp"

namespace uruz {

SessionOptions SessionOptions::with_plugin(std::shared_ptr<Plugin> plugin) && {
  plugins.push_back(std::move(plugin));
  return std::move(*this);
}

SessionOptions SessionOptions::with_agent_dir(std::filesystem::path dir) && {
  agent_dirs.push_back(dir.string());
  return std::move(*this);
}

SessionOptions SessionOptions::with_skills_from_dir(std::filesystem::path dir) && {
  // Made before the try block, so a registry is set even when loading fails. An existing one is
  // filled in place, and whoever else shares it sees the new skills.
  if (!skill_registry) skill_registry = std::make_shared<SkillRegistry>();
  try {
    std::error_code ec;
    // With ec given, a failed lookup counts as a missing path instead of throwing a filesystem
    // error.
    if (!std::filesystem::exists(dir, ec)) throw Error(fmt::format("Path is not a directory: {}", dir.string()));
    skill_registry->load_from_dir(dir);
  } catch (const std::exception& error) {
    log::warn("Failed to load skills from directory — continuing without them dir={} error={}", dir.string(),
              Error::from(error).long_text());
  }
  return std::move(*this);
}

SessionOptions SessionOptions::with_file_session_store(std::filesystem::path dir) && {
  if (!runtime::in_runtime_context()) {
    log::warn("No async runtime available for file session store — persistence disabled");
    return std::move(*this);
  }
  // The uruz:: prefix picks the free function, which the member of the same name would otherwise
  // hide. The options move through the coroutine and come back with the store set.
  return runtime::block_on(uruz::with_file_session_store(std::move(*this), std::move(dir)));
}

SessionOptions SessionOptions::with_prompt_slots(SystemPromptSlots slots) && {
  prompt_slots = std::move(slots);
  return std::move(*this);
}

SessionOptions SessionOptions::with_queue_config(SessionQueueConfig config) && {
  queue_config = std::move(config);
  return std::move(*this);
}

SessionOptions SessionOptions::with_hook_executor(std::shared_ptr<HookExecutor> executor) && {
  hook_executor = std::move(executor);
  return std::move(*this);
}

SessionOptions SessionOptions::with_session_store(std::shared_ptr<SessionStore> store) && {
  session_store = std::move(store);
  return std::move(*this);
}

SessionOptions SessionOptions::with_builtin_skills() && {
  skill_registry = SkillRegistry::with_builtins();
  return std::move(*this);
}

// Replaces the registry, so skills loaded earlier with with_skills_from_dir() are no longer in
// these options; load them after this call.
SessionOptions SessionOptions::with_skill_registry(std::shared_ptr<SkillRegistry> registry) && {
  skill_registry = std::move(registry);
  return std::move(*this);
}

SessionOptions SessionOptions::with_default_security() && {
  security_provider = DefaultSecurityProvider::with_config(DefaultSecurityConfig{});
  return std::move(*this);
}

SessionOptions SessionOptions::with_permissive_policy() && {
  permission_checker = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
  return std::move(*this);
}

SessionOptions SessionOptions::with_permission_checker(PermissionCheckerPtr checker) && {
  permission_checker = std::move(checker);
  return std::move(*this);
}

SessionOptions SessionOptions::with_auto_compact_threshold(float value) && {
  // NaN needs its own branch because std::clamp compares with it, finds nothing out of range and
  // would return NaN.
  if (std::isnan(value)) {
    auto_compact_threshold.reset();
  } else {
    // For example 1.7 becomes 1.0 and -0.2 becomes 0.
    auto_compact_threshold = std::clamp(value, 0.0f, 1.0f);
  }
  return std::move(*this);
}

asio::awaitable<SessionOptions> with_file_session_store(SessionOptions options, std::filesystem::path dir) {
  try {
    // Assigned only once create() has succeeded, so an exception leaves the earlier store in
    // place.
    options.session_store = co_await FileSessionStore::create(std::move(dir));
  } catch (const std::exception& error) {
    log::warn("Failed to create file session store: {}", Error::from(error).long_text());
  }
  co_return options;
}

}  // namespace uruz
