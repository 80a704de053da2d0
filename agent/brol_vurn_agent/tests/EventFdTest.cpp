// An eventfd as a wake-up: told from any thread, readable until drained.
#include "runtime/EventFd.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {
bool readable(const EventFd& e, int ms = 0) {
  pollfd p{e.fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(EventFd, ReadableFromATellingUntilDrained) {
  EventFd e;
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(readable(e));
  EXPECT_FALSE(e.drain()) << "nothing was told";
  // Tellings before a drain are taken together.
  e.tell();
  e.tell();
  EXPECT_TRUE(readable(e));
  EXPECT_TRUE(e.drain());
  EXPECT_FALSE(readable(e));
  EXPECT_FALSE(e.drain());
  // Told from another thread, it wakes a poll.
  std::thread teller([&] { e.tell(); });
  EXPECT_TRUE(readable(e, 10'000));
  teller.join();
  EXPECT_TRUE(e.drain());
}
}  // namespace
