/*
 * Tests FanOut, which gives each value sent to every receiver subscribed at that time, with each
 * receiver reading at its own pace. The sender keeps only as many values as its capacity; a
 * receiver that falls further behind gets one Lagged with the number it missed and then goes on
 * with the oldest value held. Closing or destroying the sender ends the stream, but what is still
 * held can be read before Closed appears. Most tests compare the strings that drain() makes of
 * this sequence.
 */
#include "brolvane/common/async/fan_out.hpp"

#include "async_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace brolvane::common::async;
using namespace async_test;
using namespace boost::asio::experimental::awaitable_operators;

// What a receiver reads, one entry per try_recv, until it finds nothing or the end:
// a value as itself, a lag as "lagged N", the end as "closed".
std::vector<std::string> drain(FanOutReceiver<int>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r) {
      out.push_back(std::to_string(*r));
    } else if (auto* lag = std::get_if<Lagged>(&r.error())) {
      out.push_back("lagged " + std::to_string(lag->skipped));
    } else {
      // Only Closed leaves an entry; a receiver that merely has nothing to read ends the loop
      // without one.
      if (std::holds_alternative<Closed>(r.error())) out.push_back("closed");
      return out;
    }
  }
}

// The values sent are 1 to `sent`, so `read` follows from the numbers: with capacity 4 and 10
// sent, 7 to 10 are held and 6 were skipped.
struct LagCase {
  const char* name;
  std::size_t capacity;
  int sent;
  std::vector<std::string> read;
};

class FanOutLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(FanOutLag, ReportsSkippedValuesOnceThenGoesOnWithTheOldestHeld) {
  const auto& c = GetParam();
  FanOut<int> tx(c.capacity);
  auto rx = tx.subscribe();
  // The receiver reads nothing meanwhile, yet each send still counts it: a slow receiver neither
  // blocks the sender nor makes it fail.
  for (int i = 1; i <= c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
  EXPECT_EQ(drain(rx), c.read);
}

INSTANTIATE_TEST_SUITE_P(Cases, FanOutLag,
                         ::testing::Values(LagCase{"FullButNotOver", 4, 4, {"1", "2", "3", "4"}},
                                           LagCase{"SixOver", 4, 10, {"lagged 6", "7", "8", "9", "10"}},
                                           LagCase{"CapacityOne", 1, 3, {"lagged 2", "3"}},
                                           LagCase{"OneOverSixtyFour", 64, 65,
                                                   [] {
                                                     // 65 values for 64 places: only the 1 is pushed out,
                                                     // and 2 to 65 remain.
                                                     std::vector<std::string> v{"lagged 1"};
                                                     for (int i = 2; i <= 65; ++i) v.push_back(std::to_string(i));
                                                     return v;
                                                   }()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FanOut, SendCountsLiveReceiversAndDropsValuesNobodyGets) {
  FanOut<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);
  auto a = tx.subscribe();
  EXPECT_EQ(drain(a), std::vector<std::string>{});  // sent before subscribing
  {
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  // b went out of scope above, and its destruction alone takes it out of the count.
  EXPECT_EQ(tx.send(3), 1u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"2", "3"}));
}

TEST(FanOut, ReceiversAreIndependent) {
  FanOut<int> tx(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  tx.send(1);
  EXPECT_EQ(drain(fast), std::vector<std::string>{"1"});
  // Cloned before slow has read anything, so it starts at the same place. Of the three values two
  // are held, and both therefore miss the 1.
  auto twin = slow.clone();
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(drain(fast), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"lagged 1", "2", "3"}));
  EXPECT_EQ(drain(twin), (std::vector<std::string>{"lagged 1", "2", "3"}));
}

TEST(FanOut, EveryWaitingReceiverGetsTheValue) {
  asio::io_context ctx;
  FanOut<std::string> tx(4);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // The capture subscribes while the coroutine is being spawned, before the context runs, so all
    // three receivers count for the send below.
    spawn(ctx, [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
      auto r = co_await rx.recv();
      got.push_back(r ? *r : "error");
    });
  }
  ctx.poll();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(tx.send("frame"), 3u);
  run(ctx);
  EXPECT_EQ(got, (std::vector<std::string>(3, "frame")));
}

TEST(FanOut, ReceiversDrainThenSeeClosedOnceTheSenderIsGone) {
  asio::io_context ctx;
  // Held in an optional so that reset() can destroy the sender in the middle of the test while its
  // receivers live on.
  auto tx = std::make_optional<FanOut<int>>(4);
  auto queued = tx->subscribe();
  auto waiting = tx->subscribe();
  std::vector<std::string> events;
  spawn(ctx, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await waiting.recv();
      if (!r) {
        events.push_back(std::holds_alternative<Closed>(r.error()) ? "closed" : "lagged");
        co_return;
      }
      events.push_back(std::to_string(*r));
    }
  });
  tx->send(1);
  ctx.poll();  // `waiting` has read 1 and waits again
  tx->send(2);
  // The 2 is still unread by both receivers at this point; neither may see Closed before it.
  tx.reset();
  ctx.restart();
  run(ctx);
  EXPECT_EQ(events, (std::vector<std::string>{"1", "2", "closed"}));
  EXPECT_EQ(drain(queued), (std::vector<std::string>{"1", "2", "closed"}));
}

TEST(FanOut, CloseEndsAWaitingReceiver) {
  asio::io_context ctx;
  FanOut<int> tx(4);
  auto rx = tx.subscribe();
  bool closed = false;
  spawn(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await rx.recv();
    closed = !r && std::holds_alternative<Closed>(r.error());
  });
  ctx.poll();
  tx.close();
  // Nobody is counted after close(), although rx still exists.
  EXPECT_EQ(tx.send(1), 0u);
  ctx.restart();
  run(ctx);
  EXPECT_TRUE(closed);
}

TEST(FanOut, CancelledReceiveTakesNothing) {
  asio::io_context ctx;
  FanOut<int> tx(4);
  auto rx = tx.subscribe();
  spawn(ctx, [&]() -> asio::awaitable<void> {
    auto first = co_await (rx.recv() || sleep_for(5ms));
    EXPECT_EQ(first.index(), 1u);
    // Sent after the first receive lost to the timer. If that receive were still registered it
    // could swallow the 42, and the second one would wait in vain.
    tx.send(42);
    auto second = co_await (rx.recv() || sleep_for(10s));
    EXPECT_EQ(second.index(), 0u);
    if (second.index() == 0) {
      auto& r = std::get<0>(second);
      EXPECT_TRUE(r && *r == 42);
    }
  });
  run(ctx);
  // The 42 was delivered once and is not read again. There is no "closed" entry either, since tx
  // is still alive.
  EXPECT_EQ(drain(rx), std::vector<std::string>{});
}

}  // namespace
