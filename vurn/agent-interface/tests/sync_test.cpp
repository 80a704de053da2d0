/*
 * Exercises the primitives that pass values between threads and coroutines: a bounded fan-out that
 * tells slow receivers what they lost, a cell that keeps only the newest value, and a bounded
 * string queue with a blocking pop. Coroutine tests run through a helper with a time limit, so a
 * lost wakeup fails instead of hanging.
 */
#include "sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace vurn_agent_ffi {
namespace {

template <class F>
void run_co(F&& f) {
  asio::io_context io;
  bool done = false;
  // Rethrowing here carries the exception out of run_for into the test.
  asio::co_spawn(io, std::forward<F>(f), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(done);
}

TEST(FanOut, LaggingReceiverSkipsOldestAndIsTold) {
  run_co([]() -> asio::awaitable<void> {
    FanOut<int> f(4);
    EXPECT_FALSE(f.send(0));  // nobody listens: dropped
    auto rx = f.subscribe(co_await asio::this_coro::executor);
    // Sending succeeds even when the receiver is full: of 10 values 4 are kept, 7 to 10, and 6 are
    // reported as skipped.
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(f.send(i));
    auto r = co_await rx->recv();
    EXPECT_TRUE(std::holds_alternative<FanOut<int>::Lagged>(r));
    EXPECT_EQ(std::get<FanOut<int>::Lagged>(r).skipped, 6u);
    for (int want = 7; want <= 10; ++want) {
      auto v = co_await rx->recv();
      EXPECT_EQ(*std::get<std::shared_ptr<const int>>(v), want);
    }
    f.close();
    auto c = co_await rx->recv();
    EXPECT_TRUE(std::holds_alternative<FanOut<int>::Closed>(c));
  });
}

TEST(FanOut, ReceiverWokenFromAnotherThread) {
  run_co([]() -> asio::awaitable<void> {
    FanOut<int> f(8);
    // Subscribed before the thread starts, since a send without receivers is dropped.
    auto rx = f.subscribe(co_await asio::this_coro::executor);
    std::thread t([&] { f.send(42); });
    auto v = co_await rx->recv();
    t.join();
    EXPECT_EQ(*std::get<std::shared_ptr<const int>>(v), 42);
  });
}

TEST(LatestValue, NewestWinsAndMarkChanged) {
  run_co([]() -> asio::awaitable<void> {
    LatestValue<int> cell(0);
    auto rx = cell.subscribe(co_await asio::this_coro::executor);
    cell.publish(1);
    cell.publish(2);
    // Two publishes collapse into one change.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 2);
    // Makes the next changed() return without a new publish.
    rx.mark_changed();
    EXPECT_TRUE(co_await rx.changed());
    cell.close();
    EXPECT_FALSE(co_await rx.changed());
  });
}

TEST(EventQueue, DropsWhenFullAndTimesOut) {
  EventQueue q(2);
  EXPECT_TRUE(q.try_send("a"));
  EXPECT_TRUE(q.try_send("b"));
  EXPECT_FALSE(q.try_send("c"));
  EXPECT_EQ(q.pop_wait(std::chrono::milliseconds(0)), "a");
  EXPECT_EQ(q.pop_wait(std::chrono::milliseconds(0)), "b");
  EXPECT_FALSE(q.pop_wait(std::chrono::milliseconds(0)));
  std::thread t([&] { q.try_send("late"); });
  EXPECT_EQ(q.pop_wait(std::chrono::milliseconds(5000)), "late");
  t.join();
  q.close();
  // Without a time limit, only the close lets this pop return empty.
  EXPECT_FALSE(q.pop_wait(std::nullopt));
}

}  // namespace
}  // namespace vurn_agent_ffi
