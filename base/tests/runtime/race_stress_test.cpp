// Receives raced against a cancellation or a time-out that lands at any moment:
// an item the receive took is handed back whatever won the race, so every item
// is received exactly once and in order.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::runtime {
namespace {

using namespace std::chrono_literals;

constexpr int kItems = 20000;
// The canceller's longest pause between cancels, in spins. A receive under
// AddressSanitizer in an unoptimised build costs about ten times as much, and with
// the same pause nearly every receive lost its race: the receiver's storm of
// cancelled waits then starved the producer (minutes, not seconds). Ten times the
// pause there keeps the mix of won and lost races of the optimised build.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kCancelPause = 20000;
#else
constexpr unsigned kCancelPause = 2000;
#endif

// Busy-waits for `turns` turns of a loop on a volatile counter (a load and a store
// a turn, which the compiler keeps).
void spin(unsigned turns) {
  for (volatile unsigned left = turns; left > 0; left = left - 1) {
  }
}

// Cancels whichever token the receiving task published last, after a short random
// pause, until told to stop.
class Canceller {
 public:
  Canceller() : thread_([this] { run(); }) {}
  ~Canceller() {
    stop_ = true;
    thread_.join();
  }
  void aim_at(CancellationToken token) {
    std::lock_guard lock(mutex_);
    target_ = std::move(token);
  }

 private:
  void run() {
    std::minstd_rand random(7);
    while (!stop_) {
      spin(random() % kCancelPause);
      std::optional<CancellationToken> target;
      {
        std::lock_guard lock(mutex_);
        target.swap(target_);
      }
      if (target) target->cancel();
    }
  }
  std::mutex mutex_;
  std::optional<CancellationToken> target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The receive raced against a token (until_cancelled), against a timer (timeout),
// or handed the token itself (recv_many).
enum class Stop { Token, Timeout, TokenGivenToTheReceive };

// Receives until every item is in, each receive raced against `stop`; the items
// that arrive, in the order they arrive.
asio::awaitable<std::vector<int>> receive_racing(Receiver<int> rx, Stop stop, Canceller* canceller, int* lost_races) {
  std::vector<int> got;
  std::minstd_rand random(11);
  while (static_cast<int>(got.size()) < kItems) {
    std::optional<std::optional<int>> raced;
    if (stop == Stop::TokenGivenToTheReceive) {
      CancellationToken token;
      canceller->aim_at(token);
      auto batch = co_await rx.recv_many(1 + random() % 4, token);
      if (!batch) {
        ++*lost_races;
        continue;
      }
      if (batch->empty()) break;
      got.insert(got.end(), batch->begin(), batch->end());
      continue;
    }
    if (stop == Stop::Token) {
      CancellationToken token;
      canceller->aim_at(token);
      raced = co_await until_cancelled(rx.recv(), token);
    } else {
      raced = co_await timeout(std::chrono::microseconds(random() % 40), rx.recv());
    }
    if (!raced) {
      ++*lost_races;
      continue;
    }
    if (!*raced) break;  // the channel ended early: items are missing
    got.push_back(**raced);
  }
  co_return got;
}

TEST(CancelRace, AReceiveThatLosesItsRaceLosesNoItem) {
  for (Stop stop : {Stop::Token, Stop::Timeout, Stop::TokenGivenToTheReceive}) {
    SCOPED_TRACE(stop == Stop::Token ? "until_cancelled" : stop == Stop::Timeout ? "timeout" : "recv_many");
    auto [tx, rx] = channel<int>(16);
    std::thread producer([tx = std::move(tx)]() mutable {
      std::minstd_rand random(3);
      for (int i = 0; i < kItems; ++i) {
        spin(random() % 3000);
        block_on(tx.send(i));
      }
    });
    Canceller canceller;
    int lost_races = 0;
    auto got = block_on(receive_racing(std::move(rx), stop, &canceller, &lost_races));
    producer.join();
    std::vector<int> want(kItems);
    for (int i = 0; i < kItems; ++i) want[i] = i;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "items lost, repeated or out of order";
    // The races really were lost now and then, or the test shows nothing.
    EXPECT_GT(lost_races, 0);
  }
}

}  // namespace
}  // namespace uruz::runtime
