/*
 * Turns stream events into short texts that a test can compare, and empties a receiver into a list
 * by running a coroutine to its end on the runtime. The list can go straight to the list form of
 * describe, which keeps its order.
 */
#include "support/stream_events.hpp"

#include "runtime/runtime.hpp"

namespace uruz::testing {

std::string describe(const StreamEvent& event) {
  if (const auto* text = event.as<StreamEvent::TextDelta>()) return "text:" + text->text;
  if (const auto* start = event.as<StreamEvent::ToolUseStart>()) return "start:" + start->id + "/" + start->name;
  if (const auto* input = event.as<StreamEvent::ToolUseInputDelta>()) return "input:" + input->text;
  // Done is the one case left: std::get throws std::bad_variant_access for another alternative, so
  // a new kind of event needs its own branch above.
  const auto& done = std::get<StreamEvent::Done>(event.value);
  return "done:" + to_text(OrderedJson(done.response.message)) + " usage=" + to_text(OrderedJson(done.response.usage)) +
         " stop=" + done.response.stop_reason.value_or("-");
}

std::vector<std::string> describe(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event));
  return out;
}

std::vector<StreamEvent> drain(runtime::Receiver<StreamEvent> rx) {
  return runtime::block_on([](runtime::Receiver<StreamEvent> rx) -> asio::awaitable<std::vector<StreamEvent>> {
    std::vector<StreamEvent> out;
    while (auto event = co_await rx.recv()) out.push_back(std::move(*event));
    co_return out;
  }(std::move(rx)));
}

}  // namespace uruz::testing
