// The long-lived engine object a host makes once from a configuration: it owns
// the configuration, the default run settings, the shared client of the default
// model, the optional MCP manager with the tools gathered from its servers, and
// the skill registry. It opens every session. Shared by reference count and used
// from many threads at once; after creation only the global MCP tool list changes.
//
// Opening a session is an awaitable that runs on the shared runtime: callers on the
// runtime co_await it. A thread of the host's own uses the blocking forms, which
// wait for it once; on such a thread the parts that need the runtime (merging
// session-level MCP servers, asking a manager for its tools, making stores and the
// lane queue) are made only inside the runtime's context (under a
// runtime::EnterGuard), otherwise they are skipped with a warning, and a resume
// fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/config.hpp"
#include "config/code_config.hpp"
#include "held_secrets.hpp"
#include "mcp/mcp_client.hpp"
#include "session/session_options.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

class AgentSession;
class LlmClient;
class McpManager;
class SkillRegistry;
struct AgentDefinition;

using McpToolList = std::vector<std::pair<std::string, McpTool>>;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // `source` is a configuration file path (".hcl" or ".json", a leading "~/"
  // expanded from HOME, else USERPROFILE) or inline HCL text. Throws CodeError.
  static asio::awaitable<std::shared_ptr<Agent>> create(std::string source);
  // From a configuration already read. Throws CodeError when no default model with
  // a key can be formed.
  static asio::awaitable<std::shared_ptr<Agent>> from_config(CodeConfig config);

  // Replaces the global MCP tool list with the tools of every connected server.
  asio::awaitable<void> refresh_mcp_tools();

  // A new session on `workspace`. Throws CodeError for a bad model override or an
  // invalid session id.
  asio::awaitable<std::shared_ptr<AgentSession>> session(std::string workspace,
                                                         std::optional<SessionOptions> options = std::nullopt);
  // A session whose options are first filled from the definition (what the caller
  // set wins).
  asio::awaitable<std::shared_ptr<AgentSession>> session_for_agent(
      std::string workspace, AgentDefinition definition, std::optional<SessionOptions> options = std::nullopt);
  // The stored session `session_id` from the options' store, with its history.
  // Throws CodeError (Session) when there is no store, a store error, nothing
  // stored, or an invalid id.
  asio::awaitable<std::shared_ptr<AgentSession>> resume_session(std::string session_id, SessionOptions options);

  // Wires one session, one step per part; the only place a session is made. Never
  // fails but for a poisoned MCP tool list.
  asio::awaitable<std::shared_ptr<AgentSession>> build_session(std::string workspace,
                                                               std::shared_ptr<LlmClient> llm_client,
                                                               SessionOptions options);

  // The blocking forms of `session`, `session_for_agent` and `resume_session`, for
  // a thread of the host's own: each waits once for the awaitable and throws
  // CodeError (Internal) on a runtime worker thread. Outside the runtime's context
  // the parts that need the runtime are left out with their warnings, and a resume
  // throws CodeError (Session) "No async runtime available for session resume".
  std::shared_ptr<AgentSession> session_blocking(std::string workspace,
                                                 std::optional<SessionOptions> options = std::nullopt);
  std::shared_ptr<AgentSession> session_for_agent_blocking(std::string workspace, AgentDefinition definition,
                                                           std::optional<SessionOptions> options = std::nullopt);
  std::shared_ptr<AgentSession> resume_session_blocking(std::string session_id, SessionOptions options);

  const CodeConfig& config() const { return *config_; }
  const AgentConfig& agent_config() const { return agent_config_; }
  const std::shared_ptr<LlmClient>& llm_client() const { return llm_client_; }
  const std::shared_ptr<McpManager>& mcp_manager() const { return mcp_manager_; }
  // The agent's skill registry (built-in skills and those of `skillDirs`).
  const std::shared_ptr<SkillRegistry>& skill_registry() const { return skill_registry_; }
  // A copy of the global MCP tool list. Throws CodeError "global_mcp_tools lock
  // poisoned" when a writer failed while holding it.
  McpToolList global_mcp_tools() const;

 private:
  // Whether construction may make the parts that need the runtime: always for the
  // awaitables, not for a blocking caller outside the runtime's context.
  enum class RuntimeAccess { Available, Absent };
  // The steps of one construction (build_session.cpp).
  class SessionBuild;

  Agent() = default;
  // The access of the calling thread.
  static RuntimeAccess caller_access();
  asio::awaitable<std::shared_ptr<AgentSession>> open(std::string workspace, SessionOptions options,
                                                      RuntimeAccess access);
  asio::awaitable<std::shared_ptr<AgentSession>> resume(std::string session_id, SessionOptions options,
                                                        RuntimeAccess access);
  asio::awaitable<std::shared_ptr<AgentSession>> build(std::string workspace, std::shared_ptr<LlmClient> llm_client,
                                                       SessionOptions options, RuntimeAccess access);
  // The options filled from an agent definition (what the caller set wins).
  static SessionOptions options_for_agent(const AgentDefinition& definition, std::optional<SessionOptions> options);
  // The client of a "provider/model" override; `with_overrides` applies the
  // options' temperature and thinking budget.
  std::shared_ptr<LlmClient> override_client(const std::string& model, const SessionOptions& options,
                                             bool with_overrides, bool resuming) const;

  std::shared_ptr<const CodeConfig> config_;
  AgentConfig agent_config_;
  std::shared_ptr<LlmClient> llm_client_;
  std::shared_ptr<McpManager> mcp_manager_;
  RwLock<McpToolList> global_mcp_tools_;
  std::shared_ptr<SkillRegistry> skill_registry_;
  // The provider keys and MCP server secrets of the configuration, held from the
  // start: a server that fails while another is still to connect, or a provider
  // not yet asked, never sees its answer quote them unmasked.
  SecretHold config_secrets_;
};

using AgentPtr = std::shared_ptr<Agent>;

// Whether `id` may name a session: 1 to 128 letters, digits, '.', '_' or '-', and
// neither "." nor "..".
bool is_valid_session_id(std::string_view id);

}  // namespace uruz
