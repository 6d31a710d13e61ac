/*
 * Checks the primitives tasks use to pass values, wait and exclude each other, then the helpers
 * that race a call against a token or a timer. The test thread is the waiting side, through
 * block_on, while plain threads send, cancel or queue up beside it. Copies of a CancellationToken
 * share one state, so a thread can cancel its copy and wake a wait on another. Races set a short
 * pause against a 30 s one, so the elapsed time shows that the long side was not waited for.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/async_lock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace uruz::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverSeesEveryValue) {
  auto [tx, rx1] = broadcast<int>(8);
  auto rx2 = tx.subscribe();
  // send returns how many receivers the value went to, here rx1 and rx2.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  // Drops the only sender. Values already sent are still delivered, and only then does a receiver
  // see the closed channel; without this the third recv would wait forever.
  tx.reset();
  for (auto* rx : {&rx1, &rx2}) {
    auto a = block_on(rx->recv());
    auto b = block_on(rx->recv());
    auto end = block_on(rx->recv());
    ASSERT_TRUE(a.is_value());
    EXPECT_EQ(*a.value, 1);
    ASSERT_TRUE(b.is_value());
    EXPECT_EQ(*b.value, 2);
    EXPECT_TRUE(end.is_closed());
  }
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedAndSkipsAhead) {
  // Five values go into three places, so 0 and 1 are pushed out: the first recv reports 2 missed
  // and the next ones give 2, 3 and 4. The capacity must hold exactly as given; rounded up to 4,
  // only one value would be missed.
  auto [tx, rx] = broadcast<int>(3);
  for (int i = 0; i < 5; ++i) tx.send(i);
  auto lag = block_on(rx.recv());
  ASSERT_TRUE(lag.is_lagged());
  EXPECT_EQ(lag.missed, 2u);
  for (int want : {2, 3, 4}) {
    auto v = block_on(rx.recv());
    ASSERT_TRUE(v.is_value());
    EXPECT_EQ(*v.value, want);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, SubscriberSeesOnlyLaterValuesAndSendWithoutReceiversDrops) {
  auto [tx, rx] = broadcast<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  // A new receiver starts after the values already sent, so its first value is 2 although the
  // channel had room for 1.
  auto late = tx.subscribe();
  tx.send(2);
  auto v = block_on(late.recv());
  ASSERT_TRUE(v.is_value());
  EXPECT_EQ(*v.value, 2);
}

TEST(Oneshot, DeliversTheValueOrSeesTheDroppedSender) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send("answer");
    });
    EXPECT_EQ(block_on(rx.recv()), "answer");
    t.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    // The sender lives in the thread's closure and is gone once the thread is joined, so the
    // receive finds no value and no one left to send it.
    t.join();
    EXPECT_EQ(block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    // With the receiver closed, send reports failure by its return value and does not throw.
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(CancellationToken, WaitersWakeAndChildrenFollowTheirParent) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto lone = parent.child();
  // Cancellation travels down to children, never up: the parent stays usable after one child is
  // cancelled.
  lone.cancel();
  EXPECT_TRUE(lone.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  std::thread canceller([parent] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  // Waits two levels below the token that is cancelled, so the wake-up has to pass through
  // `child`.
  block_on(grandchild.cancelled());
  canceller.join();
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
  block_on(parent.cancelled());  // already cancelled: returns at once
}

TEST(CancellationToken, RacesAgainstASleep) {
  using namespace boost::asio::experimental::awaitable_operators;
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto which = block_on([](CancellationToken t) -> asio::awaitable<size_t> {
    // The result is a variant whose index names the side that finished first, 0 for the token and
    // 1 for the sleep. The losing sleep is cancelled, so this returns after about 20 ms.
    auto r = co_await (t.cancelled() || sleep(30s));
    co_return r.index();
  }(token));
  canceller.join();
  EXPECT_EQ(which, 0u);
}

TEST(Semaphore, HandsPermitsOutInArrivalOrder) {
  Semaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem.try_acquire());
  std::vector<int> order;
  std::mutex m;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      // The permit is held until the thread's function returns, after the push. The next waiter
      // therefore gets it only once this one's number is recorded, and `order` shows the order of
      // the hand-overs.
      auto permit = block_on(sem.acquire());
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // The next waiter comes only after this one is parked.
    while (sem.waiting() < static_cast<size_t>(i) + 1) std::this_thread::sleep_for(1ms);
  }
  first->release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncRwLock, ReadersShareAndAWriterExcludesThem) {
  AsyncRwLock lock;
  auto r1 = block_on(lock.read());
  auto r2 = block_on(lock.read());
  // The write waits while either reader holds the lock; the time-out turns that wait into an empty
  // result.
  auto blocked = block_on([](AsyncRwLock& l) -> asio::awaitable<bool> {
    auto w = co_await timeout(30ms, l.write());
    co_return !w.has_value();
  }(lock));
  EXPECT_TRUE(blocked);
  r1.release();
  r2.release();
  // Returns only because both readers have released; one left over would block it for good.
  auto w = block_on(lock.write());
  auto reader_blocked = block_on([](AsyncRwLock& l) -> asio::awaitable<bool> {
    auto r = co_await timeout(30ms, l.read());
    co_return !r.has_value();
  }(lock));
  EXPECT_TRUE(reader_blocked);
  w.release();
  auto r3 = block_on(lock.read());
}

TEST(AsyncRwLock, CancelledWriterDoesNotHoldBackReaders) {
  AsyncRwLock lock;
  auto r1 = block_on(lock.read());
  // r1 is held to the end, so the writer can only time out. If it kept its place in the queue
  // after that, the reader below could be stuck behind it, and the 2 s limit makes that a failed
  // check instead of a hang.
  auto timed_out = block_on([](AsyncRwLock& l) -> asio::awaitable<bool> {
    auto w = co_await timeout(20ms, l.write());
    co_return !w.has_value();
  }(lock));
  ASSERT_TRUE(timed_out);
  auto r2 = block_on([](AsyncRwLock& l) -> asio::awaitable<bool> {
    auto r = co_await timeout(2s, l.read());
    co_return r.has_value();
  }(lock));
  EXPECT_TRUE(r2);
}

}  // namespace
}  // namespace uruz::runtime

namespace uruz::runtime {
namespace {

asio::awaitable<int> fails_at_once() {
  throw std::runtime_error("failed early");
  // Never reached, but it makes the function a coroutine, so the exception is thrown inside the
  // race and not at the call.
  co_return 0;
}

TEST(Racing, AnOperationThatThrowsEndsTheRaceAtOnce) {
  using namespace std::chrono_literals;
  CancellationToken never;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(block_on(until_cancelled(fails_at_once(), never)), std::runtime_error);
  EXPECT_THROW(block_on(timeout(30s, fails_at_once())), std::runtime_error);
  // Neither waited for its other side (a token nobody cancels, a 30 s timer).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  CancellationToken token;
  token.cancel();
  // The token is cancelled before the race begins, so the result is empty at once and the 30 s
  // sleep is not waited for.
  EXPECT_EQ(block_on(until_cancelled(sleep(30s), token)), std::nullopt);
}

asio::awaitable<int> sleep_then(std::chrono::milliseconds pause, int value, std::atomic<int>* started,
                                std::atomic<bool>* aborted) {
  // Counted when the coroutine first runs, not when it is created, so a call that is never awaited
  // leaves 0.
  ++*started;
  try {
    co_await sleep(pause);
  } catch (const boost::system::system_error& e) {
    // Set only for a cancelled sleep, and then rethrown so that the race sees the call end with an
    // error and not with `value`.
    if (e.code() == asio::error::operation_aborted) *aborted = true;
    throw;
  }
  co_return value;
}

// The token's side, the call's side and the caller's own cancellation, each ending
// the race; the call is cancelled whenever it does not finish first.
TEST(Racing, UntilCancelledEndsWithTheCallTheTokenOrTheCaller) {
  using namespace std::chrono_literals;
  // One way for the race to end, and what must be seen afterwards: the call's value if it finished
  // first, how often it started, and whether its sleep was cut short.
  struct Case {
    const char* name;
    std::chrono::milliseconds call;
    bool cancel_before;     // the token is cancelled before the race
    bool cancel_during;     // another thread cancels the token 20 ms after the call began
    bool caller_times_out;  // the caller gives up after 20 ms
    std::optional<int> outcome;
    int started;
    bool aborted;
  };
  const Case cases[] = {
      {"call first", 1ms, false, false, false, 7, 1, false},
      {"token first", 30000ms, false, true, false, std::nullopt, 1, true},
      {"token cancelled before: the call never starts", 30000ms, true, false, false, std::nullopt, 0, false},
      {"caller cancelled", 30000ms, false, false, true, std::nullopt, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    if (c.cancel_before) token.cancel();
    std::atomic<int> started{0};
    std::atomic<bool> aborted{false};
    std::thread canceller;
    if (c.cancel_during)
      canceller = std::thread([token, &started] {
        // A loaded machine may start the race later than 20 ms from now: the token
        // is cancelled during the race, once the call is under way (or after 10 s).
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (started.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        token.cancel();
      });
    auto began = std::chrono::steady_clock::now();
    std::optional<int> outcome;
    auto call = sleep_then(c.call, 7, &started, &aborted);
    if (c.caller_times_out) {
      // Two optionals are nested here: the outer one is empty when the caller's 20 ms ran out, the
      // inner one when the token won.
      auto raced = block_on(timeout(20ms, until_cancelled(std::move(call), token)));
      if (raced) outcome = **raced;
    } else {
      auto raced = block_on(until_cancelled(std::move(call), token));
      if (raced) outcome = *raced;
    }
    // The canceller reads `started`, a local of this turn of the loop, so it must end before the
    // turn does.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(started.load(), c.started);
    EXPECT_EQ(aborted.load(), c.aborted);
    // Below the 30 s sleep, so a row that waited for the call to run its full time would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  }
}

TEST(CancellationToken, OnCancelRunsOnceUnlessForgottenOrTooLate) {
  CancellationToken token;
  int kept = 0, forgotten = 0;
  // The returned handle keeps the callback registered. `forget` below is destroyed at the end of
  // its block, before the cancel, and its callback never runs.
  auto keep = token.on_cancel([&] { ++kept; });
  EXPECT_TRUE(keep.registered());
  {
    auto forget = token.on_cancel([&] { ++forgotten; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(forgotten, 0);
  bool late = false;
  // On a token already cancelled the callback is neither kept nor run; registered() is how the
  // caller learns that it must act itself.
  auto too_late = token.on_cancel([&] { late = true; });
  EXPECT_FALSE(too_late.registered());
  EXPECT_FALSE(late);
  // A child's callback runs when its parent is cancelled.
  CancellationToken parent;
  auto child = parent.child();
  bool ran = false;
  auto on_child = child.on_cancel([&] { ran = true; });
  parent.cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace uruz::runtime
