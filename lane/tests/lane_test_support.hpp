// Commands and event readers for the lane engine's tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "lane/command.hpp"
#include "lane/event.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::lane::testing {

// A command whose attempts run `body` with the attempt's number (0 for the first);
// `runs` counts the attempts begun.
class FnCommand final : public Command {
 public:
  using Body = std::function<boost::asio::awaitable<Json>(int attempt)>;
  explicit FnCommand(Body body, std::string type = "test", std::shared_ptr<std::atomic<int>> runs = nullptr)
      : body_(std::move(body)),
        type_(std::move(type)),
        runs_(runs ? std::move(runs) : std::make_shared<std::atomic<int>>(0)) {}

  boost::asio::awaitable<Json> execute() override {
    const int attempt = runs_->fetch_add(1);
    co_return co_await body_(attempt);
  }
  std::string command_type() const override { return type_; }

 private:
  Body body_;
  std::string type_;
  std::shared_ptr<std::atomic<int>> runs_;
};

inline std::unique_ptr<Command> returning(Json value, std::string type = "test") {
  return std::make_unique<FnCommand>([value](int) -> boost::asio::awaitable<Json> { co_return value; },
                                     std::move(type));
}

inline std::unique_ptr<Command> failing(std::string text) {
  return std::make_unique<FnCommand>([text](int) -> boost::asio::awaitable<Json> {
    throw LaneError::command_error(text);
    co_return Json();
  });
}

// Runs until `release` is set.
inline std::unique_ptr<Command> held(std::shared_ptr<std::atomic<bool>> release) {
  return std::make_unique<FnCommand>([release](int) -> boost::asio::awaitable<Json> {
    while (!release->load()) co_await runtime::sleep(std::chrono::milliseconds(2));
    co_return Json("released");
  });
}

// The events received so far, as (key, payload).
struct SeenEvent {
  std::string key;
  Json payload;
};

inline std::vector<SeenEvent> drain(runtime::BroadcastReceiver<LaneEvent>& receiver) {
  std::vector<SeenEvent> out;
  while (auto item = receiver.try_recv()) {
    if (!item->is_value()) break;
    out.push_back({std::string(item->value->key()), item->value->payload_json()});
  }
  return out;
}

inline std::vector<std::string> keys(const std::vector<SeenEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.key);
  return out;
}

// The outcome, waiting at most `limit`; nullopt when none came in time.
inline std::optional<CommandOutcome> outcome_within(OutcomeReceiver& receiver, std::chrono::milliseconds limit) {
  auto wait = [&receiver, limit]() -> boost::asio::awaitable<std::optional<CommandOutcome>> {
    auto got = co_await runtime::timeout(limit, receiver.recv());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  };
  return runtime::block_on(wait());
}

}  // namespace uruz::lane::testing
