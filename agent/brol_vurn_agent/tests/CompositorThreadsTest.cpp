// The threads that wait on a compositor, at the end of the program: each is asked to stop
// and joined; one that still waits on its compositor is reported rather than waited for,
// and what every job held is let go as it ends.
#include "platform/wayland/CompositorThreads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "platform/wayland/SessionOpening.hpp"
#include "platform/wayland/WatchedAnswer.hpp"

namespace {
using namespace std::chrono_literals;

TEST(CompositorThreads, TheEndStopsAWatchAndReportsAnOpeningThatStillWaits) {
  // A watch between two looks, which its stop ends.
  auto watch = std::make_shared<WatchedAnswer<int>>();
  std::atomic<bool> watchEnded{false};
  compositor_threads::start(
      [watch, &watchEnded] {
        while (watch->sleep(1h)) {
        }
        watchEnded = true;
      },
      [watch] { watch->stop(); });

  // An opening whose compositor answers only when the test says, its owner gone already.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  auto kept = std::make_shared<int>(1);
  const std::weak_ptr<int> keptByOpening = kept;
  {
    SessionOpening<std::shared_ptr<int>> opening(1s);
    auto open = [answered, kept = std::move(kept)] {
      answered.wait();
      return SessionOpening<std::shared_ptr<int>>::Opened(kept);
    };
    ASSERT_TRUE(opening.start(open, [](auto&) {}));
  }

  EXPECT_FALSE(compositor_threads::joinAll(100ms)) << "the opening that waits was not reported";
  EXPECT_FALSE(keptByOpening.expired());
  answer.set_value();
  EXPECT_TRUE(compositor_threads::joinAll(10s));
  EXPECT_TRUE(watchEnded) << "the watch was not stopped";
  EXPECT_TRUE(keptByOpening.expired()) << "what the opening held outlived its thread";
}

}  // namespace
