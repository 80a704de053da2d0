#include "brolvane/common/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace log = brolvane::common::log;

namespace {
struct Capture {
  std::vector<std::string> lines;
  static void sink(log::Level, std::string_view target, std::string_view msg, void* ctx) {
    static_cast<Capture*>(ctx)->lines.push_back("[" + std::string(target) + "] " + std::string(msg));
  }
};
}  // namespace

TEST(Log, WritesTaggedLinesAtOrAboveTheLevel) {
  Capture cap;
  log::set_test_sink(&Capture::sink, &cap);
  log::set_level(log::Level::Warn);
  log::info("quic", "dropped {}", 1);
  log::warn("quic", "handshake failed: {}", "bad token");
  log::set_level(log::Level::Off);
  log::error("quic", "not written");
  log::set_level(log::Level::Info);
  log::set_test_sink(nullptr, nullptr);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], "[quic] handshake failed: bad token");
}
