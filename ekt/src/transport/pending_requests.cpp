#include "transport/pending_requests.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "protocol/ekt_error.hpp"

namespace uruz::ekt {

PendingRequests::Slot::Slot(std::shared_ptr<PendingRequests> table, std::string id, uint64_t serial,
                            runtime::OneshotReceiver<EktResponse> receiver)
    : table_(std::move(table)), id_(std::move(id)), serial_(serial), receiver_(std::move(receiver)) {}

PendingRequests::Slot::~Slot() {
  // Dropped outside the table's lock.
  if (table_) table_->take(id_, serial_);
}

boost::asio::awaitable<EktResponse> PendingRequests::Slot::response() {
  // When the time is up the timer takes the entry out itself, marks the request
  // expired and drops its sender, which wakes the wait: the wait costs no task of
  // its own. A response that took the entry first wins.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kResponseWait);
  timer.async_wait([table = table_, id = id_, serial = serial_, expired](boost::system::error_code ec) {
    if (ec) return;
    std::optional<Entry> entry = table->take(id, serial);
    if (!entry) return;
    expired->store(true, std::memory_order_release);
  });
  std::optional<EktResponse> got = co_await receiver_.recv();
  if (got) co_return std::move(*got);
  if (expired->load(std::memory_order_acquire)) throw EktError::timeout(static_cast<uint64_t>(kResponseWait.count()));
  throw EktError::connection_closed();
}

PendingRequests::Slot PendingRequests::add(const std::string& id) {
  auto [sender, receiver] = runtime::oneshot<EktResponse>();
  uint64_t serial = 0;
  // The replaced sender is dropped outside the lock: dropping it wakes its waiter.
  std::optional<Entry> replaced;
  {
    std::lock_guard lock(mutex_);
    serial = ++next_serial_;
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      replaced.emplace(std::move(it->second));
      entries_.erase(it);
    }
    entries_.emplace(id, Entry{serial, std::move(sender)});
  }
  return Slot(shared_from_this(), id, serial, std::move(receiver));
}

void PendingRequests::deliver(EktResponse response) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(response.id);
    if (it == entries_.end()) return;
    entry.emplace(std::move(it->second));
    entries_.erase(it);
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
  std::optional<Entry> entry(std::move(it->second));
  entries_.erase(it);
  return entry;
}

}  // namespace uruz::ekt
