#include "jsonrpc/pending_requests.hpp"

#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.hpp"

namespace uruz::jsonrpc {

namespace {

using Kind = PendingRequests::Outcome::Kind;

PendingRequests::Outcome ended(Kind kind, std::string why) {
  PendingRequests::Outcome out;
  out.kind = kind;
  out.failure = std::move(why);
  return out;
}

}  // namespace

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

void PendingRequests::Slot::start_clock(std::optional<Clock::duration> limit) {
  if (limit) table_->start_clock(id_, serial_, limit);
}

boost::asio::awaitable<PendingRequests::Outcome> PendingRequests::Slot::outcome() {
  // When the time is up the table's timer takes the entry out and hands over
  // TimedOut; a response that took the entry first wins. The wait costs no timer
  // of its own, so an answer wakes nothing but this task.
  std::optional<Outcome> got = co_await receiver_.recv();
  if (got) co_return std::move(*got);
  Outcome replaced;
  replaced.kind = Kind::Replaced;
  co_return replaced;
}

std::optional<PendingRequests::Outcome> PendingRequests::Slot::try_outcome() { return receiver_.try_recv(); }

PendingRequests::Slot PendingRequests::add(std::string id) {
  auto [sender, receiver] = runtime::oneshot<Outcome>();
  uint64_t serial = 0;
  // The replaced sender is dropped outside the lock: dropping it wakes its waiter.
  std::optional<Entry> replaced;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(mutex_);
    serial = ++next_serial_;
    refused = closed_;
    if (!refused) {
      auto it = entries_.find(id);
      if (it != entries_.end()) replaced.emplace(remove_locked(it));
      entries_.emplace(id, Entry{serial, std::move(sender), std::nullopt});
    }
  }
  // NOLINTNEXTLINE(bugprone-use-after-move): moved only when not refused
  if (refused) sender.send(ended(Kind::Closed, std::move(*refused)));
  return Slot(shared_from_this(), std::move(id), serial, std::move(receiver));
}

std::optional<PendingRequests::Entry> PendingRequests::take_any(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return remove_locked(it);
}

bool PendingRequests::deliver(const std::string& id, JsonNode message) {
  std::optional<Entry> entry = take_any(id);
  if (!entry) return false;
  Outcome out;
  out.message = std::move(message);
  entry->sender.send(std::move(out));
  return true;
}

bool PendingRequests::fail(const std::string& id, std::string why) {
  std::optional<Entry> entry = take_any(id);
  if (!entry) return false;
  entry->sender.send(ended(Kind::Failed, std::move(why)));
  return true;
}

void PendingRequests::end_all(const Outcome& outcome) {
  std::map<std::string, Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(entries_);
    deadlines_.clear();
  }
  for (auto& [id, entry] : all) entry.sender.send(Outcome(outcome));
}

void PendingRequests::fail_all(const std::string& why) { end_all(ended(Kind::Failed, why)); }

void PendingRequests::close(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = why;
  }
  end_all(ended(Kind::Closed, std::move(why)));
}

std::optional<std::string> PendingRequests::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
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

void PendingRequests::start_clock(const std::string& id, uint64_t serial, std::optional<Clock::duration> limit) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.serial != serial || it->second.deadline) return;
  const Clock::time_point deadline = Clock::now() + *limit;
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
  for (Entry& entry : due) {
    Outcome out;
    out.kind = Kind::TimedOut;
    entry.sender.send(std::move(out));
  }
}

}  // namespace uruz::jsonrpc
