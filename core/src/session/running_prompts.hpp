// The cancellation tokens of a session's running prompts, one per prompt. A prompt
// enters its token when it starts and removes exactly that token when it ends, on
// every exit path (`Entry` does it on destruction); cancelling cancels every
// running prompt. Any thread may use it; the lock is held only for the table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/cancellation.hpp"

namespace uruz {

class RunningPrompts {
  struct State {
    std::mutex mutex;
    std::map<uint64_t, runtime::CancellationToken> tokens;
    uint64_t last = 0;
  };

 public:
  // Removes its token from the table when released or destroyed; it may outlive
  // the table's owner (a streamed prompt that is still running).
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry() { release(); }
    void release();

   private:
    friend class RunningPrompts;
    Entry(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  RunningPrompts() : state_(std::make_shared<State>()) {}

  // Enters `token` until the returned entry is released.
  Entry enter(runtime::CancellationToken token);
  // Cancels every running prompt; false when none is running.
  bool cancel_all();
  size_t running() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace uruz
