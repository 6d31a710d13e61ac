/*
 * Both relays run one loop and differ only in what falling behind does. The loop forwards
 * broadcast items until the stop token fires, then empties the receiver without waiting; a closed
 * broadcast, or a channel that takes no more, ends the relay at once.
 */
#include "agent/event_relays.hpp"

#include "log.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

namespace {

enum class OnLag { End, Skip };

asio::awaitable<void> relay(runtime::BroadcastReceiver<AgentEvent> rx, runtime::Sender<AgentEvent> tx,
                            runtime::CancellationToken stop, OnLag on_lag) {
  // Whether the relay goes on past the item; a value is passed on.
  auto pass_on = [&](runtime::BroadcastItem<AgentEvent>& item) -> asio::awaitable<bool> {
    if (item.is_closed()) co_return false;
    if (item.is_lagged()) {
      // Applies in the final drain too: a queue relay that lagged drops the rest.
      if (on_lag == OnLag::End) co_return false;
      log::warn("Tool events fell behind the run's event stream; {} event(s) skipped", item.missed);
      co_return true;
    }
    // False, when the channel is closed, ends the whole relay.
    co_return co_await tx.send_unless_closed(std::move(*item.value));
  };
  while (true) {
    auto next = co_await runtime::until_cancelled(rx.recv(), stop);
    // No item means the stop token fired; a closed broadcast comes as an item and returns below.
    if (!next) break;
    if (!co_await pass_on(*next)) co_return;
  }
  // The run has ended: what was sent before it did still joins its stream.
  while (auto item = rx.try_recv()) {
    if (!co_await pass_on(*item)) co_return;
  }
}

}  // namespace

asio::awaitable<void> relay_queue_events(runtime::BroadcastReceiver<AgentEvent> rx, runtime::Sender<AgentEvent> tx,
                                         runtime::CancellationToken stop) {
  co_await relay(std::move(rx), std::move(tx), std::move(stop), OnLag::End);
}

asio::awaitable<void> relay_tool_events(runtime::BroadcastReceiver<AgentEvent> rx, runtime::Sender<AgentEvent> tx,
                                        runtime::CancellationToken stop) {
  co_await relay(std::move(rx), std::move(tx), std::move(stop), OnLag::Skip);
}

}  // namespace uruz
