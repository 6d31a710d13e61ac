#include "session/session_options.hpp"

#include "error.hpp"

namespace uruz {

namespace {
[[noreturn]] void not_built() { throw CodeError::internal(Error("not built yet")); }
}  // namespace

SessionOptions SessionOptions::with_plugin(std::shared_ptr<Plugin>) && { not_built(); }
SessionOptions SessionOptions::with_agent_dir(std::filesystem::path) && { not_built(); }
SessionOptions SessionOptions::with_skills_from_dir(std::filesystem::path) && { not_built(); }
SessionOptions SessionOptions::with_file_session_store(std::filesystem::path) && { not_built(); }
SessionOptions SessionOptions::with_prompt_slots(SystemPromptSlots) && { not_built(); }
SessionOptions SessionOptions::with_queue_config(SessionQueueConfig) && { not_built(); }
SessionOptions SessionOptions::with_hook_executor(std::shared_ptr<HookExecutor>) && { not_built(); }
SessionOptions SessionOptions::with_session_store(std::shared_ptr<SessionStore>) && { not_built(); }
SessionOptions SessionOptions::with_builtin_skills() && { not_built(); }
SessionOptions SessionOptions::with_skill_registry(std::shared_ptr<SkillRegistry>) && { not_built(); }
SessionOptions SessionOptions::with_default_security() && { not_built(); }
SessionOptions SessionOptions::with_permissive_policy() && { not_built(); }
SessionOptions SessionOptions::with_permission_checker(PermissionCheckerPtr) && { not_built(); }
SessionOptions SessionOptions::with_auto_compact_threshold(float) && { not_built(); }

}  // namespace uruz
