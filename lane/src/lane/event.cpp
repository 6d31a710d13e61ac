/*
 * Gives each event its key, its lane and its JSON form, and sends events into the broadcast
 * channel. The payload's active alternative decides the outcome: its index picks the key and its
 * type picks the fields written.
 */
#include "lane/event.hpp"

#include <array>

namespace uruz::lane {

namespace {

// Indexed by the position in LaneEvent::Payload, so both lists must keep one order: CommandRetry
// is alternative 3 and kKeys[3] is "queue.command.retry".
constexpr std::array<std::string_view, 9> kKeys = {
    "queue.command.submitted", "queue.command.started",       "queue.command.completed",
    "queue.command.retry",     "queue.command.dead_lettered", "queue.command.failed",
    "queue.command.timeout",   "queue.lane.pressure",         "queue.lane.idle"};

// Joins several lambdas into one visitor; the payload's type selects the call operator.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The time is that of construction, not of emit(), so an event held back before sending keeps its
// earlier stamp.
LaneEvent::LaneEvent(Payload p) : payload(std::move(p)), timestamp(UtcTime::now()) {}

std::string_view LaneEvent::key() const { return kKeys[payload.index()]; }

const std::string& LaneEvent::lane_id() const {
  // The written return type matters: a plain auto result would be a copy, and the returned
  // reference would dangle.
  return std::visit([](const auto& p) -> const std::string& { return p.lane_id; }, payload);
}

Json LaneEvent::payload_json() const {
  Json out = Json::object();
  out["lane_id"] = lane_id();
  // An exact payload type wins over the generic lambda at the end, which takes the kinds that
  // carry only a lane id. A new kind with more fields would fall into it unnoticed and lose them.
  std::visit(Overload{[&](const CommandStarted& p) {
                        out["command_id"] = p.command_id;
                        out["command_type"] = p.command_type;
                      },
                      [&](const CommandCompleted& p) { out["command_id"] = p.command_id; },
                      [&](const CommandRetry& p) {
                        out["command_id"] = p.command_id;
                        out["attempt"] = p.attempt;
                      },
                      [&](const CommandDeadLettered& p) {
                        out["command_id"] = p.command_id;
                        out["command_type"] = p.command_type;
                      },
                      [&](const CommandFailed& p) {
                        out["command_id"] = p.command_id;
                        out["error"] = p.error;
                      },
                      [&](const CommandTimedOut& p) {
                        out["command_id"] = p.command_id;
                        out["error"] = p.error;
                      },
                      [](const auto&) {}},
             payload);
  return out;
}

EventEmitter::EventEmitter(size_t capacity) {
  // The channel's first receiver is dropped here: the emitter keeps none.
  auto [sender, receiver] = runtime::broadcast<LaneEvent>(capacity);
  sender_ = std::move(sender);
}

void EventEmitter::emit(LaneEvent event) const { sender_.send(std::move(event)); }

runtime::BroadcastReceiver<LaneEvent> EventEmitter::subscribe() const { return sender_.subscribe(); }

}  // namespace uruz::lane
