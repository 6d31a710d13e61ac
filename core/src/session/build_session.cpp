// Agent::build_session: wires one session from the agent, the chosen model client
// and the caller's options, one step per part of the session, in a fixed order
// (which is the order of their log lines). Optional pieces that cannot be made are
// logged and left out. Steps that read files or call a plugin run on the blocking
// pool.
#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "agent/event.hpp"
#include "agent_memory/agent_memory.hpp"
#include "byte_order_mark.hpp"
#include "commands/command_registry.hpp"
#include "default_parser/default_parser.hpp"
#include "delegation/skill_tool.hpp"
#include "delegation/task_tool.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "llm/client_slot.hpp"
#include "log.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/tools.hpp"
#include "memory_store/file_memory_store.hpp"
#include "path_rules.hpp"
#include "plugin/plugin.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "scheduler/loop_commands.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "session_lane_queue/session_lane_queue.hpp"
#include "skills/skill_registry.hpp"
#include "store/file_session_store.hpp"
#include "subagent/agent_definition.hpp"
#include "text/unicode_space.hpp"
#include "tools/builtin/agentic_tools.hpp"
#include "tools/executor.hpp"
#include "tools/tool_context.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"
#include "uuid.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEventCapacity = 256;
// The most of AGENTS.md that goes into every request.
constexpr size_t kProjectInstructionsCap = size_t{256} * 1024;
// The most of the file that is read: the cap in UTF-32, the widest encoding a
// byte-order mark may name, and the mark.
constexpr size_t kProjectInstructionsRead = 4 * kProjectInstructionsCap + 4;

// Stands in for a sandbox the options describe but did not supply: refuses every
// command, so nothing meant for a sandbox runs on the host.
class MissingSandbox final : public BashSandbox {
 public:
  asio::awaitable<SandboxOutput> exec_command(std::string, std::string) override {
    throw Error(
        "the session has a sandbox configuration but no sandbox handle; bash commands are not run without the "
        "sandbox");
  }
};

// Puts AGENTS.md of the workspace root into the extra prompt text: a regular file,
// opened as the file tools open theirs (a link must stay inside the workspace),
// decoded by its byte-order mark when it has one (UTF-16 or UTF-32), of which the
// first kProjectInstructionsCap bytes of text are used.
void add_project_instructions(const fs::path& workspace, std::optional<std::string>& extra) {
  const fs::path path = workspace / "AGENTS.md";
  std::string text;
  try {
    OpenedEntry file = open_in_workspace(workspace, "AGENTS.md", OpenFor::File);
    bool more = false;
    const std::string bytes = read_descriptor(file.fd.get(), kProjectInstructionsRead, &more);
    auto decoded = decode_by_byte_order_mark(bytes, more);
    if (!decoded) {
      log::warn("Failed to read AGENTS.md — skipping path={} error={}", path.string(),
                "not text of the encoding its byte-order mark names");
      return;
    }
    text = std::move(*decoded);
    if (more || text.size() > kProjectInstructionsCap) {
      log::warn("AGENTS.md is larger than {} bytes — the first {} bytes are used", kProjectInstructionsCap,
                kProjectInstructionsCap);
      text.resize(std::min(text.size(), kProjectInstructionsCap));
      text.resize(utf8::complete_prefix(text));  // no character cut in two
    }
  } catch (const PathRuleError& e) {
    if (e.code() == ENOENT) return;
    log::warn("Failed to read AGENTS.md — skipping path={} error={}", path.string(), e.what());
    return;
  } catch (const FileError& e) {
    log::warn("Failed to read AGENTS.md — skipping path={} error={}", path.string(), e.what());
    return;
  }
  if (text::trim_space(text).empty()) {
    log::debug("AGENTS.md exists but is empty — skipping path={}", path.string());
    return;
  }
  log::info("Auto-loaded AGENTS.md from workspace root path={}", path.string());
  extra = extra ? fmt::format("{}\n\n# Project Instructions (AGENTS.md)\n\n{}", *extra, text)
                : fmt::format("# Project Instructions (AGENTS.md)\n\n{}", text);
}

void append_extra(std::optional<std::string>& extra, const std::string& text) {
  if (text.empty()) return;
  extra = extra ? fmt::format("{}\n\n{}", *extra, text) : text;
}

}  // namespace

// One construction: the caller's inputs and what the steps made so far. Lives in
// the frame of Agent::build, which awaits the steps one after another.
class Agent::SessionBuild {
 public:
  SessionBuild(const Agent& agent, std::string workspace, std::shared_ptr<LlmClient> llm_client, SessionOptions options,
               RuntimeAccess access)
      : agent_(agent),
        config_(*agent.config_),
        options_(std::move(options)),
        access_(access),
        workspace_in_(std::move(workspace)),
        given_workspace_(workspace_as_given(workspace_in_)),
        llm_client_(std::make_shared<LlmClientSlot>(std::move(llm_client))) {}

  asio::awaitable<std::shared_ptr<AgentSession>> run() {
    parsers();
    tools();
    co_await agent_definitions();
    delegation_tools();
    co_await mcp_tools();
    co_await project_instructions();
    co_await skills_and_plugins();
    co_await memory();
    run_settings();
    skill_tool();
    events();
    co_await lane_queue();
    tool_context();
    parts_.session_id = options_.session_id ? *options_.session_id : new_uuid();
    co_await store();
    scheduling_and_commands();
    hooks();
    co_return assemble();
  }

 private:
  bool runtime_available() const { return access_ == RuntimeAccess::Available; }

  // The session's document parsers: the options' registry as it is, else the plain
  // text parser and the default parser on the configuration's settings (the
  // options' OCR provider handed to it).
  void parsers() {
    parsers_ = options_.document_parser_registry;
    if (parsers_) return;
    parsers_ = std::make_shared<const DocumentParserRegistry>(DocumentParserRegistry::new_with_default_parser(
        config_.default_parser.value_or(DefaultParserConfig{}), options_.ocr_provider));
  }

  // The workspace, and the executor with the built-in tools, which are given the
  // session's services as they are registered: the sandbox of bash (the options'
  // handle, or one that refuses when the options describe a sandbox without handing
  // one over), the settings of the search and document tools (configured or
  // default) and the parsers; then the agentic tools the settings enable.
  void tools() {
    std::error_code ec;
    parts_.workspace = fs::canonical(workspace_in_, ec);
    if (ec) parts_.workspace = fs::path(workspace_in_);
    ToolServices services;
    if (options_.sandbox_handle) {
      services.sandbox = options_.sandbox_handle;
    } else if (options_.sandbox_config) {
      services.sandbox = std::make_shared<MissingSandbox>();
    }
    if (config_.search) services.search_config = std::make_shared<const SearchConfig>(*config_.search);
    services.agentic_search_config =
        std::make_shared<const AgenticSearchConfig>(config_.agentic_search.value_or(AgenticSearchConfig{}));
    services.agentic_parse_config =
        std::make_shared<const AgenticParseConfig>(config_.agentic_parse.value_or(AgenticParseConfig{}));
    services.default_parser_config =
        std::make_shared<const DefaultParserConfig>(config_.default_parser.value_or(DefaultParserConfig{}));
    services.document_parsers = parsers_;
    parts_.tool_executor = std::make_shared<ToolExecutor>(parts_.workspace.string(), std::move(services));
    registry_ = parts_.tool_executor->registry();
    const ToolServices& given = parts_.tool_executor->services();
    register_agentic_tools(*registry_, llm_client_, given.agentic_search_config->enabled,
                           given.agentic_parse_config->enabled, given);
  }

  // The configuration's agent directories, then the options'.
  asio::awaitable<void> agent_definitions() {
    std::vector<std::string> dirs = config_.agent_dirs;
    dirs.insert(dirs.end(), options_.agent_dirs.begin(), options_.agent_dirs.end());
    auto load = [dirs = std::move(dirs)] {
      auto agents = std::make_shared<AgentRegistry>();
      for (const auto& dir : dirs)
        for (auto& definition : load_agents_from_dir(dir)) agents->register_agent(std::move(definition));
      return agents;
    };
    parts_.agent_registry = co_await runtime::spawn_blocking(std::move(load));
  }

  // The task tool over the session's agent types, model client and the options'
  // MCP manager; its children's bash runs where the session's does, and the
  // options' security provider watches them as it watches the session's runs.
  void delegation_tools() {
    register_task_with_mcp(*registry_, parts_.agent_registry, llm_client_, parts_.workspace.string(),
                           given_workspace_.string(), options_.mcp_manager, parts_.tool_executor->services(),
                           options_.security_provider);
  }

  // The tools of the options' MCP manager, wrapped and registered server by server.
  asio::awaitable<void> mcp_tools() {
    if (!options_.mcp_manager) co_return;
    McpToolList tools;
    if (options_.mcp_manager == agent_.mcp_manager_) {
      tools = agent_.global_mcp_tools();
    } else if (!runtime_available()) {
      log::warn("No async runtime available for session-level MCP tools — MCP tools will not be registered");
    } else {
      tools = co_await options_.mcp_manager->get_all_tools();
    }
    register_mcp_tools(*registry_, std::move(tools), options_.mcp_manager);
  }

  // The prompt slots with the workspace's AGENTS.md in the extra text.
  asio::awaitable<void> project_instructions() {
    slots_ = options_.prompt_slots ? *options_.prompt_slots : agent_.agent_config_.prompt_slots;
    auto read = [workspace = parts_.workspace, extra = slots_.extra]() mutable {
      add_project_instructions(workspace, extra);
      return extra;
    };
    slots_.extra = co_await runtime::spawn_blocking(std::move(read));
  }

  // The session's skills: the agent's, the options' registry and directories, and
  // the plugins' (each plugin loaded into the tool registry); their listing joins
  // the extra prompt text.
  asio::awaitable<void> skills_and_plugins() {
    skills_ = agent_.skill_registry_ ? agent_.skill_registry_->fork() : SkillRegistry::with_builtins();
    auto load = [skills = skills_, from = options_.skill_registry, dirs = options_.skill_dirs,
                 plugins = options_.plugins, registry = registry_,
                 context = PluginContext{agent_.llm_client_, skills_, parsers_}] {
      if (from)
        for (auto& skill : from->all()) skills->register_unchecked(std::move(skill));
      for (const auto& dir : dirs) {
        try {
          skills->load_from_dir(dir);
        } catch (const std::exception& error) {
          log::warn("Failed to load session skill dir — skipping dir={} error={}", dir, Error::from(error).long_text());
        }
      }
      for (const auto& plugin : plugins) {
        log::info("Loading plugin '{}' v{}", plugin->name(), plugin->version());
        try {
          plugin->load(registry, context);
        } catch (const std::exception& error) {
          log::error("Plugin '{}' failed to load: {}", plugin->name(), Error::from(error).long_text());
          continue;
        }
        for (auto& skill : plugin->skills()) {
          log::debug("Plugin '{}' registered skill '{}'", plugin->name(), skill->name);
          skills->register_unchecked(std::move(skill));
        }
      }
    };
    co_await runtime::spawn_blocking(std::move(load));
    append_extra(slots_.extra, skills_->to_system_prompt());
  }

  // Memory: the options' store, else a file memory store in the options' memory
  // directory, under an agent memory with the configuration's memory settings (the
  // defaults when it has none). A store that cannot be made leaves the session
  // without memory and says why in its init warning.
  asio::awaitable<void> memory() {
    auto unavailable = [this](std::string text) {
      log::warn("{}", text);
      parts_.init_warning = std::move(text);
    };
    std::shared_ptr<MemoryStore> store = options_.memory_store;
    if (!store && options_.memory_dir) {
      if (!runtime_available()) {
        unavailable("No async runtime available for file memory store — memory disabled");
        co_return;
      }
      std::optional<std::string> failure;
      try {
        store = co_await FileMemoryStore::create(*options_.memory_dir);
      } catch (const std::exception& e) {
        failure = fmt::format("Failed to create file memory store: {}", Error::from(e).long_text());
      }
      if (failure) unavailable(std::move(*failure));
    }
    if (store) parts_.memory = AgentMemory::with_config(std::move(store), config_.memory.value_or(MemoryConfig{}));
  }

  // The agent's run settings with the options' overrides.
  void run_settings() {
    AgentConfig& run = parts_.config;
    run = agent_.agent_config_;
    run.prompt_slots = std::move(slots_);
    run.tools = registry_->definitions();
    run.security_provider = options_.security_provider;
    run.permission_checker = options_.permission_checker;
    run.confirmation_manager = options_.confirmation_manager;
    run.context_providers = options_.context_providers;
    run.planning_enabled = options_.planning;
    run.goal_tracking = options_.goal_tracking;
    run.auto_compact = options_.auto_compact;
    if (options_.tool_timeout_ms) run.tool_timeout_ms = options_.tool_timeout_ms;
    if (options_.max_parse_retries) run.max_parse_retries = *options_.max_parse_retries;
    if (options_.circuit_breaker_threshold) run.circuit_breaker_threshold = *options_.circuit_breaker_threshold;
    if (options_.max_continuation_turns) run.max_continuation_turns = *options_.max_continuation_turns;
    if (options_.max_tool_rounds) run.max_tool_rounds = *options_.max_tool_rounds;
    if (options_.continuation_enabled) run.continuation_enabled = *options_.continuation_enabled;
    run.auto_compact_threshold = options_.auto_compact_threshold.value_or(0.8f);
    run.memory = parts_.memory;
    run.skill_registry = skills_;
  }

  // The Skill tool, over a copy of the run settings (so it is not among their tools).
  void skill_tool() {
    registry_->register_builtin(std::make_shared<SkillTool>(parts_.config, skills_, llm_client_, parts_.tool_executor));
  }

  // The session's event channel; listeners subscribe later.
  void events() {
    auto [event_tx, first_rx] = runtime::broadcast<AgentEvent>(kEventCapacity);
    first_rx = {};
    parts_.event_tx = std::make_shared<AgentEventSender>(std::move(event_tx));
  }

  // The lane queue: the options' settings, else the configuration's queue section.
  // Its identifier is a fresh UUID, not the session id; it is started once.
  asio::awaitable<void> lane_queue() {
    const auto& queue_config = options_.queue_config ? options_.queue_config : config_.queue;
    if (!queue_config) co_return;
    if (!runtime_available()) {
      log::warn("No async runtime available for queue creation — queue disabled");
      co_return;
    }
    std::shared_ptr<EngineSessionLaneQueue> queue;
    std::string id = new_uuid();
    SessionQueueConfig config = *queue_config;
    AgentEventSender events = *parts_.event_tx;
    try {
      queue = co_await EngineSessionLaneQueue::create(std::move(id), std::move(config), std::move(events));
    } catch (const std::exception& error) {
      log::warn("Failed to create session lane queue: {}", error.what());
      co_return;
    }
    queue->start();
    parts_.lane_queue = std::move(queue);
  }

  // The context of the session's tool calls. A sandbox described but not handed
  // over is reported at this step, the place of its warning among the others; bash
  // got the refusing stand-in with the tools.
  void tool_context() {
    parts_.tool_context = ToolContext(parts_.workspace).with_agent_event_tx(parts_.event_tx);
    parts_.tool_context.given_workspace = given_workspace_;
    if (!options_.sandbox_handle && options_.sandbox_config)
      log::warn("sandbox_config is set but no sandbox_handle was provided — bash commands are refused");
  }

  // The store: the options' store, else a file store on sessionsDir for the file backend.
  asio::awaitable<void> store() {
    parts_.session_store = options_.session_store;
    if (parts_.session_store || !config_.sessions_dir || config_.storage_backend != StorageBackend::File) co_return;
    if (!runtime_available()) {
      log::warn("No async runtime for sessions_dir store — persistence disabled");
      co_return;
    }
    try {
      parts_.session_store = co_await FileSessionStore::create(*config_.sessions_dir);
    } catch (const std::exception& error) {
      log::warn("Failed to create session store from sessions_dir: {}", Error::from(error).long_text());
    }
  }

  // The cron scheduler and the slash commands, with the scheduling commands.
  void scheduling_and_commands() {
    auto cron = CronScheduler::create();
    parts_.cron_scheduler = cron.scheduler;
    fires_ = std::move(cron.fires);
    parts_.command_registry = std::make_shared<CommandRegistry>();
    register_schedule_commands(*parts_.command_registry, parts_.cron_scheduler);
  }

  // The session's hook engine, and the options' external hook executor (an EKT
  // executor, say) that runs use in its place.
  void hooks() {
    parts_.hook_engine = std::make_shared<HookEngine>();
    parts_.hook_executor = options_.hook_executor;
  }

  std::shared_ptr<AgentSession> assemble() {
    parts_.code_config = agent_.config_;
    parts_.mcp_manager = options_.mcp_manager  ? options_.mcp_manager
                         : agent_.mcp_manager_ ? agent_.mcp_manager_
                                               : std::make_shared<McpManager>();
    parts_.auto_save = options_.auto_save;
    SessionModel model{options_.model ? *options_.model : config_.default_model.value_or("unknown"), llm_client_};
    return std::make_shared<AgentSession>(std::move(parts_), std::move(model), std::move(fires_));
  }

  const Agent& agent_;
  const CodeConfig& config_;
  const SessionOptions options_;
  const RuntimeAccess access_;
  const std::string workspace_in_;
  // The workspace as the host named it, which its hook path patterns may use.
  const std::filesystem::path given_workspace_;
  // The session's client, which its tools share.
  const std::shared_ptr<LlmClientSlot> llm_client_;

  AgentSession::Parts parts_;
  ToolRegistryPtr registry_;
  std::shared_ptr<const DocumentParserRegistry> parsers_;
  SystemPromptSlots slots_;
  std::shared_ptr<SkillRegistry> skills_;
  ScheduledFireReceiver fires_;
};

asio::awaitable<std::shared_ptr<AgentSession>> Agent::build(std::string workspace,
                                                            std::shared_ptr<LlmClient> llm_client,
                                                            SessionOptions options, RuntimeAccess access) {
  SessionBuild build(*this, std::move(workspace), std::move(llm_client), std::move(options), access);
  co_return co_await build.run();
}

}  // namespace uruz
