// Test fixture for the prompt roads of a session: an AgentSession assembled from
// its parts around a given model client (the scripted provider server over
// 127.0.0.1, or an in-process scripted client), the built-in tools plus the echo
// tools in a temporary workspace, a permissive checker, an in-memory store, and a
// scheduler on a clock the test moves. One test thread uses it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../agent/loop_fakes.hpp"
#include "../scheduler/fake_clock.hpp"
#include "commands/command_registry.hpp"
#include "config/code_config.hpp"
#include "llm/client_slot.hpp"
#include "llm/factory.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "scheduler/loop_commands.hpp"
#include "session/agent_session.hpp"
#include "store/memory_session_store.hpp"
#include "support/scripted_provider.hpp"

namespace uruz::testing {

// A store whose saves fail (loads find nothing).
class FailingStore final : public SessionStore {
 public:
  asio::awaitable<void> save(SessionData) override { throw Error("disk full"); }
  asio::awaitable<std::optional<SessionData>> load(std::string) override { co_return std::nullopt; }
  asio::awaitable<void> remove(std::string) override { co_return; }
  asio::awaitable<std::vector<std::string>> list() override { co_return std::vector<std::string>{}; }
  asio::awaitable<bool> exists(std::string) override { co_return false; }
  std::string backend_name() const override { return "memory"; }
};

// An HCL configuration naming the provider at `base_url` with two models;
// `gpt4o_extra` goes into the block of the first.
inline std::string provider_hcl(const std::string& base_url, const std::string& gpt4o_extra = "") {
  return fmt::format(R"(
default_model = "openai/gpt-4o"
providers {{
  name = "openai"
  api_key = "test-key"
  base_url = "{}"
  models {{
    id = "gpt-4o"
{}
  }}
  models {{
    id = "gpt-4o-mini"
  }}
}}
)",
                     base_url, gpt4o_extra);
}

struct ExecSetup {
  bool auto_save = false;
  // Null: no store.
  std::shared_ptr<SessionStore> store = std::make_shared<MemorySessionStore>();
  std::optional<std::string> init_warning;
  std::shared_ptr<ConfirmationManager> confirmations;
  std::shared_ptr<HookExecutor> hook_executor;
  SystemPromptSlots prompt_slots;
  uint64_t max_tool_rounds = 50;
  // Echo tools registered under these names before the session is made.
  std::vector<std::string> extra_tools;
  // Added to the configuration's block of model "gpt-4o" (its prices).
  std::string gpt4o_extra;
};

// A setup changed by `fill`.
inline ExecSetup setup_with(const std::function<void(ExecSetup&)>& fill) {
  ExecSetup setup;
  fill(setup);
  return setup;
}

struct ExecFixture {
  TempWorkspace ws;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CronScheduler> scheduler;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<HookEngine> hooks = std::make_shared<HookEngine>();
  std::shared_ptr<ToolExecutor> executor;
  std::shared_ptr<const CodeConfig> code_config;
  AgentSessionPtr session;

  // A session over `llm`; `config_base_url` names the provider of the
  // configuration that /model switches within.
  ExecFixture(std::shared_ptr<LlmClient> llm, ExecSetup setup = {},
              std::string config_base_url = "http://127.0.0.1:9/v1") {
    executor = std::make_shared<ToolExecutor>(ws.path.string());
    executor->register_dynamic_tool(std::make_shared<EchoTool>());
    for (const auto& name : setup.extra_tools) executor->register_dynamic_tool(std::make_shared<EchoTool>(name));
    code_config =
        std::make_shared<const CodeConfig>(CodeConfig::from_hcl(provider_hcl(config_base_url, setup.gpt4o_extra)));
    auto cron = CronScheduler::create(clock);
    scheduler = cron.scheduler;
    auto registry = std::make_shared<CommandRegistry>();
    register_schedule_commands(*registry, scheduler);
    store = setup.store;

    AgentSession::Parts parts;
    parts.code_config = code_config;
    parts.config.permission_checker = std::make_shared<FixedChecker>(PermissionDecision::Allow);
    parts.config.tools = executor->registry()->definitions();
    parts.config.confirmation_manager = setup.confirmations;
    parts.config.prompt_slots = setup.prompt_slots;
    parts.config.continuation_enabled = false;
    parts.config.max_tool_rounds = setup.max_tool_rounds;
    // One attempt per model call: a failing reply fails the run at once.
    parts.config.circuit_breaker_threshold = 1;
    parts.tool_context = ToolContext(ws.path);
    parts.workspace = ws.path;
    parts.session_id = "session-0123456789";
    parts.init_warning = setup.init_warning;
    parts.tool_executor = executor;
    parts.cron_scheduler = scheduler;
    parts.command_registry = registry;
    parts.session_store = setup.store;
    parts.auto_save = setup.auto_save;
    parts.hook_engine = hooks;
    parts.hook_executor = setup.hook_executor;
    session = std::make_shared<AgentSession>(
        std::move(parts), SessionModel{"openai/gpt-4o", std::make_shared<LlmClientSlot>(std::move(llm))},
        std::move(cron.fires));
  }

  AgentResult send(std::string prompt, std::optional<std::vector<Message>> history = std::nullopt) {
    return runtime::block_on(session->send(std::move(prompt), std::move(history)));
  }
  // The text of the CodeError a send fails with ("" when it succeeds).
  std::string send_failure(std::string prompt) {
    try {
      send(std::move(prompt));
    } catch (const CodeError& e) {
      return e.what();
    }
    return "";
  }
  static std::vector<AgentEvent> drain(PromptStream stream) {
    auto read = [](runtime::Receiver<AgentEvent> rx) -> asio::awaitable<std::vector<AgentEvent>> {
      std::vector<AgentEvent> events;
      while (auto e = co_await rx.recv()) events.push_back(std::move(*e));
      co_return events;
    };
    auto events = runtime::block_on(read(std::move(stream.events)));
    runtime::block_on(stream.finished.join());
    return events;
  }
  // Makes a scheduled prompt due now.
  void schedule_due(const std::string& prompt) {
    scheduler->create_task(prompt, Interval{60}, true);
    clock->advance(std::chrono::seconds(120));
    scheduler->tick();
  }
  std::optional<SessionData> stored() { return runtime::block_on(store->load(session->parts().session_id)); }
};

// An OpenAI-compatible client for the scripted provider, without retries.
inline std::shared_ptr<LlmClient> provider_client(const ScriptedProvider& provider, std::string model = "gpt-4o") {
  LlmConfig config = LlmConfig::make("openai", std::move(model), "test-key").with_base_url(provider.url("/v1"));
  RetryConfig once;
  once.max_retries = 0;
  config.retry_config = once;
  return create_client_with_config(std::move(config));
}

// Reply descriptions of the scripted provider.
inline Json text_reply(std::string text, uint64_t prompt_tokens = 10, uint64_t completion_tokens = 5) {
  return Json{{"openai",
               {{"text", std::move(text)},
                {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}}}};
}
inline Json tool_reply(std::string id, std::string name, Json arguments) {
  return Json{
      {"openai",
       {{"tool_calls",
         Json::array({{{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", std::move(arguments)}}})},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}}};
}

// A failed model call: the streamed request and its plain fall-back both fail.
inline Json failing_call() {
  Json fail = {{"status", 500}, {"json", {{"error", "boom"}}}};
  return Json::array({fail, fail});
}

// The "messages" of a recorded request's body.
inline Json request_messages(const Json& request) {
  return Json::parse(request["body"].get<std::string>())["messages"];
}

// The role of each message a request sent, with the tool call ids of assistant
// messages and the call id a tool message answers.
inline std::vector<std::string> wire_shape(const Json& request) {
  std::vector<std::string> out;
  for (const auto& m : request_messages(request)) {
    std::string s = m["role"].get<std::string>();
    if (m.contains("tool_calls"))
      for (const auto& c : m["tool_calls"]) s += " call:" + c["id"].get<std::string>();
    if (m.contains("tool_call_id")) s += " answers:" + m["tool_call_id"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// A session whose model is the scripted provider server.
struct ProviderSession {
  ScriptedProvider provider;
  ExecFixture f;
  explicit ProviderSession(ExecSetup setup = {})
      : f(provider_client(provider), std::move(setup), provider.url("/v1")) {}
  PromptStream stream(std::string prompt, std::optional<std::vector<Message>> history = std::nullopt) {
    return runtime::block_on(f.session->stream(std::move(prompt), std::move(history)));
  }
  bool cancel() { return runtime::block_on(f.session->cancel()); }
  void wait_for_request(size_t n) {
    provider.wait_for_requests([n](const Json& r) { return r.size() >= n; });
  }
};

// Polls `ready` every 20 ms until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

}  // namespace uruz::testing
