#include "ekt_hooks/executor/ekt_hook_executor.hpp"

#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "ekt/client/ekt_client.hpp"
#include "ekt/protocol/ekt_error.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "uuid.hpp"

namespace uruz {

namespace {

using ekt::Decision;
using ekt::EventType;

// The event a hook point becomes, and whether the point waits for the verdict.
struct EktMessage {
  EventType type;
  Json payload;
  bool awaited;
};

Json usage_object(const TokenUsageInfo& usage) {
  return {{"prompt_tokens", usage.prompt_tokens},
          {"completion_tokens", usage.completion_tokens},
          {"total_tokens", usage.total_tokens}};
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

struct ToMessage {
  std::optional<EktMessage> operator()(const PreToolUseEvent& e) const {
    return EktMessage{EventType::PreAction,
                      {{"tool", e.tool},
                       {"arguments", e.args},
                       {"working_directory", e.working_directory},
                       {"recent_tools", e.recent_tools}},
                      true};
  }
  std::optional<EktMessage> operator()(const PostToolUseEvent& e) const {
    const Json exit_code = e.result.exit_code ? Json(*e.result.exit_code) : Json(nullptr);
    return EktMessage{EventType::PostAction,
                      {{"tool", e.tool},
                       {"arguments", e.args},
                       {"result",
                        {{"success", e.result.success},
                         {"output", e.result.output},
                         {"exit_code", exit_code},
                         {"duration_ms", e.result.duration_ms}}}},
                      false};
  }
  std::optional<EktMessage> operator()(const GenerateStartEvent& e) const {
    return EktMessage{EventType::PrePrompt, {{"prompt", e.prompt}, {"session_id", e.session_id}}, true};
  }
  std::optional<EktMessage> operator()(const SessionStartEvent& e) const {
    return EktMessage{EventType::SessionStart,
                      {{"session_id", e.session_id},
                       {"system_prompt", optional_text(e.system_prompt)},
                       {"model_provider", e.model_provider},
                       {"model_name", e.model_name}},
                      false};
  }
  std::optional<EktMessage> operator()(const SessionEndEvent& e) const {
    return EktMessage{EventType::SessionEnd, {{"session_id", e.session_id}, {"duration_ms", e.duration_ms}}, false};
  }
  std::optional<EktMessage> operator()(const PrePromptEvent& e) const {
    return EktMessage{
        EventType::PrePrompt,
        {{"prompt", e.prompt}, {"system_prompt", optional_text(e.system_prompt)}, {"message_count", e.message_count}},
        true};
  }
  std::optional<EktMessage> operator()(const PostResponseEvent& e) const {
    return EktMessage{EventType::PostAction,
                      {{"response_text", e.response_text},
                       {"tool_calls_count", e.tool_calls_count},
                       {"usage", usage_object(e.usage)},
                       {"duration_ms", e.duration_ms}},
                      false};
  }
  std::optional<EktMessage> operator()(const OnErrorEvent& e) const {
    return EktMessage{
        EventType::Error,
        {{"error_type", error_type_debug(e.error_type)}, {"error_message", e.error_message}, {"context", e.context}},
        false};
  }
  // generate_end, skill_load and skill_unload have no event.
  template <class E>
  std::optional<EktMessage> operator()(const E&) const {
    return std::nullopt;
  }
};

struct ToResult {
  HookResult operator()(const Decision::Allow& d) const { return HookResult::continue_with(d.modified_payload); }
  HookResult operator()(const Decision::Block& d) const { return HookResult::block(d.reason); }
  HookResult operator()(const Decision::Modify& d) const { return HookResult::continue_with(d.modified_payload); }
  HookResult operator()(const Decision::Defer& d) const {
    if (d.reason) log::debug("EKT defer: {}", *d.reason);
    return HookResult::retry(d.retry_after_ms);
  }
  HookResult operator()(const Decision::Escalate& d) const { return HookResult::block(d.reason); }
};

bool cancelled(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system && system->code() == boost::asio::error::operation_aborted;
}

// One notification; the task owns its client handle until it ends.
boost::asio::awaitable<void> notify(std::shared_ptr<const ekt::EktClient> client, EventType type, Json payload) {
  try {
    co_await client->send_event(type, std::move(payload));
  } catch (const std::exception& error) {
    log::warn("EKT fire-and-forget error: {}", error.what());
  }
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<EktHookExecutor>> EktHookExecutor::connect(ekt::Transport transport) {
  std::shared_ptr<ekt::EktClient> client = co_await ekt::EktClient::connect(std::move(transport));
  co_await client->handshake();
  co_return std::make_shared<EktHookExecutor>(std::move(client));
}

EktHookExecutor::EktHookExecutor(std::shared_ptr<const ekt::EktClient> client)
    : agent_id_(new_uuid()), client_(std::move(client)) {}

std::string EktHookExecutor::debug_text() const {
  return fmt::format("EktHookExecutor {{ agent_id: \"{}\", depth: {} }}", agent_id_, depth_);
}

boost::asio::awaitable<HookResult> EktHookExecutor::fire(HookEvent event) {
  std::optional<EktMessage> message = std::visit(ToMessage{}, event.payload);
  if (!message) {
    log::debug("Event {} not mapped to EKT, allowing", hook_event_type_debug(event.event_type()));
    co_return HookResult::continue_with();
  }
  if (!message->awaited) {
    runtime::spawn(notify(client_, message->type, std::move(message->payload)));
    co_return HookResult::continue_with();
  }
  std::optional<Decision> decision;
  try {
    decision = co_await client_->send_event(message->type, std::move(message->payload));
  } catch (const std::exception& error) {
    if (cancelled(error)) throw;
    log::warn("EKT error: {}, allowing by default", error.what());
    co_return HookResult::continue_with();
  }
  log::debug("EKT decision: {}", decision->debug_text());
  co_return std::visit(ToResult{}, decision->value);
}

}  // namespace uruz
