#include "transport/pending_requests.hpp"

#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "protocol/ekt_error.hpp"
#include "runtime/runtime.hpp"

namespace uruz::ekt {

// The table's one timer, for the earliest deadline. Its waits are set and reset
// under the table's mutex; a wait replaced by an earlier one ends as cancelled.
struct PendingRequests::Expiry {
  Expiry() : timer(runtime::Runtime::get().executor()) {}
  boost::asio::steady_timer timer;
  // The deadline the timer is set for, while it is set.
  std::optional<Clock::time_point> armed;

  // Under the table's mutex: the timer goes off by `when` at the latest.
  void arm(const std::weak_ptr<PendingRequests>& table, Clock::time_point when) {
    if (armed && *armed <= when) return;
    armed = when;
    timer.expires_at(when);
    timer.async_wait([table](boost::system::error_code ec) {
      if (ec) return;
      if (auto t = table.lock()) t->expire_due();
    });
  }
};

PendingRequests::PendingRequests() : expiry_(std::make_unique<Expiry>()) {}

PendingRequests::~PendingRequests() = default;

PendingRequests::Slot::Slot(std::shared_ptr<PendingRequests> table, std::string id, uint64_t serial,
                            runtime::OneshotReceiver<Outcome> receiver)
    : table_(std::move(table)), id_(std::move(id)), serial_(serial), receiver_(std::move(receiver)) {}

PendingRequests::Slot::~Slot() {
  // Dropped outside the table's lock.
  if (table_) table_->take(id_, serial_);
}

boost::asio::awaitable<EktResponse> PendingRequests::Slot::response() {
  // When the time is up the table's timer takes the entry out and hands over an
  // empty outcome; a response that took the entry first wins. The wait costs no
  // timer of its own, so an answer wakes nothing but this task.
  table_->start_clock(id_, serial_);
  std::optional<Outcome> got = co_await receiver_.recv();
  if (got && *got) co_return std::move(**got);
  if (got) throw EktError::timeout(static_cast<uint64_t>(kResponseWait.count()));
  throw EktError::connection_closed();
}

PendingRequests::Slot PendingRequests::add(const std::string& id) {
  auto [sender, receiver] = runtime::oneshot<Slot::Outcome>();
  uint64_t serial = 0;
  // The replaced sender is dropped outside the lock: dropping it wakes its waiter.
  std::optional<Entry> replaced;
  {
    std::lock_guard lock(mutex_);
    serial = ++next_serial_;
    auto it = entries_.find(id);
    if (it != entries_.end()) replaced.emplace(remove_locked(it));
    entries_.emplace(id, Entry{serial, std::move(sender), std::nullopt});
  }
  return Slot(shared_from_this(), id, serial, std::move(receiver));
}

void PendingRequests::deliver(EktResponse response) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(response.id);
    if (it == entries_.end()) return;
    entry.emplace(remove_locked(it));
  }
  entry->sender.send(std::move(response));
}

size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<PendingRequests::Entry> PendingRequests::take(const std::string& id, uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.serial != serial) return std::nullopt;
  return remove_locked(it);
}

PendingRequests::Entry PendingRequests::remove_locked(std::map<std::string, Entry>::iterator it) {
  Entry entry(std::move(it->second));
  entries_.erase(it);
  if (entry.deadline) deadlines_.erase(DeadlineKey{*entry.deadline, entry.serial});
  return entry;
}

void PendingRequests::start_clock(const std::string& id, uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.serial != serial || it->second.deadline) return;
  const Clock::time_point deadline = Clock::now() + kResponseWait;
  it->second.deadline = deadline;
  deadlines_.emplace(DeadlineKey{deadline, serial}, id);
  expiry_->arm(weak_from_this(), deadline);
}

void PendingRequests::expire_due() {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    expiry_->armed.reset();
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
      auto it = entries_.find(deadlines_.begin()->second);
      if (it != entries_.end() && it->second.serial == deadlines_.begin()->first.second) {
        due.push_back(remove_locked(it));
      } else {
        deadlines_.erase(deadlines_.begin());
      }
    }
    if (!deadlines_.empty()) expiry_->arm(weak_from_this(), deadlines_.begin()->first.first);
  }
  for (Entry& entry : due) entry.sender.send(std::nullopt);
}

}  // namespace uruz::ekt
