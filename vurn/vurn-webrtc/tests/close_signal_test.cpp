// The close signal of a peer connection: failed and closed end the session at once, a
// disconnect only when no other state follows within the 4 s grace.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "vurn_webrtc/close_signal.hpp"
#include "vurn_webrtc/peer.hpp"

namespace vurn_webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using S = PcState;

void feed(const CloseSignal& sig, S st) { sig.on_state(static_cast<int>(st)); }

TEST(CloseSignal, DisconnectedFiresOnlyAfterTheGraceWithNoOtherChange) {
  struct Row {
    const char* name;
    std::vector<S> first;   // fed at once
    std::vector<S> later;   // fed 1 s later (a second disconnect restarts the grace)
    bool at_once;           // fired before the grace could have run
    bool fires;             // fired in the end
    std::chrono::milliseconds not_before;  // earliest firing, from the first feed
  };
  const std::vector<Row> rows = {
      {"disconnected", {S::Disconnected}, {}, false, true, 4000ms},
      {"disconnected then connected", {S::Disconnected, S::Connected}, {}, false, false, 0ms},
      {"disconnected then connecting", {S::Disconnected, S::Connecting}, {}, false, false, 0ms},
      {"connected again after 1 s", {S::Disconnected}, {S::Connected}, false, false, 0ms},
      {"disconnected again after 1 s", {S::Disconnected}, {S::Disconnected}, false, true, 5000ms},
      {"disconnected then failed", {S::Disconnected, S::Failed}, {}, true, true, 0ms},
      {"failed", {S::Failed}, {}, true, true, 0ms},
      {"closed", {S::Closed}, {}, true, true, 0ms},
      {"connected", {S::New, S::Connecting, S::Connected}, {}, false, false, 0ms},
  };
  std::vector<CloseSignal> sigs(rows.size());
  std::vector<std::optional<Clock::time_point>> fired(rows.size());
  const auto t0 = Clock::now();
  for (size_t i = 0; i < rows.size(); ++i)
    for (S st : rows[i].first) feed(sigs[i], st);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(sigs[i].is_closed(), rows[i].at_once) << rows[i].name;
  // Watch every signal; the later states go in after 1 s.
  bool later_fed = false;
  const auto deadline = t0 + 30s;
  auto all_done = [&] {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].fires && !fired[i]) return false;
    return true;
  };
  while (Clock::now() < deadline && !(later_fed && all_done())) {
    if (!later_fed && Clock::now() >= t0 + 1s) {
      for (size_t i = 0; i < rows.size(); ++i)
        for (S st : rows[i].later) feed(sigs[i], st);
      later_fed = true;
    }
    for (size_t i = 0; i < rows.size(); ++i)
      if (!fired[i] && sigs[i].is_closed()) fired[i] = Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  // Every grace timer was set before the last one of the firing rows, which has run: the
  // rows that must not fire have had their chance. A moment more for the same round.
  std::this_thread::sleep_for(300ms);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(sigs[i].is_closed(), rows[i].fires);
    if (rows[i].fires && fired[i] && !rows[i].at_once) { EXPECT_GE(*fired[i] - t0, rows[i].not_before); }
  }
}

}  // namespace
}  // namespace vurn_webrtc
