// The session's hooks: registering and removing hooks and their handlers on the
// session's hook engine, and counting them.
#include "session/agent_session.hpp"

namespace uruz {

void AgentSession::register_hook(Hook hook) { parts_.hook_engine->register_hook(std::move(hook)); }

std::optional<Hook> AgentSession::unregister_hook(const std::string& id) { return parts_.hook_engine->unregister(id); }

void AgentSession::register_hook_handler(const std::string& id, HookHandlerPtr handler) {
  parts_.hook_engine->register_handler(id, std::move(handler));
}

void AgentSession::unregister_hook_handler(const std::string& id) { parts_.hook_engine->unregister_handler(id); }

size_t AgentSession::hook_count() const { return parts_.hook_engine->hook_count(); }

}  // namespace uruz
