// Many producers, an io_context run by 4 threads: every item, change and close arrives.

#include "brolvane/common/async.hpp"

#include "async_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace brolvane::common::async;
using namespace async_test;
using namespace boost::asio::experimental::awaitable_operators;

// The total handed to run(), which starts one thread fewer because the calling thread runs the
// io_context too.
constexpr int kStressThreads = 4;

// Count and sum together tell loss from duplication. If item 5 is lost and item 7 arrives twice,
// the count still matches but the sum is 2 too high. The two atomics are not updated as one step,
// so they are compared only after every thread has been joined.
struct Tally {
  std::atomic<std::int64_t> count = 0;
  std::atomic<std::int64_t> sum = 0;
  void add(std::int64_t v) {
    ++count;
    sum += v;
  }
};

TEST(AsyncStress, QueueDeliversEveryItemExactlyOnce) {
  constexpr int kCoroutineProducers = 4, kThreadProducers = 3, kPerProducer = 3000;
  asio::io_context ctx;
  // Eight slots against thousands of items keep the queue full much of the time, so push has to
  // wait and try_push has to drop.
  BoundedQueue<std::int64_t> q(8);
  Tally produced, consumed;
  // Set to all 7 producers before the first one starts. Counting up as they start could let an
  // early finisher reach zero and close the queue under the others.
  std::atomic<int> producers_left = kCoroutineProducers + kThreadProducers;
  auto producer_done = [&] {
    if (--producers_left == 0) q.close();
  };
  for (int p = 0; p < kCoroutineProducers; ++p) {
    spawn(ctx, [&, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each producer owns its own range, so no value repeats: producer 2 at i = 5 sends 6005.
        const std::int64_t v = p * kPerProducer + i;
        EXPECT_TRUE(co_await q.push(v));
        produced.add(v);
      }
      producer_done();
    });
  }
  // Async consumers, and one plain thread polling with a timeout.
  for (int c = 0; c < 3; ++c) {
    spawn(ctx, [&]() -> asio::awaitable<void> {
      while (auto v = co_await q.pop()) consumed.add(*v);
    });
  }
  std::thread plain_consumer([&] {
    // An empty result here may be just a timeout, so the loop asks the queue itself whether it is
    // over. Closed is tested before size: after the close nothing more comes in, and a size of
    // zero is then final.
    while (!q.is_closed() || q.size() > 0)
      if (auto v = q.pop_wait(5ms)) consumed.add(*v);
  });
  std::vector<std::thread> thread_producers;
  for (int p = 0; p < kThreadProducers; ++p) {
    thread_producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::int64_t v = (kCoroutineProducers + p) * kPerProducer + i;
        if (q.try_push(v)) produced.add(v);  // drop-newest when full
      }
      producer_done();
    });
  }
  run(ctx, kStressThreads);
  for (auto& t : thread_producers) t.join();
  plain_consumer.join();
  // Coroutine producers wait for room, so their 12000 items are the least that must arrive. The
  // thread producers add between 0 and 9000 more, depending on drops.
  EXPECT_GE(produced.count, kCoroutineProducers * kPerProducer);
  EXPECT_EQ(consumed.count, produced.count);
  EXPECT_EQ(consumed.sum, produced.sum);
}

// Consumers that keep giving up (a racing timer) lose no item. They run on strands, which is what
// makes `||` loss-free on a multi-threaded io_context.
TEST(AsyncStress, CancelledPopsLoseNoItem) {
  constexpr int kProducers = 3, kPerProducer = 3000;
  asio::io_context ctx;
  // Without a bound try_push has no full queue to refuse for, so each push is expected to succeed.
  BoundedQueue<std::int64_t> q(BoundedQueue<std::int64_t>::unbounded);
  Tally produced, consumed;
  std::atomic<int> timeouts = 0;
  for (int c = 0; c < 4; ++c) {
    spawn(asio::make_strand(ctx), [&]() -> asio::awaitable<void> {
      for (;;) {
        // Index 0 means the pop won and index 1 the timer. An item taken by a pop that then lost
        // the race would show up as a shortfall in consumed.
        auto r = co_await (q.pop() || sleep_for(std::chrono::microseconds(50)));
        if (r.index() == 1) {
          ++timeouts;
          continue;
        }
        auto& v = std::get<0>(r);
        if (!v) co_return;
        consumed.add(*v);
      }
    });
  }
  std::atomic<int> producers_left = kProducers;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::int64_t v = p * kPerProducer + i;
        EXPECT_TRUE(q.try_push(v));
        produced.add(v);
        // The pause is longer than the consumers' 50 microsecond timer, so the queue can run dry
        // and pops really get cancelled.
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (--producers_left == 0) q.close();
    });
  }
  run(ctx, kStressThreads);
  for (auto& t : producers) t.join();
  EXPECT_EQ(consumed.count, produced.count);
  EXPECT_EQ(consumed.sum, produced.sum);
}

TEST(AsyncStress, LatestValueReceiversAllReachTheLastPublication) {
  constexpr int kReceivers = 8, kPublications = 20000;
  asio::io_context ctx;
  auto tx = std::make_unique<LatestValue<int>>(0);
  std::atomic<int> finished_at_last = 0;
  for (int r = 0; r < kReceivers; ++r) {
    // Subscribed here, before the publisher thread exists, and moved into the coroutine's lambda,
    // so the receiver does not depend on when the coroutine first runs.
    spawn(ctx, [&, rx = tx->subscribe()]() mutable -> asio::awaitable<void> {
      int last = 0;
      while (co_await rx.changed()) {
        const int v = rx.get();
        // Publications may be skipped but must never go backwards.
        EXPECT_GE(v, last);
        last = v;
      }
      // Holds only if the wait reported the last publication before it reported the end of the
      // sender.
      if (last == kPublications) ++finished_at_last;
    });
  }
  std::thread publisher([&] {
    for (int i = 1; i <= kPublications; ++i) tx->publish(i);
    tx.reset();  // the receivers' waits end
  });
  run(ctx, kStressThreads);
  publisher.join();
  EXPECT_EQ(finished_at_last, kReceivers);
}

TEST(AsyncStress, FanOutReceiversAccountForEveryValue) {
  constexpr int kReceivers = 6, kValues = 20000;
  asio::io_context ctx;
  auto tx = std::make_unique<FanOut<int>>(64);
  std::atomic<int> complete = 0;
  for (int r = 0; r < kReceivers; ++r) {
    spawn(ctx, [&, rx = tx->subscribe()]() mutable -> asio::awaitable<void> {
      std::int64_t received = 0, skipped = 0;
      int last = 0;
      for (;;) {
        auto v = co_await rx.recv();
        if (v) {
          EXPECT_GT(*v, last);
          last = *v;
          ++received;
        } else if (auto* lag = std::get_if<Lagged>(&v.error())) {
          // A lag stands for the values it passed over: receiving 1 to 100, then a lag of 50, then
          // 151 onwards still adds up to kValues.
          skipped += lag->skipped;
        } else {
          break;
        }
      }
      EXPECT_EQ(received + skipped, kValues);
      if (received + skipped == kValues) ++complete;
    });
  }
  std::thread sender([&] {
    // All receivers subscribed before this thread started and stay until the reset below, so each
    // send must count 6 of them.
    for (int i = 1; i <= kValues; ++i) EXPECT_EQ(tx->send(i), static_cast<std::size_t>(kReceivers));
    tx.reset();
  });
  run(ctx, kStressThreads);
  sender.join();
  EXPECT_EQ(complete, kReceivers);
}

TEST(AsyncStress, CloseSignalReachesEveryKindOfWaiter) {
  constexpr int kTasks = 200, kThreads = 4;
  asio::io_context ctx;
  CloseSignal signal;
  std::atomic<int> woken = 0;
  for (int i = 0; i < kTasks; ++i) {
    // Every task waits on its own copy, so closing the original must reach the copies too.
    spawn(ctx, [&, s = signal]() mutable -> asio::awaitable<void> {
      co_await s.wait();
      ++woken;
    });
  }
  std::vector<std::thread> plain;
  for (int i = 0; i < kThreads; ++i)
    plain.emplace_back([&] {
      // Returning false after the time limit is not counted, so a missed wake-up leaves the total
      // below 204.
      if (signal.wait_for(60s)) ++woken;
    });
  std::thread closer([&] { signal.close(); });
  run(ctx, kStressThreads);
  closer.join();
  for (auto& t : plain) t.join();
  EXPECT_EQ(woken, kTasks + kThreads);
}

}  // namespace
