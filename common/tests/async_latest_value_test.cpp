/*
 * Tests LatestValue, a cell that keeps only its newest value, and receivers that each remember
 * which change they saw last. A receiver waits in changed(), which gives true for an unseen change
 * and false once the sender is gone and nothing new is left. Values published in between are not
 * queued, so a receiver that wakes late reads just the newest. Copies of a receiver and new
 * subscriptions count as receivers of their own until they are destroyed.
 */
#include "brolvane/common/async/latest_value.hpp"

#include "async_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace brolvane::common::async;
using namespace async_test;
using namespace boost::asio::experimental::awaitable_operators;

TEST(LatestValue, EveryWaiterIsWokenOnceAndSeesTheNewestValue) {
  asio::io_context ctx;
  auto [tx, rx] = make_latest_value<int>(0);
  constexpr int kWaiters = 3;
  std::vector<int> values(kWaiters, -1);
  std::atomic<int> woken = 0;
  for (int i = 0; i < kWaiters; ++i) {
    // Each coroutine owns a copy of rx, so what one of them has seen does not affect the others or
    // rx itself.
    spawn(ctx, [&, i, r = rx]() mutable -> asio::awaitable<void> {
      EXPECT_TRUE(co_await r.changed());
      ++woken;
      values[i] = r.get();
      EXPECT_FALSE(r.has_changed());
    });
  }
  ctx.poll();  // every waiter is now waiting
  EXPECT_EQ(woken, 0);
  // The three copies held by the coroutines and rx itself.
  EXPECT_EQ(tx.receiver_count(), kWaiters + 1u);
  // Both values are published before the context runs again, so each waiter resumes once and reads
  // 2, never 1.
  tx.publish(1);
  tx.publish(2);
  run(ctx);
  EXPECT_EQ(woken, kWaiters);
  for (int v : values) EXPECT_EQ(v, 2);
  // The receiver that did not wait still has an unseen change.
  EXPECT_TRUE(rx.has_changed());
  // Marks the change as seen, which is why has_changed() turns false afterwards.
  EXPECT_EQ(*rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
}

TEST(LatestValue, SenderGoneEndsWaitsAfterTheLastChangeIsSeen) {
  asio::io_context ctx;
  auto cell = std::make_optional(LatestValue<std::string>("a"));
  auto unseen = cell->subscribe();
  auto waiting = cell->subscribe();
  std::vector<bool> results;
  spawn(ctx, [&]() -> asio::awaitable<void> { results.push_back(co_await waiting.changed()); });
  ctx.poll();
  EXPECT_FALSE(waiting.is_closed());
  cell->publish("b");
  ctx.restart();
  run(ctx);
  ASSERT_EQ(results, std::vector<bool>{true});

  spawn(ctx, [&]() -> asio::awaitable<void> { results.push_back(co_await waiting.changed()); });
  ctx.restart();
  ctx.poll();
  // Nothing was published since "b", so this wait has no change to report and must end with false;
  // the value itself stays readable.
  cell.reset();  // sender gone while `waiting` waits
  ctx.restart();
  run(ctx);
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_TRUE(waiting.is_closed());
  EXPECT_EQ(waiting.get(), "b");

  // A change published before the sender went away is still reported first.
  spawn(ctx, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await unseen.changed());
    EXPECT_EQ(unseen.get(), "b");
    // Asked twice because the end must be lasting: a further wait gives false again instead of
    // hanging.
    EXPECT_FALSE(co_await unseen.changed());
    EXPECT_FALSE(co_await unseen.changed());
  });
  ctx.restart();
  run(ctx);
}

TEST(LatestValue, SendModifyReturningFalseChangesNothing) {
  auto [tx, rx] = make_latest_value<std::vector<int>>({});
  // A callback without a return value counts as a change; one that returns bool decides for
  // itself.
  tx.send_modify([](std::vector<int>& v) { v.push_back(1); });
  EXPECT_TRUE(rx.has_changed());
  // Clears the first change, so that the check after the next call sees only what that call did.
  rx.borrow_and_update();
  tx.send_modify([](std::vector<int>&) { return false; });
  EXPECT_FALSE(rx.has_changed());
  tx.send_modify([](std::vector<int>& v) {
    v.push_back(2);
    return true;
  });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.get(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.borrow()->size(), 2u);
}

TEST(LatestValue, ReceiversCountClonesAndSubscriptions) {
  auto [tx, rx] = make_latest_value<int>(7);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto copy = rx;
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    tx.publish(8);
    // A subscription starts with the current value as seen, unlike copy and late, which were there
    // before the 8.
    auto after = tx.subscribe();  // has seen 8 already
    EXPECT_TRUE(copy.has_changed());
    EXPECT_TRUE(late.has_changed());
    EXPECT_FALSE(after.has_changed());
    EXPECT_EQ(after.get(), 8);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(LatestValue, CancelledWaitLeavesNoWaiterAndLosesNoChange) {
  asio::io_context ctx;
  auto [tx, rx] = make_latest_value<int>(0);
  spawn(ctx, [&]() -> asio::awaitable<void> {
    auto first = co_await (rx.changed() || sleep_for(5ms));
    EXPECT_EQ(first.index(), 1u);  // the timer won
    // Published while nobody waits: the change must stay marked as unseen, so that the next
    // changed() finds it without waiting for another.
    tx.publish(1);
    EXPECT_TRUE(rx.has_changed());
    auto second = co_await (rx.changed() || sleep_for(10s));
    EXPECT_EQ(second.index(), 0u);
    // The index is tested first because std::get<0> throws if the timer won.
    EXPECT_TRUE(second.index() == 0 && std::get<0>(second));
    EXPECT_EQ(rx.get(), 1);
  });
  run(ctx);
}

TEST(LatestValue, DestroyedContextDropsItsWaiters) {
  auto [tx, rx] = make_latest_value<int>(0);
  {
    asio::io_context ctx;
    // The receiver lives in the coroutine's own capture, so destroying the suspended coroutine
    // with its context also lowers the receiver count.
    spawn(ctx, [r = rx]() mutable -> asio::awaitable<void> { co_await r.changed(); });
    ctx.poll();
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  // The abandoned coroutine (and its receiver) is gone; publishing touches no freed executor.
  EXPECT_EQ(tx.receiver_count(), 1u);
  tx.publish(1);
  EXPECT_TRUE(rx.has_changed());
}

}  // namespace
