// What a watch on a thread of its own answers: the first read waits for its first answer,
// at most the first wait; later reads take what it saw last; stop() ends its sleep.
#include "platform/wayland/WatchedAnswer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {
using namespace std::chrono_literals;

TEST(WatchedAnswer, TheFirstReadWaitsForTheFirstAnswer) {
  WatchedAnswer<std::string> answer(30s);
  std::promise<void> go;
  std::thread watch([&, gate = go.get_future()] {
    gate.wait();
    answer.publish("mutter");
  });
  auto read = std::async(std::launch::async, [&] { return answer.read(); });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout) << "read before the first answer";
  go.set_value();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), "mutter");
  watch.join();
  // Later answers and changes are read as they are.
  answer.change([](std::string& s) { s += ", portal"; });
  EXPECT_EQ(answer.read(), "mutter, portal");
  answer.publish("none");
  EXPECT_EQ(answer.read(), "none");
}

TEST(WatchedAnswer, WithoutAnAnswerTheFirstWaitEndsInAnEmptyOne) {
  WatchedAnswer<std::string> answer(200ms);
  auto read = std::async(std::launch::async, [&] { return answer.read(); });
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read waits past its first wait";
  EXPECT_EQ(read.get(), "");
}

TEST(WatchedAnswer, StopEndsTheWatchsSleepForGood) {
  WatchedAnswer<int> answer;
  EXPECT_TRUE(answer.sleep(1ms)) << "a sleep with no stop runs its time";
  auto sleeping = std::async(std::launch::async, [&] { return answer.sleep(60s); });
  EXPECT_EQ(sleeping.wait_for(100ms), std::future_status::timeout);
  answer.stop();
  ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeping.get());
  EXPECT_FALSE(answer.sleep(60s));
}
}  // namespace
