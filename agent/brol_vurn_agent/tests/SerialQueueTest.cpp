#include "runtime/SerialQueue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <vector>

namespace {
using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderOnOneNamedThread) {
  SerialQueue q("brol-vurn.pipeline");
  std::vector<int> order;
  std::string name;
  for (int i = 0; i < 100; ++i) q.post([&, i] { order.push_back(i); });
  q.sync([&] {
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    EXPECT_TRUE(q.isCurrent());
    q.sync([&] { order.push_back(100); });  // on its own thread: runs at once
  });
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(name, "brol-vurn.pipel");
  EXPECT_EQ(SerialQueue::threadNameFor("short"), "short");
  EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueue, DelayedWorkRunsLaterUnlessCancelled) {
  SerialQueue q("test.delayed");
  std::promise<void> ran;
  std::atomic<bool> cancelledRan{false};
  // Due long after the other one, so that it is surely cancelled before it is due however
  // slowly this thread runs.
  auto cancelled = q.postAfter(60s, [&] { cancelledRan = true; });
  q.postAfter(40ms, [&] { ran.set_value(); });
  cancelled.cancel();
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelledRan);
  EXPECT_TRUE(cancelled.cancelled());
}

TEST(SerialQueue, DestroyedFromItsOwnThread) {
  auto q = std::make_shared<SerialQueue>("test.self");
  std::promise<void> done;
  auto* raw = q.get();
  raw->post([q = std::move(q), &done]() mutable {
    q.reset();  // last owner goes away on the queue's own thread
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}
}  // namespace
