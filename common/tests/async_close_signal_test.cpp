/*
 * Checks that closing any copy of a CloseSignal reaches the waiters of all copies, both coroutines
 * in wait() and plain threads in wait_for(). The signal never reopens in these tests, so a wait
 * that starts after the close finishes at once.
 */
#include "brolvane/common/async/close_signal.hpp"

#include "async_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace brolvane::common::async;
using namespace async_test;
using namespace boost::asio::experimental::awaitable_operators;

TEST(CloseSignal, CloseWakesEveryWaiterOfEveryCopy) {
  asio::io_context ctx;
  CloseSignal signal;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 4; ++i) {
    spawn(ctx, [&woken, copy = signal]() mutable -> asio::awaitable<void> {
      co_await copy.wait();
      ++woken;
    });
  }
  ctx.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(signal.is_closed());
  CloseSignal copy = signal;
  copy.close();
  // Closing again is harmless: the count below stays at one wake-up for each of the four waiters.
  copy.close();
  ctx.restart();
  run(ctx);
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(signal.is_closed());

  spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await signal.wait();  // already closed: at once
    ++woken;
  });
  ctx.restart();
  run(ctx);
  EXPECT_EQ(woken, 5);
}

TEST(CloseSignal, WaitForServesPlainThreads) {
  CloseSignal signal;
  EXPECT_FALSE(signal.wait_for(1ms));
  std::vector<std::thread> waiters;
  std::atomic<int> closed_seen = 0;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] { closed_seen += signal.wait_for(30s) ? 1 : 0; });
  // Some waiters may reach wait_for only after the close; they must return true just like those
  // woken from it.
  std::thread closer([signal]() mutable { signal.close(); });
  closer.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed_seen, 3);
  EXPECT_TRUE(signal.wait_for(0ms));
}

TEST(CloseSignal, CancelledWaitLeavesNoWaiter) {
  asio::io_context ctx;
  CloseSignal signal;
  spawn(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await (signal.wait() || sleep_for(5ms));
    EXPECT_EQ(r.index(), 1u);
    signal.close();
    // The signal is closed by now, so its wait must win long before the ten seconds are over.
    auto again = co_await (signal.wait() || sleep_for(10s));
    EXPECT_EQ(again.index(), 0u);
  });
  run(ctx);
}

}  // namespace
