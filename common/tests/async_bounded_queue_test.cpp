/*
 * Exercises BoundedQueue through its immediate calls, its coroutine push and pop, and the blocking
 * pop_wait for plain threads. Most coroutine tests go step by step on one thread: spawn a waiter,
 * poll() until it is suspended, change the queue, then restart() and run the context again so that
 * the woken waiter can finish. The restart() matters because an io_context that has stopped
 * returns from poll() or run() at once. After close(), pushes are refused, while pops first hand
 * out what is queued and then report the end.
 */
#include "brolvane/common/async/bounded_queue.hpp"

#include "async_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brolvane::common::async;
using namespace async_test;
using namespace boost::asio::experimental::awaitable_operators;

// Stops at the first nullopt, so it never waits and cannot tell an empty queue from a closed one.
// The optional is tested, not the item, so a queued 0 does not end the loop.
std::vector<int> drain(BoundedQueue<int>& q) {
  std::vector<int> out;
  while (auto v = q.try_pop()) out.push_back(*v);
  return out;
}

TEST(BoundedQueue, TryPushDropsTheNewestWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2}));
  EXPECT_TRUE(q.try_push(4));
  EXPECT_EQ(drain(q), std::vector<int>{4});
}

TEST(BoundedQueue, ItemsThatMustNotBeLostGoPastTheLimitAndWaitingProducersWaitLonger) {
  asio::io_context ctx;
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.try_push(1));
  ASSERT_TRUE(q.try_push(2));
  EXPECT_TRUE(q.push_past_limit(3));
  EXPECT_TRUE(q.push_past_limit(4));
  // Going past the limit does not raise it: with four items in two places an ordinary push is
  // still refused.
  EXPECT_FALSE(q.try_push(5));
  std::vector<bool> pushed;
  spawn(ctx, [&]() -> asio::awaitable<void> { pushed.push_back(co_await q.push(6)); });
  // Suspends the producer in its push, so that the pops below meet one that is already waiting.
  ctx.poll();
  // Four queued of two places: the producer waits until fewer than two are left.
  for (int expected : {1, 2}) {
    EXPECT_EQ(q.try_pop(), expected);
    ctx.restart();
    ctx.poll();
    EXPECT_TRUE(pushed.empty()) << "pushed with " << q.size() << " queued";
  }
  // This leaves only the 4, one item for two places, so the waiting 6 gets in behind it.
  EXPECT_EQ(q.try_pop(), 3);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(pushed, std::vector<bool>{true});
  EXPECT_EQ(drain(q), (std::vector<int>{4, 6}));
  q.close();
  EXPECT_FALSE(q.push_past_limit(7));
}

TEST(BoundedQueue, UnboundedQueueIsNeverFull) {
  BoundedQueue<int> q(BoundedQueue<int>::unbounded);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(q.try_push(i));
  EXPECT_EQ(q.size(), 5000u);
}

TEST(BoundedQueue, PushWaitsForRoomAndKeepsOrder) {
  asio::io_context ctx;
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.try_push(1));
  std::vector<bool> pushed;
  spawn(ctx, [&]() -> asio::awaitable<void> {
    // The second push starts only once the first has completed, so each pop below lets exactly one
    // of them through.
    pushed.push_back(co_await q.push(2));
    pushed.push_back(co_await q.push(3));
  });
  ctx.poll();
  EXPECT_TRUE(pushed.empty());
  EXPECT_EQ(q.try_pop(), 1);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(pushed, std::vector<bool>{true});
  EXPECT_EQ(q.try_pop(), 2);
  ctx.restart();
  run(ctx);
  EXPECT_EQ(pushed, (std::vector<bool>{true, true}));
  EXPECT_EQ(drain(q), std::vector<int>{3});
}

TEST(BoundedQueue, CloseRefusesItemsWakesWaitersAndLetsQueuedOnesDrain) {
  asio::io_context ctx;
  BoundedQueue<int> full(1);
  BoundedQueue<int> empty(1);
  ASSERT_TRUE(full.try_push(1));
  std::optional<bool> push_result;
  bool pop_ended = false;
  spawn(ctx, [&]() -> asio::awaitable<void> { push_result = co_await full.push(2); });
  spawn(ctx, [&]() -> asio::awaitable<void> { pop_ended = !(co_await empty.pop()).has_value(); });
  ctx.poll();
  full.close();
  empty.close();
  ctx.restart();
  run(ctx);
  // The optional also catches a push that never completed: it would still be nullopt, which does
  // not equal false.
  EXPECT_EQ(push_result, false);
  EXPECT_TRUE(pop_ended);
  EXPECT_TRUE(full.is_closed());
  EXPECT_FALSE(full.try_push(3));
  spawn(ctx, [&]() -> asio::awaitable<void> {
    // The 1 was queued before close(), so it comes out first; the next pop reports the end instead
    // of waiting.
    EXPECT_EQ(co_await full.pop(), 1);
    EXPECT_EQ(co_await full.pop(), std::nullopt);
    EXPECT_FALSE(co_await full.push(4));
  });
  ctx.restart();
  run(ctx);
}

TEST(BoundedQueue, CancelledPopLeavesTheItemAndCancelledPushQueuesNothing) {
  asio::io_context ctx;
  BoundedQueue<int> q(1);
  spawn(ctx, [&]() -> asio::awaitable<void> {
    auto pop = co_await (q.pop() || sleep_for(5ms));
    EXPECT_EQ(pop.index(), 1u);
    // A pop left behind by the lost race could take this 1, and the drain at the end would then
    // find nothing.
    EXPECT_TRUE(q.try_push(1));
    // The queue is full now, so the timer wins again. A push left behind would slip its 2 in as
    // soon as the drain pops 1.
    auto push = co_await (q.push(2) || sleep_for(5ms));
    EXPECT_EQ(push.index(), 1u);
  });
  run(ctx);
  EXPECT_EQ(drain(q), std::vector<int>{1});
}

TEST(BoundedQueue, ItemsMeantForAConsumerWhoseContextIsDestroyedStayQueued) {
  BoundedQueue<int> q(4);
  {
    asio::io_context ctx;
    spawn(ctx, [&]() -> asio::awaitable<void> { co_await q.pop(); });
    ctx.poll();
    EXPECT_TRUE(q.try_push(1));  // the consumer is woken, but its context never runs again
  }
  // A consumer on a live context must get the item the first one was woken for; waking alone must
  // not remove it from the queue.
  asio::io_context other;
  std::optional<int> got;
  spawn(other, [&]() -> asio::awaitable<void> { got = co_await q.pop(); });
  run(other);
  EXPECT_EQ(got, 1);
}

TEST(BoundedQueue, PopWaitServesPlainThreads) {
  BoundedQueue<std::string> q(4);
  EXPECT_EQ(q.pop_wait(1ms), std::nullopt);  // times out
  ASSERT_TRUE(q.try_push("ready"));
  EXPECT_EQ(q.pop_wait(0ms), "ready");  // a queued item is returned even with no time
  ASSERT_TRUE(q.try_push("long"));
  // Adding this timeout to the current time would overflow, and the queued item must come back all
  // the same.
  EXPECT_EQ(q.pop_wait(std::chrono::milliseconds::max()), "long");

  std::optional<std::string> got;
  // Either thread may be first: the consumer finds the item queued or is woken by it. Reading got
  // is free of a race because both threads are joined before.
  std::thread consumer([&] { got = q.pop_wait(30s); });
  std::thread producer([&] { q.try_push("late"); });
  producer.join();
  consumer.join();
  EXPECT_EQ(got, "late");

  // got still holds "late" here, so the nullopt below can only come from this call. It is right
  // whether close() comes before or during the wait.
  std::thread blocked([&] { got = q.pop_wait(30s); });
  q.close();
  blocked.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedQueue, PlainThreadProducerWakesAnAsyncConsumer) {
  asio::io_context ctx;
  // More places than the 100 items sent, so no try_push is refused however late the consumer
  // starts.
  BoundedQueue<int> q(128);
  std::vector<int> got;
  spawn(ctx, [&]() -> asio::awaitable<void> {
    while (auto v = co_await q.pop()) got.push_back(*v);
  });
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(q.try_push(i));
    q.close();
  });
  // Two threads run the context, but one coroutine does all the push_back calls in sequence, so
  // got needs no lock.
  run(ctx, 2);
  producer.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
}

}  // namespace
