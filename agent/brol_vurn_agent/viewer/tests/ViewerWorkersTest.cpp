// The viewer windows' threads: finishAll() asks every job to stop until all have ended
// (also a job that was between two steps when first asked), and after finishForGood()
// a job runs on the caller's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "viewer/ViewerWorkers.hpp"

namespace {
using namespace std::chrono_literals;

TEST(ViewerWorkers, FinishingAsksUntilEveryJobHasEnded) {
  ViewerWorkers workers;
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  // A job that misses the first request: it ends only when asked a second time.
  workers.start("test.job", [&] {
    while (!stop) std::this_thread::sleep_for(5ms);
  }, [&] {
    if (++asked >= 2) stop = true;
  });
  std::atomic<bool> shortRan{false};
  workers.start("test.short", [&] { shortRan = true; });
  workers.finishAll();
  EXPECT_EQ(workers.running(), 0u);
  EXPECT_GE(asked.load(), 2);
  EXPECT_TRUE(shortRan);
  // What a job holds goes when it ends, on its own thread.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> weak = held;
  std::thread::id ranOn;
  workers.start("test.hold", [held = std::move(held), &ranOn] { ranOn = std::this_thread::get_id(); });
  workers.finishAll();
  EXPECT_TRUE(weak.expired());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(ViewerWorkers, AfterTheEndJobsRunOnTheCallersThread) {
  ViewerWorkers workers;
  workers.finishForGood();
  std::thread::id ranOn;
  bool stopped = false;
  workers.start("test.late", [&] { ranOn = std::this_thread::get_id(); }, [&] { stopped = true; });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(workers.running(), 0u);
}
}  // namespace
