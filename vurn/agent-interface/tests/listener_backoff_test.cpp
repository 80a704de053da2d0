#include "listener_backoff.hpp"

#include <gtest/gtest.h>

#include <brolvane/common/log.hpp>

#include <string>
#include <vector>

namespace vurn_agent_ffi {
namespace {

using namespace std::chrono_literals;
using Clock = ListenerBackoff::Clock;

const RetryPolicy kPolicy{2s, 5min, 1min};

// Every line written while it lives.
class Logged {
 public:
  Logged() { brolvane::common::log::set_test_sink(&Logged::sink, this); }
  ~Logged() { brolvane::common::log::set_test_sink(nullptr, nullptr); }
  std::vector<std::string> lines;

 private:
  static void sink(brolvane::common::log::Level, std::string_view target, std::string_view msg, void* ctx) {
    static_cast<Logged*>(ctx)->lines.push_back("[" + std::string(target) + "] " + std::string(msg));
  }
};

// Quick failures in a row: the pauses double from the first up to the longest, and the
// random part adds up to a quarter of each.
TEST(ListenerBackoff, PausesDoubleUpToFiveMinutesWithUpToAQuarterMore) {
  const std::vector<std::chrono::seconds> doubled{2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  struct Row {
    double random;
    double factor;
  };
  for (const Row row : {Row{0.0, 1.0}, Row{0.5, 1.125}, Row{0.999999, 1.25}}) {
    SCOPED_TRACE(row.random);
    ListenerBackoff b("cloud stream relay", kPolicy, [&] { return row.random; });
    EXPECT_EQ(b.next_attempt(), std::nullopt);  // the first attempt starts at once
    auto now = Clock::now();
    for (size_t i = 0; i < doubled.size(); ++i) {
      const auto pause = b.failed("refused", false, now, now + 50ms);
      const auto want = std::chrono::duration_cast<std::chrono::milliseconds>(doubled[i] * row.factor);
      EXPECT_NEAR(static_cast<double>(pause.count()), static_cast<double>(want.count()), 1.0) << "failure " << i + 1;
      EXPECT_EQ(b.next_attempt(), now + 50ms + pause);
      EXPECT_EQ(b.failures(), static_cast<int>(i + 1));
      now += 50ms + pause;
    }
  }
}

// A viewer through the listener, an attempt that ended after the host had been let in, or
// one that stood for a minute before it ended starts the row again; the log says so at the
// first failure of each row only.
TEST(ListenerBackoff, AViewerOrAnAdmittedAttemptStartsTheRowAgainAndEachRowIsLoggedOnce) {
  Logged log;
  ListenerBackoff b("cloud stream relay", kPolicy, [] { return 0.0; });
  auto now = Clock::now();
  for (int i = 0; i < 6; ++i) b.failed("relay-ticket: HTTP 401 Unauthorized", false, now, now + 10ms);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "[serve] cloud stream relay listener failed; trying again after pauses that double from 2 s up to 5 min "
            "error=relay-ticket: HTTP 401 Unauthorized");

  b.succeeded();
  EXPECT_EQ(b.next_attempt(), std::nullopt);
  EXPECT_EQ(b.failed("refused", false, now, now + 10ms), 2s);
  EXPECT_EQ(log.lines.size(), 2u) << "a new row is told again";
  EXPECT_EQ(b.failed("refused", false, now, now + 10ms), 4s);

  // An attempt that stood a minute, or ended after the host had been let in: the
  // shortest pause, no word, and the row starts again.
  struct Row {
    const char* name;
    bool admitted;
    std::chrono::milliseconds stood;
  };
  b.succeeded();
  size_t said = log.lines.size();
  for (const Row row : {Row{"stood a minute", false, 1min}, Row{"let in", true, 10ms}}) {
    SCOPED_TRACE(row.name);
    b.failed("refused", false, now, now + 10ms);
    EXPECT_EQ(log.lines.size(), ++said);
    EXPECT_EQ(b.failed("refused", false, now, now + 10ms), 4s);
    EXPECT_EQ(b.failed("ended", row.admitted, now, now + row.stood), 2s);
    EXPECT_EQ(b.failures(), 0);
    EXPECT_EQ(b.next_attempt(), now + row.stood + 2s);
    EXPECT_EQ(log.lines.size(), said);
  }
  EXPECT_EQ(b.failed("refused", false, now, now + 59s), 2s);
  EXPECT_EQ(log.lines.size(), said + 1);
}

}  // namespace
}  // namespace vurn_agent_ffi
