// The requests of one connection that wait for their responses, keyed by the id
// key of the envelope (jsonrpc/envelope.hpp). A sender registers its request before
// it writes it; the connection's reader hands each response to the waiter its id
// names, or fails it when the message for it cannot be read. One timer serves every
// wait. Shared by the senders and the reader; any thread may use it.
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

#include "json/json_node.hpp"
#include "runtime/oneshot.hpp"

namespace uruz::jsonrpc {

class PendingRequests : public std::enable_shared_from_this<PendingRequests> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Outcome {
    enum class Kind {
      Answered,  // `message` is the response
      TimedOut,
      Replaced,  // a later request took the id over
      Failed,    // `failure` says why: the message was unreadable or the connection failed
      Closed,    // the table was closed (the connection ended): `failure` holds the closing text
    };
    Kind kind = Kind::Answered;
    JsonNode message;
    std::string failure;
  };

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

    // Starts the wait's clock, once: the slot times out `limit` from now; nullopt
    // waits without limit.
    void start_clock(std::optional<Clock::duration> limit);
    // Waits for the outcome.
    boost::asio::awaitable<Outcome> outcome();
    // The outcome if there is one already.
    std::optional<Outcome> try_outcome();

   private:
    friend class PendingRequests;
    Slot(std::shared_ptr<PendingRequests> table, std::string id, uint64_t serial,
         runtime::OneshotReceiver<Outcome> receiver);

    std::shared_ptr<PendingRequests> table_;
    std::string id_;
    uint64_t serial_;
    runtime::OneshotReceiver<Outcome> receiver_;
  };

  // Registers `id`; an entry already under it is replaced. Once the table is
  // closed the slot fails at once with the closing text.
  Slot add(std::string id);
  // Hands the response to the waiter under `id`; false when nobody waits for it.
  bool deliver(const std::string& id, JsonNode message);
  // Fails the waiter under `id` with `why`; false when nobody waits for it.
  bool fail(const std::string& id, std::string why);
  // Fails every waiter with `why`; later requests are still taken.
  void fail_all(const std::string& why);
  // Ends every waiter and every later request as Closed with `why`. The first close holds.
  void close(std::string why);
  // The closing text, once closed.
  std::optional<std::string> closed() const;
  size_t size() const;

 private:
  // A deadline, told apart from others at the same instant by its entry's serial.
  using DeadlineKey = std::pair<Clock::time_point, uint64_t>;
  struct Entry {
    uint64_t serial;
    runtime::OneshotSender<Outcome> sender;
    std::optional<Clock::time_point> deadline;
  };
  struct Expiry;

  // Ends every waiter with `outcome`.
  void end_all(const Outcome& outcome);
  // The entry, if `serial` still holds it.
  std::optional<Entry> take(const std::string& id, uint64_t serial);
  // Under the mutex: removes the entry and its deadline.
  Entry remove_locked(std::map<std::string, Entry>::iterator it);
  void start_clock(const std::string& id, uint64_t serial, std::optional<Clock::duration> limit);
  // On the table's timer: ends every wait whose time is up.
  void expire_due();
  std::optional<Entry> take_any(const std::string& id);

  mutable std::mutex mutex_;
  uint64_t next_serial_ = 0;
  std::optional<std::string> closed_;
  std::map<std::string, Entry> entries_;
  // The running waits by deadline; one timer, set for the earliest, serves them all.
  std::map<DeadlineKey, std::string> deadlines_;
  std::unique_ptr<Expiry> expiry_;
};

}  // namespace uruz::jsonrpc
