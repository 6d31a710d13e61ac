/*
 * Makes an Agent from a configuration file or inline HCL, then opens sessions from it. Creation
 * runs through from_config, which collects secrets, connects MCP servers and loads skills before
 * the agent is handed out. New sessions go through open and stored ones through resume; both
 * settle the client and the options, then call build. The awaitable and blocking entry points
 * share these paths and differ in the RuntimeAccess they pass, which tells whether steps that need
 * the runtime may run.
 */
#include "session/agent.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "error.hpp"
#include "llm/client.hpp"
#include "log.hpp"
#include "mcp/mcp_manager.hpp"
#include "path_rules.hpp"
#include "permissions/policy.hpp"
#include "runtime/runtime_context.hpp"
#include "session/agent_session.hpp"
#include "skills/skill_registry.hpp"
#include "store/session_data.hpp"
#include "store/session_store.hpp"
#include "subagent/agent_definition.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

// "~/rest" with HOME (else USERPROFILE) put in front; other texts unchanged.
std::string expand_home(const std::string& source) {
  // Only a leading "~/" counts: "~" alone and "~name/x" come back as they are. With HOME=/home/u,
  // "~/a.hcl" becomes "/home/u/a.hcl".
  if (source.size() < 2 || source.compare(0, 2, "~/") != 0) return source;
  const char* home = std::getenv("HOME");
  // USERPROFILE is asked only when HOME is unset; a HOME that is set but empty is still taken.
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return source;
  return (fs::path(home) / source.substr(2)).string();
}

// The extension alone decides, in exact lower case, without touching the disk. Inline text that
// ends in a quoted file name, such as x = "a.hcl", has the extension .hcl" with the quote and so
// stays inline.
bool is_config_file(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  return ext == ".json" || ext == ".hcl";
}

// Fails with CodeError (Session) unless `id` may name a session.
void check_session_id(const std::string& id) {
  if (!is_valid_session_id(id))
    throw CodeError::session(fmt::format(
        "Invalid session id '{}': use 1-128 letters, digits, '.', '_' or '-', with no '..'", shown_path(id)));
}

// Provider and model of "provider/model" (split at the first "/").
std::optional<std::pair<std::string, std::string>> split_model(const std::string& model) {
  // Only the first slash splits, so a model name may hold more of them: "a/b/c" gives "a" and
  // "b/c". An empty half passes here and is left to the configuration lookup.
  size_t slash = model.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::pair{model.substr(0, slash), model.substr(slash + 1)};
}

// Copies the servers of a session's manager into the agent's. A server that fails to connect stays
// registered and the loop goes on, but an error from register_server ends the merge. The agent's
// stored tool list is not refreshed here.
asio::awaitable<void> merge_session_servers(std::shared_ptr<McpManager> global, std::shared_ptr<McpManager> local) {
  for (auto& config : co_await local->all_configs()) {
    // Copied first, because the config is moved away before connect and the warning need its name.
    std::string name = config.name;
    co_await global->register_server(std::move(config));
    try {
      co_await global->connect(name);
    } catch (const std::exception& error) {
      log::warn("Failed to connect session-level MCP server — skipping server={} error={}", name,
                Error::from(error).long_text());
    }
  }
}

}  // namespace

bool is_valid_session_id(std::string_view id) {
  // A ".." would be cut to "_" in the session file's name: "a..b" and "a_b" would
  // share one file.
  if (id.empty() || id.size() > 128 || id == "." || id.find("..") != std::string_view::npos) return false;
  // Plain ASCII ranges keep the answer independent of the locale and refuse every byte of a
  // non-ASCII character, so the limit of 128 bytes is also one of 128 characters.
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<std::shared_ptr<Agent>> Agent::create(std::string source) {
  std::string expanded = expand_home(source);
  CodeConfig config;
  // From here the expanded path serves the file branch only; inline HCL is parsed from the
  // untouched source.
  if (is_config_file(expanded)) {
    // The system would open the path cut at the NUL: a file the caller did not name.
    if (has_nul(expanded))
      throw CodeError::config(fmt::format("Failed to read config file {}: the path contains a NUL character (U+0000)",
                                          shown_path(expanded)));
    std::error_code ec;
    (void)fs::status(expanded, ec);
    // The error code is set for a missing path and also for one that cannot be looked up, so both
    // get this message, ahead of the "Failed to load config" wrapping.
    if (ec) throw CodeError::config(fmt::format("Config file not found: {}", expanded));
    try {
      // The file is read on a blocking thread so that the coroutine's own thread stays free; the
      // closure carries its own copy of the path.
      auto read = [expanded] { return CodeConfig::from_file(expanded); };
      config = co_await runtime::spawn_blocking(std::move(read));
    } catch (const std::exception& error) {
      throw CodeError::internal(Error::from(error).context(fmt::format("Failed to load config: {}", expanded)));
    }
  } else {
    try {
      config = CodeConfig::from_hcl(source);
    } catch (const std::exception& error) {
      throw CodeError::internal(Error::from(error).context("Failed to parse config as HCL string"));
    }
  }
  co_return co_await from_config(std::move(config));
}

asio::awaitable<std::shared_ptr<Agent>> Agent::from_config(CodeConfig config) {
  // Checked before anything is built or connected: without a default model there is no client for
  // sessions to fall back on.
  auto llm = config.default_llm_config();
  if (!llm)
    throw CodeError::internal(Error("default_model must be set in 'provider/model' format with a valid API key"));
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Agent> agent(new Agent());
  // Both loops over secrets must stay ahead of the connects below, whose error texts go to the
  // log.
  for (const auto& provider : config.providers) {
    if (provider.api_key) agent->config_secrets_.add(*provider.api_key);
    for (const auto& model : provider.models)
      if (model.api_key) agent->config_secrets_.add(*model.api_key);
  }
  // Disabled servers are passed over here as they are in the connect loop.
  for (const auto& server : config.mcp_servers)
    if (server.enabled) agent->config_secrets_.add(server_config_secrets(server));
  agent->llm_client_ = create_client_with_config(std::move(*llm));
  if (config.max_tool_rounds) agent->agent_config_.max_tool_rounds = *config.max_tool_rounds;

  // The manager exists whenever servers are configured, even if all are disabled. With none
  // configured it stays null, and open then leaves a session's own manager in place.
  if (!config.mcp_servers.empty()) {
    agent->mcp_manager_ = std::make_shared<McpManager>();
    for (const auto& server : config.mcp_servers) {
      if (!server.enabled) continue;
      // Registration comes first because connect finds the server by name. A failed connect costs
      // only that server's tools; the tool list is gathered once, after every attempt.
      co_await agent->mcp_manager_->register_server(server);
      try {
        co_await agent->mcp_manager_->connect(server.name);
      } catch (const std::exception& error) {
        log::warn("Failed to connect to MCP server — skipping server={} error={}", server.name,
                  Error::from(error).long_text());
      }
    }
    *write_or_recover(agent->global_mcp_tools_) = co_await agent->mcp_manager_->get_all_tools();
  }

  // The built-in skills, then those of `skillDirs` (a later one of the same name
  // wins). A directory that does not exist is worth a warning here, though the
  // registry's load passes over it.
  auto skills = SkillRegistry::with_builtins();
  for (const auto& dir : config.skill_dirs) {
    try {
      // The closure holds copies of the registry pointer and the directory. A lookup error makes
      // exists return false, so it is reported like a missing directory.
      auto load = [skills, dir] {
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) throw Error(fmt::format("Path is not a directory: {}", dir));
        return skills->load_from_dir(dir);
      };
      // Awaited one directory at a time; loading them side by side would lose the order that lets
      // a later skill win.
      co_await runtime::spawn_blocking(std::move(load));
    } catch (const std::exception& error) {
      log::warn("Failed to load skills from directory — skipping dir={} error={}", dir, Error::from(error).long_text());
    }
  }
  agent->skill_registry_ = skills;
  // The run settings and the agent share one registry object, so a skill added through either is
  // seen by both.
  agent->agent_config_.skill_registry = skills;
  // Moved last, since the loops above still read the configuration; from here on it is const and
  // can be read without a lock.
  agent->config_ = std::make_shared<const CodeConfig>(std::move(config));
  co_return agent;
}

asio::awaitable<void> Agent::refresh_mcp_tools() {
  if (!mcp_manager_) co_return;
  // The tools are fetched before the lock is taken, so no lock is held while the coroutine is
  // suspended and readers keep the old list until the swap.
  auto tools = co_await mcp_manager_->get_all_tools();
  try {
    *global_mcp_tools_.write() = std::move(tools);
  } catch (const PoisonError&) {
    throw CodeError::internal(Error("global_mcp_tools lock poisoned"));
  }
}

McpToolList Agent::global_mcp_tools() const {
  try {
    // The copy is made while the read guard lives, so the caller's list is unaffected by a later
    // refresh.
    return *global_mcp_tools_.read();
  } catch (const PoisonError&) {
    throw CodeError::internal(Error("global_mcp_tools lock poisoned"));
  }
}

// Looks the pair up in the configuration and makes a new client on each call. The resuming flag
// changes only the error texts.
std::shared_ptr<LlmClient> Agent::override_client(const std::string& model, const SessionOptions& options,
                                                  bool with_overrides, bool resuming) const {
  auto parts = split_model(model);
  if (!parts)
    throw CodeError::internal(Error(resuming ? "model format must be 'provider/model'"
                                             : "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"));
  auto llm = config_->llm_config(parts->first, parts->second);
  if (!llm)
    throw CodeError::internal(Error(fmt::format("provider '{}' or model '{}' not found{}", shown_path(parts->first),
                                                shown_path(parts->second), resuming ? "" : " in config")));
  // Unset options keep the configured values. A resume passes false, so its model runs with the
  // configuration's own settings.
  if (with_overrides) {
    if (options.temperature) llm->temperature = options.temperature;
    if (options.thinking_budget) llm->thinking_budget = *options.thinking_budget;
  }
  return create_client_with_config(std::move(*llm));
}

// Must be asked on the caller's own thread before the coroutine starts, which is why the blocking
// forms evaluate it while forming the awaitable.
Agent::RuntimeAccess Agent::caller_access() {
  return runtime::in_runtime_context() ? RuntimeAccess::Available : RuntimeAccess::Absent;
}

asio::awaitable<std::shared_ptr<AgentSession>> Agent::session(std::string workspace,
                                                              std::optional<SessionOptions> options) {
  // This is no coroutine itself: it moves the arguments into open's frame and returns the
  // awaitable, which holds a plain pointer to this agent. The caller must keep the agent alive
  // until it has finished.
  return open(std::move(workspace), options ? std::move(*options) : SessionOptions{}, RuntimeAccess::Available);
}

asio::awaitable<std::shared_ptr<AgentSession>> Agent::session_for_agent(std::string workspace,
                                                                        AgentDefinition definition,
                                                                        std::optional<SessionOptions> options) {
  // The options are filled at the call, not when the result is awaited, so the definition need not
  // outlive this function.
  return open(std::move(workspace), options_for_agent(definition, std::move(options)), RuntimeAccess::Available);
}

asio::awaitable<std::shared_ptr<AgentSession>> Agent::resume_session(std::string session_id, SessionOptions options) {
  return resume(std::move(session_id), std::move(options), RuntimeAccess::Available);
}

asio::awaitable<std::shared_ptr<AgentSession>> Agent::build_session(std::string workspace,
                                                                    std::shared_ptr<LlmClient> llm_client,
                                                                    SessionOptions options) {
  return build(std::move(workspace), std::move(llm_client), std::move(options), RuntimeAccess::Available);
}

std::shared_ptr<AgentSession> Agent::session_blocking(std::string workspace, std::optional<SessionOptions> options) {
  auto opening = open(std::move(workspace), options ? std::move(*options) : SessionOptions{}, caller_access());
  return runtime::block_on(std::move(opening));
}

std::shared_ptr<AgentSession> Agent::session_for_agent_blocking(std::string workspace, AgentDefinition definition,
                                                                std::optional<SessionOptions> options) {
  auto opening = open(std::move(workspace), options_for_agent(definition, std::move(options)), caller_access());
  return runtime::block_on(std::move(opening));
}

std::shared_ptr<AgentSession> Agent::resume_session_blocking(std::string session_id, SessionOptions options) {
  auto resuming = resume(std::move(session_id), std::move(options), caller_access());
  return runtime::block_on(std::move(resuming));
}

asio::awaitable<std::shared_ptr<AgentSession>> Agent::open(std::string workspace, SessionOptions options,
                                                           RuntimeAccess access) {
  // An invalid id is refused before a client is made or any server is merged.
  if (options.session_id) check_session_id(*options.session_id);
  std::shared_ptr<LlmClient> client;
  if (options.model) {
    client = override_client(*options.model, options, true, false);
  } else {
    // The default client is shared by sessions, so per-session parameters cannot be applied to it;
    // they get a warning instead.
    client = llm_client_;
    if (options.temperature || options.thinking_budget)
      log::warn(
          "temperature/thinking_budget set without model override — these will be ignored. Use with_model() to "
          "apply LLM parameter overrides.");
  }
  if (mcp_manager_) {
    // A session that already names the agent's manager has nothing to merge.
    if (options.mcp_manager && options.mcp_manager != mcp_manager_) {
      if (access == RuntimeAccess::Absent) {
        log::warn(
            "No async runtime available to merge session-level MCP servers into global manager — session MCP "
            "servers will not be available");
      } else {
        co_await merge_session_servers(mcp_manager_, options.mcp_manager);
      }
    }
    // The agent's manager replaces the session's in every case, so when the merge was skipped the
    // session's own servers drop out.
    options.mcp_manager = mcp_manager_;
  }
  co_return co_await build(std::move(workspace), std::move(client), std::move(options), access);
}

SessionOptions Agent::options_for_agent(const AgentDefinition& definition,
                                        std::optional<SessionOptions> maybe_options) {
  SessionOptions options = maybe_options ? std::move(*maybe_options) : SessionOptions{};
  const auto& policy = definition.permissions;
  // A policy with neither allow nor deny rules sets no checker.
  if (!options.permission_checker && (!policy.allow.empty() || !policy.deny.empty()))
    options.permission_checker = std::make_shared<PermissionPolicy>(policy);
  if (!options.max_tool_rounds && definition.max_steps) options.max_tool_rounds = *definition.max_steps;
  // A model without a provider gets "anthropic": "m" becomes "anthropic/m". Setting it here sends
  // open through override_client, so temperature and thinking budget then take effect.
  if (!options.model && definition.model)
    options.model = fmt::format("{}/{}", definition.model->provider.value_or("anthropic"), definition.model->model);
  // The definition's prompt goes only into the extra slot and only when that is free; other slots
  // the caller filled are kept.
  if (definition.prompt) {
    if (!options.prompt_slots) {
      options.prompt_slots = SystemPromptSlots{};
      options.prompt_slots->extra = definition.prompt;
    } else if (!options.prompt_slots->extra) {
      options.prompt_slots->extra = definition.prompt;
    }
  }
  return options;
}

asio::awaitable<std::shared_ptr<AgentSession>> Agent::resume(std::string session_id, SessionOptions options,
                                                             RuntimeAccess access) {
  // Checked before the id reaches the store.
  check_session_id(session_id);
  if (!options.session_store) throw CodeError::session("resume_session requires a session_store in SessionOptions");
  if (access == RuntimeAccess::Absent) throw CodeError::session("No async runtime available for session resume");
  std::optional<SessionData> stored;
  try {
    stored = co_await options.session_store->load(session_id);
  } catch (const std::exception& error) {
    throw CodeError::session(fmt::format("Failed to load session {}: {}", session_id, Error::from(error).message()));
  }
  if (!stored) throw CodeError::session(fmt::format("Session not found: {}", session_id));
  // The stored record's id and workspace win over what the options say, so the session goes on
  // under its own identity.
  options.session_id = stored->id;
  auto client = options.model ? override_client(*options.model, options, false, true) : llm_client_;
  auto session = co_await build(stored->config.workspace, std::move(client), std::move(options), access);
  // The history is the stored one as it is; what a request carries of it is made
  // to pair its tool calls and results when the request is made.
  session->replace_history(std::move(stored->messages));
  // Set after the build, which is not given the stored time.
  session->set_created_at(stored->created_at);
  co_return session;
}

}  // namespace uruz
