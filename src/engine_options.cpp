/*
 * Carries session options from a Python record to the engine through an `OptionsRequest`. Reading
 * copies or shares values under the interpreter lock; building then moves them out of the request
 * into the engine's builder calls, so one request serves one build. The build order matters: skill
 * directories are loaded first, inline skills later join the registry found there, and the hook
 * server is connected at the end. Unknown plugins, inline skills that do not parse and a failed
 * hook connection are reported on standard error and skipped.
 */
#include "engine_options.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "ekt/protocol/ekt_error.hpp"
#include "ekt/transport/transport_layer.hpp"
#include "ekt_hooks/executor/ekt_hook_executor.hpp"
#include "plugin/skill_plugin.hpp"
#include "py/type_builder.hpp"
#include "runtime/runtime.hpp"
#include "skills/skill.hpp"
#include "skills/skill_registry.hpp"
#include "stores.hpp"

namespace uruz::py {

namespace {

// One line on the process's descriptor 2 (not the interpreter's stderr object),
// written whole: "rir-uruz: <text>\n".
void report(const std::string& text) {
  std::string line = "rir-uruz: " + text + "\n";
  const char* data = line.data();
  size_t left = line.size();
  // A write may take only part of the line: if 15 of 40 bytes go out, the next call starts at byte
  // 15 with 25 left.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    // An error drops the rest of the line, so a closed descriptor cannot hold up or fail the
    // session being built.
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// The engine's transport for the options' transport object; none without one.
std::optional<ekt::Transport> ekt_transport_of(OptionsRequest& request) {
  // A token becomes the bearer credential of the network transports.
  auto bearer = [](std::optional<std::string>& token) -> std::optional<ekt::AuthConfig> {
    // Only an absent token means no credential; an empty but present one still makes a bearer
    // token.
    if (!token) return std::nullopt;
    return ekt::AuthConfig{ekt::AuthMethod{ekt::AuthMethod::BearerToken{std::move(*token)}}};
  };
  // The variant holds at most one transport, and its strings are moved out, so this is called once
  // per request.
  auto& t = request.ekt_transport;
  if (auto* stdio = std::get_if<PyStdioTransport>(&t))
    return ekt::Transport{ekt::Transport::Stdio{std::move(stdio->program), std::move(stdio->args)}};
  if (auto* http = std::get_if<PyHttpTransport>(&t))
    return ekt::Transport{ekt::Transport::Http{std::move(http->url), bearer(http->auth_token)}};
  if (auto* websocket = std::get_if<PyWebSocketTransport>(&t))
    return ekt::Transport{ekt::Transport::WebSocket{std::move(websocket->url), bearer(websocket->auth_token)}};
  if (auto* socket = std::get_if<PyUnixSocketTransport>(&t))
    return ekt::Transport{ekt::Transport::UnixSocket{std::move(socket->path)}};
  return std::nullopt;
}

}  // namespace

OptionsRequest read_session_options(const PySessionOptions& options) {
  OptionsRequest r;
  // Assigns only the `SessionOptionValues` part; the fields that `OptionsRequest` adds keep their
  // defaults unless set below.
  static_cast<SessionOptionValues&>(r) = options;
  if (options.memory_store) {
    if (auto* store = native_if<PyFileMemoryStore>(options.memory_store.get())) r.memory_dir = store->dir;
  }
  if (options.session_store) {
    // A file store is passed on as its directory and opened later, since opening it is awaited. A
    // memory store passes on its shared pointer, so sessions given the same Python object use the
    // same store.
    if (auto* store = native_if<PyFileSessionStore>(options.session_store.get())) {
      r.session_store = OptionsRequest::FileStore{store->dir};
    } else if (auto* store = native_if<PyMemorySessionStore>(options.session_store.get())) {
      r.session_store = OptionsRequest::MemoryStore{store->store};
    }
  }
  r.default_security =
      options.security_provider && native_if<PyDefaultSecurityProvider>(options.security_provider.get());
  if (options.document_parser_registry) {
    if (auto* registry = native_if<PyDocumentParserRegistry>(options.document_parser_registry.get()))
      r.document_parsers = registry->registry;
  }
  for (const Ref& plugin : options.plugins) {
    auto* skill_plugin = native_if<PySkillPlugin>(plugin.get());
    // An unrecognised plugin leaves an empty entry instead of vanishing, so that the build step
    // can report it.
    r.plugins.push_back(skill_plugin ? std::optional<PySkillPlugin>(*skill_plugin) : std::nullopt);
  }
  if (PyObject* transport = options.ekt_transport.get()) {
    // An object of another class leaves the variant empty, which later means that no hook server
    // is contacted.
    if (auto* t = native_if<PyStdioTransport>(transport)) r.ekt_transport = *t;
    else if (auto* t = native_if<PyHttpTransport>(transport)) r.ekt_transport = *t;
    else if (auto* t = native_if<PyWebSocketTransport>(transport)) r.ekt_transport = *t;
    else if (auto* t = native_if<PyUnixSocketTransport>(transport)) r.ekt_transport = *t;
  }
  return r;
}

namespace {

// The options up to the session store. Reads the skill directories: blocking work.
uruz::SessionOptions options_before_the_store(OptionsRequest& r) {
  uruz::SessionOptions o;
  o.model = std::move(r.model);
  // The builders consume the options and return them, hence the move out and back into `o` at each
  // call.
  if (r.builtin_skills) o = std::move(o).with_builtin_skills();
  for (auto& dir : r.skill_dirs) o = std::move(o).with_skills_from_dir(std::move(dir));
  for (auto& dir : r.agent_dirs) o = std::move(o).with_agent_dir(std::move(dir));
  if (r.queue_config) o = std::move(o).with_queue_config(std::move(*r.queue_config));
  // Only true is written, so a false flag leaves the engine's own default in place.
  if (r.auto_compact) o.auto_compact = true;
  if (r.auto_compact_threshold) o = std::move(o).with_auto_compact_threshold(*r.auto_compact_threshold);
  o.memory_dir = std::move(r.memory_dir);
  o.document_parser_registry = std::move(r.document_parsers);
  return o;
}

// The options after the session store.
void options_after_the_store(OptionsRequest& r, uruz::SessionOptions& o) {
  if (r.default_security) o = std::move(o).with_default_security();
  for (auto& plugin : r.plugins) {
    if (!plugin) {
      report("unknown plugin type \u2014 skipping");
      continue;
    }
    o = std::move(o).with_plugin(
        std::make_shared<uruz::SkillPlugin>(std::move(plugin->name), "1.0.0", std::move(plugin->skills)));
  }
  // One given slot is enough to set the prompt slots; with none given, the options are left as
  // they were.
  if (r.role || r.guidelines || r.response_style || r.extra) {
    o = std::move(o).with_prompt_slots(
        SystemPromptSlots{std::move(r.role), std::move(r.guidelines), std::move(r.response_style), std::move(r.extra)});
  }
  if (!r.inline_skills.empty()) {
    // Inline skills are added to the registry that the options already hold, if there is one, so
    // they join the skills loaded earlier instead of replacing the whole set.
    auto registry = o.skill_registry ? o.skill_registry : std::make_shared<uruz::SkillRegistry>();
    for (const auto& entry : r.inline_skills) {
      // Name and kind are put in a front matter header so that the ordinary skill parser can read
      // the text. Name "lint", kind "tool" and content "Run it" give the lines "---", "name:
      // lint", "kind: tool", "---" and "Run it".
      auto skill =
          uruz::Skill::parse(fmt::format("---\nname: {}\nkind: {}\n---\n{}", entry.name, entry.kind, entry.content));
      if (!skill) {
        report(fmt::format("failed to parse inline skill '{}' \u2014 skipping", entry.name));
        continue;
      }
      registry->register_unchecked(std::make_shared<const uruz::Skill>(std::move(*skill)));
    }
    o = std::move(o).with_skill_registry(std::move(registry));
  }
  // Limits and settings are copied only when given; otherwise the value already in `o` stands.
  if (r.max_tool_rounds) o.max_tool_rounds = r.max_tool_rounds;
  if (r.max_parse_retries) o.max_parse_retries = r.max_parse_retries;
  if (r.tool_timeout_ms) o.tool_timeout_ms = r.tool_timeout_ms;
  if (r.circuit_breaker_threshold) o.circuit_breaker_threshold = r.circuit_breaker_threshold;
  if (r.temperature) o.temperature = r.temperature;
  if (r.thinking_budget) o.thinking_budget = r.thinking_budget;
  if (r.max_continuation_turns) o.max_continuation_turns = r.max_continuation_turns;
  if (r.session_id) o.session_id = std::move(r.session_id);
  if (r.continuation_enabled) o.continuation_enabled = r.continuation_enabled;
  if (r.planning) o.planning = true;
  if (r.goal_tracking) o.goal_tracking = true;
  if (r.auto_save) o.auto_save = true;
  // `read_session_options` does not set `permissive`, so this applies only when the caller has set
  // it on the request.
  if (r.permissive) o = std::move(o).with_permissive_policy();
}

}  // namespace

asio::awaitable<uruz::SessionOptions> build_engine_session_options(OptionsRequest request) {
  // The pool job and this coroutine share one request: the job moves out the early fields, and the
  // coroutine uses the rest after the await, so the two do not touch it at the same time. The
  // job's own pointer keeps the request alive for as long as the job runs.
  auto r = std::make_shared<OptionsRequest>(std::move(request));
  auto before = [r] { return options_before_the_store(*r); };
  uruz::SessionOptions o = co_await runtime::spawn_blocking(std::move(before));
  // With neither kind of store in the request, no session store is set here.
  if (auto* file = std::get_if<OptionsRequest::FileStore>(&r->session_store)) {
    o = co_await uruz::with_file_session_store(std::move(o), file->dir);
  } else if (auto* memory = std::get_if<OptionsRequest::MemoryStore>(&r->session_store)) {
    o = std::move(o).with_session_store(std::move(memory->store));
  }
  options_after_the_store(*r, o);
  // Last, so a session built without the hook server has every other option.
  if (std::optional<ekt::Transport> transport = ekt_transport_of(*r)) {
    // The executor is attached only after the connection succeeds, so a failed connection leaves
    // `o` with everything built so far.
    try {
      std::shared_ptr<EktHookExecutor> executor = co_await EktHookExecutor::connect(std::move(*transport));
      o = std::move(o).with_hook_executor(std::move(executor));
    } catch (const ekt::EktError& error) {
      report(fmt::format("failed to create EKT executor: {} \u2014 continuing without EKT", error.what()));
    }
  }
  co_return o;
}

}  // namespace uruz::py
