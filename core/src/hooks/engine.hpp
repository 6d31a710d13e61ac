// The in-process hook executor of a session. Hosts register hooks (an id, a hook
// point, an optional matcher, options) and attach a handler to each hook id; runs
// fire an event at each hook point and get one result. Every operation may be
// called from any thread at any time, also while events are being fired.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hooks/events.hpp"
#include "hooks/matcher.hpp"
#include "hooks/result.hpp"
#include "runtime/channel.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

struct HookConfig {
  int32_t priority = 100;        // lower values run first
  uint64_t timeout_ms = 30000;   // longest wait for the handler's response
  bool async_execution = false;  // run the handler detached and do not wait for it
  uint32_t max_retries = 0;      // carried with the hook; the engine does not act on it
};

struct Hook {
  std::string id;
  HookEventType event_type = HookEventType::PreToolUse;
  std::optional<HookMatcher> matcher;
  HookConfig config;

  Hook() = default;
  Hook(std::string id, HookEventType event_type) : id(std::move(id)), event_type(event_type) {}
  Hook with_matcher(HookMatcher m) &&;
  Hook with_config(HookConfig c) &&;
};

// One hook's code. `handle` is synchronous and may block: the engine calls it on
// the blocking pool, possibly from several threads at once.
class HookHandler {
 public:
  virtual ~HookHandler() = default;
  virtual HookResponse handle(const HookEvent& event) = 0;
};

// What a run fires its events at. `fire` never fails: every failure inside becomes
// a result.
class HookExecutor {
 public:
  virtual ~HookExecutor() = default;
  virtual std::string debug_text() const = 0;
  virtual boost::asio::awaitable<HookResult> fire(HookEvent event) = 0;
};

using HookHandlerPtr = std::shared_ptr<HookHandler>;
using HookExecutorPtr = std::shared_ptr<HookExecutor>;

class HookEngine final : public HookExecutor {
 public:
  HookEngine() = default;

  // Attaches an observer that receives a copy of every fired event.
  void set_event_channel(runtime::Sender<HookEvent> observer);

  // Stores the hook under its id, replacing (and re-ordering) a hook of that id.
  void register_hook(Hook hook);
  // Removes and returns the hook; a handler of that id stays.
  std::optional<Hook> unregister(const std::string& id);
  // Stores the handler under the id, replacing one of that id; the hook may come later.
  void register_handler(const std::string& id, HookHandlerPtr handler);
  void unregister_handler(const std::string& id);
  size_t hook_count() const;

  // The hooks of the event's hook point whose matcher accepts it, lowest priority
  // first; equal priorities keep registration order.
  std::vector<Hook> matching_hooks(const HookEvent& event) const;

  // "HookEngine { hooks_count: N, handlers_count: M, has_event_channel: false }"
  std::string debug_text() const override;

  // Runs the matching hooks one after another: Block and Retry end the walk with
  // that result, Skip ends it with a plain Continue, and otherwise the last
  // modified payload given is returned with Continue. No lock is held while a
  // handler runs; a handler that answers late, or fails, counts as a plain Continue.
  boost::asio::awaitable<HookResult> fire(HookEvent event) override;

 private:
  struct Entry {
    Hook hook;
    uint64_t sequence = 0;
  };

  RwLock<std::unordered_map<std::string, Entry>> hooks_;
  RwLock<std::unordered_map<std::string, HookHandlerPtr>> handlers_;
  std::atomic<uint64_t> next_sequence_{0};
  RwLock<std::optional<runtime::Sender<HookEvent>>> observer_;
};

}  // namespace uruz
