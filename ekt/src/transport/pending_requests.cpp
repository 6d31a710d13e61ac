#include "transport/pending_requests.hpp"

#include <optional>
#include <utility>

#include "protocol/ekt_error.hpp"
#include "runtime/time.hpp"

namespace uruz::ekt {

PendingRequests::Slot::Slot(std::shared_ptr<PendingRequests> table, std::string id, uint64_t serial,
                            runtime::OneshotReceiver<EktResponse> receiver)
    : table_(std::move(table)), id_(std::move(id)), serial_(serial), receiver_(std::move(receiver)) {}

PendingRequests::Slot::~Slot() {
  if (table_) table_->remove(id_, serial_);
}

boost::asio::awaitable<EktResponse> PendingRequests::Slot::response() {
  std::optional<std::optional<EktResponse>> got = co_await runtime::timeout(kResponseWait, receiver_.recv());
  if (!got) throw EktError::timeout(static_cast<uint64_t>(kResponseWait.count()));
  if (!*got) throw EktError::connection_closed();
  co_return std::move(**got);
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

void PendingRequests::remove(const std::string& id, uint64_t serial) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.serial != serial) return;
    entry.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

}  // namespace uruz::ekt
