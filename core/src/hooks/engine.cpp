#include "hooks/engine.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz {
namespace {

// Longer waits are as good as endless and would overflow the clock's duration.
constexpr uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

// Calls the handler on the blocking pool; a handler that throws gives no response.
// The job is a named local (see the co_await rule in runtime/runtime.hpp).
asio::awaitable<std::optional<HookResponse>> call_handler(HookHandlerPtr handler,
                                                          std::shared_ptr<const HookEvent> event, std::string id) {
  auto job = [handler = std::move(handler), event = std::move(event),
              id = std::move(id)]() -> std::optional<HookResponse> {
    try {
      return handler->handle(*event);
    } catch (const std::exception& error) {
      log::warn("Hook handler failed: hook_id={} error={}", id, error.what());
    } catch (...) {
      log::warn("Hook handler failed: hook_id={}", id);
    }
    return std::nullopt;
  };
  std::optional<HookResponse> response = co_await runtime::spawn_blocking(std::move(job));
  co_return response;
}

// The handler's response if it came within `timeout_ms`; a late one is dropped.
asio::awaitable<std::optional<HookResponse>> call_handler_within(HookHandlerPtr handler,
                                                                 std::shared_ptr<const HookEvent> event, std::string id,
                                                                 uint64_t timeout_ms) {
  const auto wait = std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
  auto response = co_await runtime::timeout(wait, call_handler(std::move(handler), std::move(event), std::move(id)));
  if (!response) co_return std::nullopt;
  co_return std::move(*response);
}

asio::awaitable<void> call_detached(HookHandlerPtr handler, std::shared_ptr<const HookEvent> event, std::string id) {
  co_await call_handler(std::move(handler), std::move(event), std::move(id));
}

}  // namespace

Hook Hook::with_matcher(HookMatcher m) && {
  matcher = std::move(m);
  return std::move(*this);
}

Hook Hook::with_config(HookConfig c) && {
  config = c;
  return std::move(*this);
}

void HookEngine::set_event_channel(runtime::Sender<HookEvent> observer) {
  *write_or_recover(observer_) = std::move(observer);
}

void HookEngine::register_hook(Hook hook) {
  const uint64_t sequence = next_sequence_.fetch_add(1);
  auto hooks = write_or_recover(hooks_);
  std::string id = hook.id;
  (*hooks)[std::move(id)] = Entry{std::move(hook), sequence};
}

std::optional<Hook> HookEngine::unregister(const std::string& id) {
  auto hooks = write_or_recover(hooks_);
  auto it = hooks->find(id);
  if (it == hooks->end()) return std::nullopt;
  Hook out = std::move(it->second.hook);
  hooks->erase(it);
  return out;
}

// A replaced or removed handler is released only after the lock is given up: its
// destructor may do anything, such as wait for a lock of the host's.
void HookEngine::register_handler(const std::string& id, HookHandlerPtr handler) {
  HookHandlerPtr replaced;
  {
    auto handlers = write_or_recover(handlers_);
    replaced = std::exchange((*handlers)[id], std::move(handler));
  }
}

void HookEngine::unregister_handler(const std::string& id) {
  HookHandlerPtr removed;
  {
    auto handlers = write_or_recover(handlers_);
    auto it = handlers->find(id);
    if (it == handlers->end()) return;
    removed = std::move(it->second);
    handlers->erase(it);
  }
}

size_t HookEngine::hook_count() const { return read_or_recover(hooks_)->size(); }

std::vector<Hook> HookEngine::matching_hooks(const HookEvent& event) const {
  std::vector<Entry> copies;
  {
    auto hooks = read_or_recover(hooks_);
    for (const auto& [id, entry] : *hooks) {
      if (entry.hook.event_type != event.event_type()) continue;
      if (entry.hook.matcher && !entry.hook.matcher->matches(event)) continue;
      copies.push_back(entry);
    }
  }
  std::sort(copies.begin(), copies.end(), [](const Entry& a, const Entry& b) {
    if (a.hook.config.priority != b.hook.config.priority) return a.hook.config.priority < b.hook.config.priority;
    return a.sequence < b.sequence;
  });
  std::vector<Hook> out;
  out.reserve(copies.size());
  for (auto& entry : copies) out.push_back(std::move(entry.hook));
  return out;
}

std::string HookEngine::debug_text() const {
  auto hooks = read_or_recover(hooks_);
  auto handlers = read_or_recover(handlers_);
  const bool has_channel = read_or_recover(observer_)->has_value();
  return fmt::format("HookEngine {{ hooks_count: {}, handlers_count: {}, has_event_channel: {} }}", hooks->size(),
                     handlers->size(), has_channel);
}

asio::awaitable<HookResult> HookEngine::fire(HookEvent event) {
  // The observer's copy of the event waits for room; a closed observer channel is
  // ignored. The sender goes before the hooks run.
  if (std::optional<runtime::Sender<HookEvent>> observer = *read_or_recover(observer_); observer && *observer)
    co_await observer->send_unless_closed(event);

  std::vector<Hook> hooks = matching_hooks(event);
  if (hooks.empty()) co_return HookResult::continue_with();

  auto shared_event = std::make_shared<const HookEvent>(std::move(event));
  std::optional<Json> modified;
  for (const Hook& hook : hooks) {
    HookHandlerPtr handler;
    {
      auto handlers = read_or_recover(handlers_);
      auto it = handlers->find(hook.id);
      if (it != handlers->end()) handler = it->second;
    }
    if (!handler) continue;

    if (hook.config.async_execution) {
      runtime::spawn(call_detached(std::move(handler), shared_event, hook.id));
      continue;
    }

    std::optional<HookResponse> response =
        co_await call_handler_within(std::move(handler), shared_event, hook.id, hook.config.timeout_ms);
    if (!response) continue;

    HookResult result = response_to_result(*response);
    switch (result.kind) {
      case HookResult::Kind::Continue:
        if (result.modified) modified = std::move(result.modified);
        break;
      case HookResult::Kind::Block:
      case HookResult::Kind::Retry: co_return result;
      case HookResult::Kind::Skip: co_return HookResult::continue_with();
    }
  }
  co_return HookResult::continue_with(std::move(modified));
}

}  // namespace uruz
