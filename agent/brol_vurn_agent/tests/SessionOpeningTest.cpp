// A compositor's session opened on a thread of its own: one opening at a time, waited
// for as long as a caller says, and a failure standing for a while.
#include "platform/wayland/SessionOpening.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {
using namespace std::chrono_literals;
using Opening = SessionOpening<std::shared_ptr<int>>;

// An opening that returns what it is handed once it is let go.
struct Gate {
  std::promise<Opening::Opened> result;
  std::shared_future<Opening::Opened> opened = result.get_future().share();
  std::function<Opening::Opened()> open() {
    return [f = opened] { return f.get(); };
  }
};

TEST(SessionOpening, OneOpeningAtATimeWhichCallersMayWaitFor) {
  Opening opening(30s);
  Gate gate;
  std::atomic<int> opens{0}, settled{0};
  auto settle = [&](Opening::Opened& opened) {
    if (opened) ++settled;
  };
  auto counted = [&, open = gate.open()] {
    ++opens;
    return open();
  };
  ASSERT_EQ(opening.start(counted, settle), Opening::Start::started);
  EXPECT_EQ(opening.start(counted, settle), Opening::Start::underWay);
  EXPECT_FALSE(opening.wait(50ms)) << "the opening has not ended";
  gate.result.set_value(std::make_shared<int>(7));
  ASSERT_TRUE(opening.wait(10s));
  // Settled before the waiters were woken.
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(opening.failure(), std::nullopt);
  // Once it ended, the next start opens again.
  Gate again;
  again.result.set_value(std::make_shared<int>(8));
  EXPECT_EQ(opening.start(again.open(), settle), Opening::Start::started);
  EXPECT_TRUE(opening.wait(10s));
  EXPECT_EQ(settled, 2);
}

TEST(SessionOpening, AFailureStandsForItsTimeUnlessForgotten) {
  Opening opening(2s);
  std::atomic<int> opens{0};
  auto failing = [&]() -> Opening::Opened {
    ++opens;
    return std::unexpected(std::string("no session"));
  };
  auto ignore = [](Opening::Opened&) {};
  ASSERT_TRUE(opening.start(failing, ignore).has_value());
  ASSERT_TRUE(opening.wait(10s));
  EXPECT_EQ(opening.failure(), "no session");
  // Asked again at once: the same error, nothing opened.
  auto again = opening.start(failing, ignore);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "no session");
  EXPECT_EQ(opens, 1);
  // Forgotten: opened again at once.
  opening.forget();
  ASSERT_TRUE(opening.start(failing, ignore).has_value());
  ASSERT_TRUE(opening.wait(10s));
  EXPECT_EQ(opens, 2);
  // After its time: opened again; a success lets the error go.
  std::this_thread::sleep_for(2100ms);
  ASSERT_EQ(opening.start([] { return Opening::Opened(std::make_shared<int>(1)); }, ignore), Opening::Start::started);
  ASSERT_TRUE(opening.wait(10s));
  EXPECT_EQ(opening.failure(), std::nullopt);
}

TEST(SessionOpening, TheOpeningEndsAfterItsOwnerAndLetsGoOfWhatSettleLeft) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto handed = std::make_shared<std::promise<std::weak_ptr<int>>>();
  auto left = handed->get_future();
  {
    Opening opening(1s);
    auto open = [gate] {
      gate.wait();
      return Opening::Opened(std::make_shared<int>(2));
    };
    // Keeps nothing of it: what it opened stays with the opening.
    auto settle = [handed](Opening::Opened& opened) { handed->set_value(*opened); };
    ASSERT_EQ(opening.start(open, settle), Opening::Start::started);
  }
  go.set_value();
  ASSERT_EQ(left.wait_for(10s), std::future_status::ready) << "the opening did not end without its owner";
  const std::weak_ptr<int> opened = left.get();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!opened.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(opened.expired()) << "what the opening kept was not let go";
}
}  // namespace
