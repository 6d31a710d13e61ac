// The relays that carry events sent beside a run (by the session's queue, by the
// run's tools) into the run's own channel while the run lasts. Once the run ends,
// what was sent before is still passed on, then the relay ends, so the channel can
// close.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"

namespace uruz {

// The queue's events: a relay that fell behind ends.
boost::asio::awaitable<void> relay_queue_events(runtime::BroadcastReceiver<AgentEvent> rx,
                                                runtime::Sender<AgentEvent> tx, runtime::CancellationToken stop);

// The tools' events: a relay that fell behind says how many it skipped and goes on.
boost::asio::awaitable<void> relay_tool_events(runtime::BroadcastReceiver<AgentEvent> rx,
                                               runtime::Sender<AgentEvent> tx, runtime::CancellationToken stop);

}  // namespace uruz
