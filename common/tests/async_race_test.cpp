// Waits that keep losing `||` races: a coroutine races a wait on one primitive against another
// async operation, in a loop, on a strand of an io_context run by several threads (or on a
// single thread), while other threads publish. Nothing may be resumed twice or after it is gone,
// a lost race takes nothing, and every receiver still reaches the end. (Without a strand on
// several threads `||` itself is unsound, whatever it waits on; the headers say so.)

#include "brolvane/common/async.hpp"

#include "async_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brolvane::common::async;
using namespace async_test;
using namespace boost::asio::experimental::awaitable_operators;

constexpr int kIoThreads = 4;

// What the racing coroutine runs on.
enum class Where { strand, context };

struct RaceCase {
  const char* name;
  Where where;
  int io_threads;
};

class AsyncRace : public ::testing::TestWithParam<RaceCase> {
 protected:
  // Spawns `make_task` on a fresh strand of `ctx`, or on `ctx` itself.
  template <class F>
  void spawn_racer(asio::io_context& ctx, F&& make_task) {
    if (GetParam().where == Where::strand) spawn(asio::make_strand(ctx), std::forward<F>(make_task));
    else spawn(ctx, std::forward<F>(make_task));
  }
  void run_all(asio::io_context& ctx) { run(ctx, GetParam().io_threads); }
};

// Receivers that race changed() against a short timer and wait on the same receiver again after
// losing: every one ends on the last value, never sees a value go backwards, and gets no error.
TEST_P(AsyncRace, LatestValueChangedAgainstTimer) {
  constexpr int kRacers = 6, kPublications = 4000;
  asio::io_context ctx;
  auto tx = std::make_unique<LatestValue<int>>(0);
  std::atomic<int> at_last = 0, timer_wins = 0;
  for (int r = 0; r < kRacers; ++r) {
    spawn_racer(ctx, [&, rx = tx->subscribe()]() mutable -> asio::awaitable<void> {
      int last = 0;
      for (;;) {
        auto won = co_await (rx.changed() || sleep_for(std::chrono::microseconds(20)));
        if (won.index() == 1) {
          ++timer_wins;
          continue;
        }
        if (!std::get<0>(won)) break;  // sender gone, nothing new
        const int v = rx.get();
        EXPECT_GE(v, last);
        last = v;
      }
      if (last == kPublications) ++at_last;
    });
  }
  std::thread publisher([&] {
    for (int i = 1; i <= kPublications; ++i) {
      tx->publish(i);
      if (i % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    tx.reset();
  });
  run_all(ctx);
  publisher.join();
  EXPECT_EQ(at_last, kRacers);
}

// changed() against a FanOut receive, both fed from other threads: neither side loses what it
// took when the other wins, so the FanOut values add up and the last change is seen.
TEST_P(AsyncRace, LatestValueChangedAgainstFanOutRecv) {
  constexpr int kRacers = 4, kPublications = 3000, kValues = 3000;
  asio::io_context ctx;
  auto tx = std::make_unique<LatestValue<int>>(0);
  auto fan = std::make_unique<FanOut<int>>(kValues);  // large enough that nobody lags
  std::atomic<int> complete = 0;
  for (int r = 0; r < kRacers; ++r) {
    spawn_racer(ctx, [&, rx = tx->subscribe(), frx = fan->subscribe()]() mutable -> asio::awaitable<void> {
      int last_change = 0, last_value = 0, received = 0;
      bool changes_done = false, values_done = false;
      while (!changes_done || !values_done) {
        if (changes_done) {
          auto v = co_await frx.recv();
          if (!v) {
            values_done = true;
            continue;
          }
          EXPECT_EQ(*v, last_value + 1);
          last_value = *v;
          ++received;
          continue;
        }
        if (values_done) {
          if (!co_await rx.changed()) changes_done = true;
          else last_change = rx.get();
          continue;
        }
        auto won = co_await (rx.changed() || frx.recv());
        if (won.index() == 0) {
          if (!std::get<0>(won)) changes_done = true;
          else {
            const int v = rx.get();
            EXPECT_GE(v, last_change);
            last_change = v;
          }
        } else {
          auto& v = std::get<1>(won);
          if (!v) {
            EXPECT_TRUE(std::holds_alternative<Closed>(v.error()));
            values_done = true;
          } else {
            EXPECT_EQ(*v, last_value + 1) << "a value was lost in a lost race";
            last_value = *v;
            ++received;
          }
        }
      }
      EXPECT_EQ(last_change, kPublications);
      EXPECT_EQ(received, kValues);
      if (last_change == kPublications && received == kValues) ++complete;
    });
  }
  std::thread publisher([&] {
    for (int i = 1; i <= kPublications; ++i) tx->publish(i);
    tx.reset();
  });
  std::thread sender([&] {
    // Wait until every racer has subscribed (they did so before spawning) and send.
    for (int i = 1; i <= kValues; ++i) fan->send(i);
    fan.reset();
  });
  run_all(ctx);
  publisher.join();
  sender.join();
  EXPECT_EQ(complete, kRacers);
}

// changed() against a CloseSignal wait: the signal closes half way; the racer then goes on with
// plain waits and still reaches the last value.
TEST_P(AsyncRace, LatestValueChangedAgainstCloseSignal) {
  constexpr int kRacers = 6, kPublications = 3000;
  asio::io_context ctx;
  auto tx = std::make_unique<LatestValue<int>>(0);
  CloseSignal stop;
  std::atomic<int> at_last = 0;
  for (int r = 0; r < kRacers; ++r) {
    spawn_racer(ctx, [&, rx = tx->subscribe(), s = stop]() mutable -> asio::awaitable<void> {
      int last = 0;
      bool stopped = false;
      for (;;) {
        bool more = false;
        if (!stopped) {
          auto won = co_await (rx.changed() || s.wait());
          if (won.index() == 1) {
            stopped = true;
            continue;
          }
          more = std::get<0>(won);
        } else {
          more = co_await rx.changed();
        }
        if (!more) break;
        const int v = rx.get();
        EXPECT_GE(v, last);
        last = v;
      }
      if (last == kPublications) ++at_last;
    });
  }
  std::thread publisher([&] {
    for (int i = 1; i <= kPublications; ++i) {
      tx->publish(i);
      if (i == kPublications / 2) stop.close();
    }
    tx.reset();
  });
  run_all(ctx);
  publisher.join();
  EXPECT_EQ(at_last, kRacers);
}

// Several racers share one cell and wait on it again at once after losing, so a freed wait's
// memory is soon reused by another racer's wait on the same cell: a late cancellation of the old
// wait must not reach the new one.
TEST_P(AsyncRace, LateCancellationDoesNotReachAnotherWait) {
  constexpr int kRacers = 8, kRounds = 3000;
  asio::io_context ctx;
  LatestValue<int> tx(0);
  std::atomic<int> aborted = 0, finished = 0;
  for (int r = 0; r < kRacers; ++r) {
    spawn_racer(ctx, [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        try {
          // The timer usually wins at once; the publisher thread makes changed() win sometimes.
          co_await (rx.changed() || sleep_for(std::chrono::microseconds(i % 3)));
        } catch (const boost::system::system_error&) {
          ++aborted;  // a wait cancelled by a cancellation meant for someone else
        }
      }
      ++finished;
    });
  }
  // Publishes until every racer is through, or until the context has stopped without them
  // (the time limit of run_all), which the expectations below then report.
  std::atomic<bool> ran_out = false;
  std::thread publisher([&] {
    int i = 0;
    // Yields after each value: a thread that takes the cell's lock again at once can keep
    // the context's thread from ever getting it on a busy machine.
    while (finished.load() < kRacers && !ran_out.load()) {
      tx.publish(++i);
      std::this_thread::yield();
    }
  });
  run_all(ctx);
  ran_out = true;
  publisher.join();
  EXPECT_EQ(aborted, 0);
  EXPECT_EQ(finished, kRacers);
}

// Pops racing a timer on the same queue as other racers: every item is taken exactly once.
TEST_P(AsyncRace, QueuePopAgainstCloseSignalAndTimer) {
  constexpr int kRacers = 4, kItems = 6000;
  asio::io_context ctx;
  BoundedQueue<std::int64_t> q(16);
  CloseSignal never;
  std::atomic<std::int64_t> count = 0, sum = 0;
  for (int r = 0; r < kRacers; ++r) {
    spawn_racer(ctx, [&, s = never]() mutable -> asio::awaitable<void> {
      for (int i = 0;; ++i) {
        auto won = co_await (q.pop() || (s.wait() || sleep_for(std::chrono::microseconds(i % 4))));
        if (won.index() == 1) continue;
        auto& v = std::get<0>(won);
        if (!v) co_return;
        ++count;
        sum += *v;
      }
    });
  }
  std::thread producer([&] {
    for (int i = 1; i <= kItems; ++i)
      while (!q.try_push(i)) std::this_thread::yield();
    q.close();
  });
  run_all(ctx);
  producer.join();
  EXPECT_EQ(count, kItems);
  EXPECT_EQ(sum, std::int64_t{kItems} * (kItems + 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Executors, AsyncRace,
                         ::testing::Values(RaceCase{"Strand", Where::strand, kIoThreads},
                                           RaceCase{"SingleThread", Where::context, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One kind of wait, driven by plain callbacks: start it with a cancellation slot, and make it
// complete normally.
struct WaitKind {
  const char* name;
  // Starts a wait bound to `slot` whose handler runs on `ctx` and reports the error code.
  std::function<void(asio::io_context&, asio::cancellation_slot, std::function<void(boost::system::error_code)>)> wait;
  std::function<void()> satisfy;
};

std::vector<WaitKind> wait_kinds() {
  auto cell = std::make_shared<LatestValue<int>>(0);
  auto rx = std::make_shared<LatestValueReceiver<int>>(cell->subscribe());
  auto fan = std::make_shared<FanOut<int>>(4);
  auto frx = std::make_shared<FanOutReceiver<int>>(fan->subscribe());
  auto q = std::make_shared<BoundedQueue<int>>(4);
  auto full = std::make_shared<BoundedQueue<int>>(1);
  full->try_push(0);
  auto signal = std::make_shared<CloseSignal>();
  auto on = [](asio::io_context& ctx, asio::cancellation_slot slot, auto h) {
    return asio::bind_cancellation_slot(slot, asio::bind_executor(ctx, std::move(h)));
  };
  return {
      {"LatestValueChanged",
       [=](asio::io_context& ctx, asio::cancellation_slot slot, std::function<void(boost::system::error_code)> done) {
         rx->changed(on(ctx, slot, [done](boost::system::error_code ec, bool) { done(ec); }));
       },
       [=] { cell->publish(cell->get() + 1); }},
      {"FanOutRecv",
       [=](asio::io_context& ctx, asio::cancellation_slot slot, std::function<void(boost::system::error_code)> done) {
         frx->recv(on(ctx, slot, [done](boost::system::error_code ec, std::expected<int, RecvError>) { done(ec); }));
       },
       [=] { fan->send(1); }},
      {"QueuePop",
       [=](asio::io_context& ctx, asio::cancellation_slot slot, std::function<void(boost::system::error_code)> done) {
         q->pop(on(ctx, slot, [done](boost::system::error_code ec, std::optional<int>) { done(ec); }));
       },
       [=] { q->try_push(1); }},
      {"QueuePush",
       [=](asio::io_context& ctx, asio::cancellation_slot slot, std::function<void(boost::system::error_code)> done) {
         full->push(1, on(ctx, slot, [done](boost::system::error_code ec, bool) { done(ec); }));
       },
       [=] { full->try_pop(); }},
      {"CloseSignalWait",
       [=](asio::io_context& ctx, asio::cancellation_slot slot, std::function<void(boost::system::error_code)> done) {
         signal->wait(on(ctx, slot, [done](boost::system::error_code ec) { done(ec); }));
       },
       [=] { signal->close(); }},
  };
}

class AsyncCancelHook : public ::testing::TestWithParam<std::size_t> {
 protected:
  WaitKind kind() const { return wait_kinds()[GetParam()]; }
};

// By the time the handler runs, the wait has taken its hook out of the handler's slot: the slot
// can be reused at once, and a later cancellation on it reaches nothing.
TEST_P(AsyncCancelHook, HandlerRunsWithItsSlotCleared) {
  const auto k = kind();
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "completed");
    asio::io_context ctx;
    asio::cancellation_signal sig;
    int calls = 0;
    boost::system::error_code got;
    bool hook_left = true;
    k.wait(ctx, sig.slot(), [&](boost::system::error_code ec) {
      ++calls;
      got = ec;
      hook_left = sig.slot().has_handler();
    });
    ctx.poll();
    EXPECT_TRUE(sig.slot().has_handler());
    if (cancelled) sig.emit(asio::cancellation_type::terminal);
    else k.satisfy();
    ctx.restart();
    run(ctx);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got == asio::error::operation_aborted, cancelled);
    EXPECT_FALSE(hook_left);
  }
}

// A cancellation emitted again after the wait was cancelled, before its handler ran, must not
// reach a wait started since on the same primitive (which may well sit at the same address).
TEST_P(AsyncCancelHook, RepeatedCancellationReachesOnlyItsOwnWait) {
  const auto k = kind();
  asio::io_context ctx;
  for (int round = 0; round < 200; ++round) {
    asio::cancellation_signal sig;
    boost::system::error_code first, second;
    int calls = 0;
    k.wait(ctx, sig.slot(), [&](boost::system::error_code ec) {
      first = ec;
      ++calls;
    });
    sig.emit(asio::cancellation_type::terminal);  // the first wait is finished, its handler queued
    asio::cancellation_signal other;
    k.wait(ctx, other.slot(), [&](boost::system::error_code ec) {
      second = ec;
      ++calls;
    });
    sig.emit(asio::cancellation_type::terminal);  // late: must not touch the second wait
    ctx.restart();
    ctx.poll();
    ASSERT_EQ(calls, 1) << "round " << round;
    EXPECT_EQ(first, asio::error::operation_aborted);
    other.emit(asio::cancellation_type::terminal);
    ctx.restart();
    run(ctx);
    ASSERT_EQ(calls, 2);
    EXPECT_EQ(second, asio::error::operation_aborted);
  }
}

INSTANTIATE_TEST_SUITE_P(Primitives, AsyncCancelHook, ::testing::Range<std::size_t>(0, 5),
                         [](const auto& info) { return std::string(wait_kinds()[info.param].name); });

}  // namespace
