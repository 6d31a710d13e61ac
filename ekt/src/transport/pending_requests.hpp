// The requests of one connection that wait for their responses, keyed by request
// id: a sender registers its request before writing it, the connection's reader
// hands every response to the waiter its id names. Shared by the senders and the
// reader; any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "protocol/messages.hpp"
#include "runtime/oneshot.hpp"

namespace uruz::ekt {

// How long a request waits for its response after it is written.
inline constexpr std::chrono::milliseconds kResponseWait{10000};

class PendingRequests : public std::enable_shared_from_this<PendingRequests> {
 public:
  PendingRequests();
  ~PendingRequests();
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  // One registered request. Releasing it removes its entry, unless a response or
  // a later request under the same id took the entry first.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // The response, within kResponseWait. Throws EktError: Timeout carrying
    // 10000, ConnectionClosed when the entry went without a response.
    boost::asio::awaitable<EktResponse> response();

   private:
    friend class PendingRequests;
    // What the entry's sender hands over: a response, or nothing when the wait expired.
    using Outcome = std::optional<EktResponse>;
    Slot(std::shared_ptr<PendingRequests> table, std::string id, uint64_t serial,
         runtime::OneshotReceiver<Outcome> receiver);

    std::shared_ptr<PendingRequests> table_;
    std::string id_;
    uint64_t serial_;
    runtime::OneshotReceiver<Outcome> receiver_;
  };

  // Registers `id`; an entry already under it is replaced, and its waiter sees its
  // request end without a response.
  Slot add(const std::string& id);
  // Hands the response to the waiter under its id; dropped when there is none.
  void deliver(EktResponse response);
  size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  // A deadline, told apart from others at the same instant by its entry's serial.
  using DeadlineKey = std::pair<Clock::time_point, uint64_t>;
  struct Entry {
    uint64_t serial;
    runtime::OneshotSender<Slot::Outcome> sender;
    std::optional<Clock::time_point> deadline;
  };
  struct Expiry;

  // The entry, if `serial` still holds it.
  std::optional<Entry> take(const std::string& id, uint64_t serial);
  // Under the mutex: removes the entry and its deadline.
  Entry remove_locked(std::map<std::string, Entry>::iterator it);
  // Starts the entry's kResponseWait, if `serial` still holds it.
  void start_clock(const std::string& id, uint64_t serial);
  // On the table's timer: ends every wait whose time is up.
  void expire_due();

  mutable std::mutex mutex_;
  uint64_t next_serial_ = 0;
  std::map<std::string, Entry> entries_;
  // The running waits by deadline; one timer, set for the earliest, serves them all.
  std::map<DeadlineKey, std::string> deadlines_;
  std::unique_ptr<Expiry> expiry_;
};

}  // namespace uruz::ekt
