// Agent::build_session: wires one session from the agent, the chosen model client
// and the caller's options. Optional pieces that cannot be made are logged and
// left out; pieces of subsystems this engine does not have yet are skipped with
// a warning saying so.
#include <cerrno>
#include <mutex>
#include <system_error>

#include "agent/event.hpp"
#include "commands/command_registry.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "log.hpp"
#include "mcp/mcp_manager.hpp"
#include "memory/agent_memory.hpp"
#include "path_rules.hpp"
#include "plugin/plugin.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime_context.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "scheduler/loop_commands.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "skills/skill_registry.hpp"
#include "store/file_session_store.hpp"
#include "subagent/agent_definition.hpp"
#include "text/unicode_space.hpp"
#include "tools/executor.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEventCapacity = 256;
// The most of AGENTS.md that goes into every request.
constexpr size_t kProjectInstructionsCap = 256 * 1024;

// Said once per process: the tools and registries of subsystems not in this engine.
void warn_missing_parts_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::warn(
        "Sessions are built without the built-in skills, the agentic research tools, the delegation tools, the "
        "Skill tool and the default document parsers: this engine does not include them yet");
  });
}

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
// opened as the file tools open theirs (a link must stay inside the workspace), of
// which the first kProjectInstructionsCap bytes are used.
void add_project_instructions(const fs::path& workspace, std::optional<std::string>& extra) {
  const fs::path path = workspace / "AGENTS.md";
  std::string text;
  try {
    OpenedEntry file = open_in_workspace(workspace, "AGENTS.md", OpenFor::File);
    bool more = false;
    text = read_descriptor(file.fd.get(), kProjectInstructionsCap, &more);
    if (more) {
      log::warn("AGENTS.md is larger than {} bytes — the first {} bytes are used", kProjectInstructionsCap,
                kProjectInstructionsCap);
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

std::shared_ptr<AgentSession> Agent::build_session(std::string workspace_in, std::shared_ptr<LlmClient> llm_client,
                                                   const SessionOptions& options) {
  const CodeConfig& config = *config_;
  warn_missing_parts_once();

  // Workspace and tools.
  std::error_code ec;
  fs::path workspace = fs::canonical(workspace_in, ec);
  if (ec) workspace = fs::path(workspace_in);
  const std::string workspace_text = workspace.string();
  auto executor = std::make_shared<ToolExecutor>(workspace_text);
  const auto& registry = executor->registry();
  auto agentic_search = std::make_shared<const AgenticSearchConfig>(config.agentic_search.value_or(AgenticSearchConfig{}));
  auto agentic_parse = std::make_shared<const AgenticParseConfig>(config.agentic_parse.value_or(AgenticParseConfig{}));
  auto default_parser = std::make_shared<const DefaultParserConfig>(config.default_parser.value_or(DefaultParserConfig{}));
  std::shared_ptr<const SearchConfig> search;
  if (config.search) search = std::make_shared<const SearchConfig>(*config.search);
  std::shared_ptr<DocumentParserRegistry> parsers = options.document_parser_registry;
  if (parsers) registry->set_document_parsers(parsers);
  if (search) registry->set_search_config(search);
  registry->set_agentic_search_config(agentic_search);
  registry->set_agentic_parse_config(agentic_parse);
  registry->set_default_parser_config(default_parser);

  // Agent definitions: the configuration's directories, then the options'.
  auto agents = std::make_shared<AgentRegistry>();
  for (const auto* dirs : {&config.agent_dirs, &options.agent_dirs})
    for (const auto& dir : *dirs)
      for (auto& definition : load_agents_from_dir(dir)) agents->register_agent(std::move(definition));

  // MCP tools of the options' manager.
  if (options.mcp_manager) {
    McpToolList tools;
    if (options.mcp_manager == mcp_manager_) {
      tools = global_mcp_tools();
    } else if (!runtime::in_runtime_context()) {
      log::warn("No async runtime available for session-level MCP tools — MCP tools will not be registered");
    } else {
      tools = runtime::block_in_place(options.mcp_manager->get_all_tools());
    }
    if (!tools.empty())
      log::warn("MCP tools cannot be offered yet: this engine does not include the MCP tool wrapper — {} tools "
                "left out",
                tools.size());
  }

  // Prompt: slots, project instructions, skills.
  SystemPromptSlots slots = options.prompt_slots ? *options.prompt_slots : agent_config_.prompt_slots;
  add_project_instructions(workspace, slots.extra);
  auto skills = skill_registry_ ? skill_registry_->fork() : std::make_shared<SkillRegistry>();
  if (options.skill_registry)
    for (auto& skill : options.skill_registry->all()) skills->register_unchecked(std::move(skill));
  for (const auto& dir : options.skill_dirs) {
    try {
      skills->load_from_dir(dir);
    } catch (const std::exception& error) {
      log::warn("Failed to load session skill dir — skipping dir={} error={}", dir, Error::from(error).long_text());
    }
  }
  if (!options.plugins.empty()) {
    PluginContext context{llm_client_, skills, parsers};
    for (const auto& plugin : options.plugins) {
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
  }
  append_extra(slots.extra, skills->to_system_prompt());

  // Memory. Asked for through a store or a directory, it cannot be made yet: the
  // long-term memory over a store (which would take config.memory's settings) is
  // not part of this engine, and the session says so in its init warning.
  std::optional<std::string> init_warning;
  auto memory_unavailable = [&](std::string text) {
    log::warn("{}", text);
    init_warning = std::move(text);
  };
  if (options.memory_store) {
    memory_unavailable("Long-term memory over a memory store is not included in this engine — memory disabled");
  } else if (options.memory_dir) {
    if (!runtime::in_runtime_context()) {
      memory_unavailable("No async runtime available for file memory store — memory disabled");
    } else {
      memory_unavailable("Failed to create file memory store: this engine does not include the file memory store");
    }
  }

  // Run settings.
  AgentConfig run = agent_config_;
  run.prompt_slots = std::move(slots);
  run.tools = registry->definitions();
  run.security_provider = options.security_provider;
  run.permission_checker = options.permission_checker;
  run.confirmation_manager = options.confirmation_manager;
  run.context_providers = options.context_providers;
  run.planning_enabled = options.planning;
  run.goal_tracking = options.goal_tracking;
  run.auto_compact = options.auto_compact;
  if (options.tool_timeout_ms) run.tool_timeout_ms = options.tool_timeout_ms;
  if (options.max_parse_retries) run.max_parse_retries = *options.max_parse_retries;
  if (options.circuit_breaker_threshold) run.circuit_breaker_threshold = *options.circuit_breaker_threshold;
  if (options.max_continuation_turns) run.max_continuation_turns = *options.max_continuation_turns;
  if (options.max_tool_rounds) run.max_tool_rounds = *options.max_tool_rounds;
  if (options.continuation_enabled) run.continuation_enabled = *options.continuation_enabled;
  run.auto_compact_threshold = options.auto_compact_threshold.value_or(0.8f);
  run.memory = nullptr;
  run.skill_registry = skills;

  // Events.
  auto [event_tx, first_rx] = runtime::broadcast<AgentEvent>(kEventCapacity);
  first_rx = {};
  auto events = std::make_shared<AgentEventSender>(std::move(event_tx));

  // Lane queue: the options' settings, else the configuration's queue section.
  const auto& queue_config = options.queue_config ? options.queue_config : config.queue;
  std::shared_ptr<SessionLaneQueue> lane_queue;
  if (queue_config) {
    if (!runtime::in_runtime_context()) {
      log::warn("No async runtime available for queue creation — queue disabled");
    } else {
      log::warn("Failed to create session lane queue: this engine does not include the lane queue");
    }
  }

  // Tool context.
  ToolContext context(workspace);
  context.search_config = search;
  context.agentic_search_config = agentic_search;
  context.agentic_parse_config = agentic_parse;
  context.default_parser_config = default_parser;
  context = std::move(context).with_agent_event_tx(events);
  context.document_parsers = parsers;
  if (options.sandbox_handle) {
    registry->set_sandbox(options.sandbox_handle);
    context.sandbox = options.sandbox_handle;
  } else if (options.sandbox_config) {
    log::warn("sandbox_config is set but no sandbox_handle was provided — bash commands are refused");
    auto refusing = std::make_shared<MissingSandbox>();
    registry->set_sandbox(refusing);
    context.sandbox = refusing;
  }

  std::string session_id = options.session_id ? *options.session_id : new_uuid();

  // Store: the options' store, else a file store on sessionsDir for the file backend.
  std::shared_ptr<SessionStore> store = options.session_store;
  if (!store && config.sessions_dir && config.storage_backend == StorageBackend::File) {
    if (!runtime::in_runtime_context()) {
      log::warn("No async runtime for sessions_dir store — persistence disabled");
    } else {
      try {
        store = runtime::block_in_place(FileSessionStore::create(*config.sessions_dir));
      } catch (const std::exception& error) {
        log::warn("Failed to create session store from sessions_dir: {}", Error::from(error).long_text());
      }
    }
  }

  // Scheduling and slash commands.
  auto cron = CronScheduler::create();
  auto commands = std::make_shared<CommandRegistry>();
  register_schedule_commands(*commands, cron.scheduler);

  AgentSession::Parts parts;
  parts.code_config = config_;
  parts.config = std::move(run);
  parts.tool_context = std::move(context);
  parts.workspace = workspace;
  parts.session_id = std::move(session_id);
  parts.model = SessionModel{options.model ? *options.model : config.default_model.value_or("unknown"),
                             std::move(llm_client)};
  parts.init_warning = std::move(init_warning);
  parts.tool_executor = executor;
  parts.mcp_manager =
      options.mcp_manager ? options.mcp_manager : mcp_manager_ ? mcp_manager_ : std::make_shared<McpManager>();
  parts.agent_registry = agents;
  parts.cron_scheduler = cron.scheduler;
  parts.fires = std::move(cron.fires);
  parts.command_registry = commands;
  parts.lane_queue = std::move(lane_queue);
  parts.session_store = std::move(store);
  parts.auto_save = options.auto_save;
  parts.hook_engine = std::make_shared<HookEngine>();
  parts.hook_executor = options.hook_executor;
  parts.event_tx = std::move(events);
  return std::make_shared<AgentSession>(std::move(parts));
}

}  // namespace uruz
