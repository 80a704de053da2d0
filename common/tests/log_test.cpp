/*
 * Checks that the logger drops what lies below the set level, that Off silences even errors, and
 * that the sink receives the target and the formatted text.
 */
#include "brolvane/common/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace blog = brolvane::common::log;

namespace {
struct Capture {
  std::vector<std::string> lines;
  static void sink(blog::Level, std::string_view target, std::string_view msg, void* ctx) {
    static_cast<Capture*>(ctx)->lines.push_back("[" + std::string(target) + "] " + std::string(msg));
  }
};
}  // namespace

TEST(Log, WritesTaggedLinesAtOrAboveTheLevel) {
  Capture cap;
  blog::set_test_sink(&Capture::sink, &cap);
  blog::set_level(blog::Level::Warn);
  blog::info("quic", "dropped {}", 1);
  blog::warn("quic", "handshake failed: {}", "bad token");
  blog::set_level(blog::Level::Off);
  blog::error("quic", "not written");
  blog::set_level(blog::Level::Info);
  // The sink holds the address of cap, which dies with this test, so it has to be replaced first.
  blog::set_test_sink(nullptr, nullptr);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], "[quic] handshake failed: bad token");
}
