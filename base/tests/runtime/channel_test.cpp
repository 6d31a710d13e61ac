#include "runtime/channel.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, ReceiverDrainsBufferedValuesThenEndsWhenSendersAreGone) {
  auto [tx, rx] = channel<int>(8);
  auto tx2 = tx;
  block_on([](Sender<int> a, Sender<int> b) -> asio::awaitable<void> {
    co_await a.send(1);
    co_await b.send(2);
    co_await a.send(3);
  }(std::move(tx), std::move(tx2)));
  auto got = block_on([](Receiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, SendBeyondCapacityWaitsForRoom) {
  auto [tx, rx] = channel<int>(100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_FALSE(tx.try_send(100));
  // The 101st send is still waiting after a while, and goes through once one is read.
  auto waited = block_on([](Sender<int> s) -> asio::awaitable<bool> {
    auto r = co_await timeout(50ms, s.send(100));
    co_return !r.has_value();
  }(tx));
  EXPECT_TRUE(waited);
  EXPECT_EQ(rx.buffered(), 100u);
  std::atomic<bool> sent{false};
  std::thread sender([&, tx = tx]() mutable {
    block_on(tx.send(101));
    sent = true;
  });
  auto first = block_on(rx.recv());
  sender.join();
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.buffered(), 100u);
}

TEST(Channel, WaitingSenderFailsWhenReceiverIsDropped) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::thread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(50ms);
    rx.close();
  });
  bool closed = false;
  try {
    block_on(tx.send(2));
  } catch (const ChannelClosed&) {
    closed = true;
  }
  dropper.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(3));
}

TEST(Channel, SendAfterReceiverIsGoneFailsAtOnce) {
  auto [tx, rx] = channel<std::string>(4);
  { auto gone = std::move(rx); }
  EXPECT_THROW(block_on(tx.send("x")), ChannelClosed);
}

// A send that gives way to a closed channel, of one value or of a batch, answers
// whether the values went in and never throws ChannelClosed, also when the receiver
// goes while it waits for room.
TEST(Channel, SendUnlessClosedSaysWhetherTheValuesWentIn) {
  enum class Receiving { Open, Gone, GoesWhileFull, NoChannel };
  struct Case {
    const char* name;
    Receiving receiving;
    bool want;
  };
  for (const Case& c : std::array<Case, 4>{{
           {"open", Receiving::Open, true},
           {"receiver gone", Receiving::Gone, false},
           {"receiver goes while the sender waits for room", Receiving::GoesWhileFull, false},
           {"default sender", Receiving::NoChannel, false},
       }}) {
    for (bool batched : {false, true}) {
      auto [tx, rx] = channel<std::string>(2);
      Sender<std::string> sender = c.receiving == Receiving::NoChannel ? Sender<std::string>() : tx;
      std::thread dropper;
      if (c.receiving == Receiving::Gone) rx.close();
      if (c.receiving == Receiving::GoesWhileFull) {
        ASSERT_TRUE(tx.try_send("first"));
        ASSERT_TRUE(tx.try_send("second"));
        dropper = std::thread([&rx] {
          std::this_thread::sleep_for(50ms);
          rx.close();
        });
      }
      const std::string value(100, 'x');
      bool went_in = batched ? block_on(sender.send_many_unless_closed({value, value}))
                             : block_on(sender.send_unless_closed(value));
      if (dropper.joinable()) dropper.join();
      EXPECT_EQ(went_in, c.want) << c.name << (batched ? " (batch)" : "");
      if (c.receiving == Receiving::Open) {
        EXPECT_EQ(rx.buffered(), batched ? 2u : 1u) << c.name;
        EXPECT_EQ(rx.try_recv(), value) << c.name;
      }
    }
  }
}

TEST(Channel, ReceiveIsCancelledByTimeoutAndChannelStaysUsable) {
  auto [tx, rx] = channel<int>(4);
  auto first = block_on([](Receiver<int>& r) -> asio::awaitable<bool> {
    auto v = co_await timeout(20ms, r.recv());
    co_return v.has_value();
  }(rx));
  EXPECT_FALSE(first);
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(block_on(rx.recv()), 7);
}

TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
  constexpr int kProducers = 8, kEach = 2000;
  auto [tx, rx] = channel<int>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      block_on([](Sender<int> s, int base) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) co_await s.send(base + i);
      }(std::move(tx), p * kEach));
    });
  }
  tx.reset();
  auto sum = block_on([](Receiver<int> r) -> asio::awaitable<long> {
    long total = 0;
    while (auto v = co_await r.recv()) total += *v;
    co_return total;
  }(std::move(rx)));
  for (auto& t : producers) t.join();
  long n = long{kProducers} * kEach;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

// A batch goes in as room appears and comes out in its order, each read taking
// what is buffered; the reader still sees the end after the last batch.
TEST(Channel, BatchesKeepTheirOrderAndWaitForRoom) {
  auto [tx, rx] = channel<int>(4);
  std::atomic<bool> all_in{false};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    block_on(tx.send_many({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    all_in = true;
  });
  while (rx.buffered() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(all_in) << "ten values fitted a channel of four";
  std::vector<int> got;
  std::vector<size_t> batches;
  while (true) {
    auto batch = block_on(rx.recv_many(3));
    if (batch.empty()) break;
    EXPECT_LE(batch.size(), 3u);
    batches.push_back(batch.size());
    got.insert(got.end(), batch.begin(), batch.end());
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LT(batches.size(), got.size()) << "no read took more than one value";

  auto [tx2, rx2] = channel<int>(1);
  rx2.close();
  EXPECT_THROW(block_on(tx2.send_many({1, 2})), ChannelClosed);
}

// A batch receive handed a token ends when the token is cancelled, before or while
// it waits, and takes nothing then; the channel goes on as before.
TEST(Channel, ATokenEndsABatchReceiveWithoutTakingAnything) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(block_on(rx.recv_many(4, cancelled)), std::nullopt);
  EXPECT_EQ(rx.buffered(), 1u);
  EXPECT_EQ(block_on(rx.recv_many(4, CancellationToken())), std::optional(std::vector<int>{1}));

  CancellationToken later;
  std::thread canceller([later] {
    std::this_thread::sleep_for(20ms);
    later.cancel();
  });
  EXPECT_EQ(block_on(rx.recv_many(4, later)), std::nullopt);
  canceller.join();
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(block_on(rx.recv_many(4, CancellationToken())), std::optional(std::vector<int>{2}));
}

// A reader outside the runtime parks a callback; it runs once, for the next value
// or for the last sender leaving, unless it is withdrawn first.
TEST(Channel, AParkedCallbackRunsOnceForAValueOrTheEnd) {
  enum class Then { Value, LastSenderGone, Withdrawn };
  for (Then then : {Then::Value, Then::LastSenderGone, Then::Withdrawn}) {
    auto [tx, rx] = channel<int>(4);
    std::atomic<int> runs{0};
    auto ticket = rx.park([&] { ++runs; });
    ASSERT_TRUE(ticket);
    EXPECT_EQ(runs, 0);
    if (then == Then::Value) {
      ASSERT_TRUE(tx.try_send(1));
      ASSERT_TRUE(tx.try_send(2));
    } else if (then == Then::LastSenderGone) {
      tx.reset();
    } else {
      rx.unpark(*ticket);
      ASSERT_TRUE(tx.try_send(1));
    }
    EXPECT_EQ(runs, then == Then::Withdrawn ? 0 : 1) << static_cast<int>(then);
    // Nothing is parked while a value or the end is there.
    EXPECT_FALSE(rx.park([&] { ++runs; }));
    std::vector<int> got;
    EXPECT_EQ(rx.try_recv_many(got, 8),
              then == Then::LastSenderGone ? Receiver<int>::Polled::Ended : Receiver<int>::Polled::Values);
  }
}

}  // namespace
}  // namespace uruz::runtime
