// The viewer session binding against our host over QUIC: open through the future, the
// events as values, close while a long poll waits, double close, clamped senders.
#include <gtest/gtest.h>

#include <thread>

#include "brolvane_bootstrap/vurn_session.hpp"
#include "relay_host.hpp"

namespace brolvane_binding_e2e {

using namespace relay_test;
using brolvane_bootstrap::VurnSession;
namespace vev = brolvane_bootstrap::vurn_event;

// Waits up to 10 s for the future. A timeout returns null without recording a failure, while an
// error value records one and also gives null, so each caller must assert on the result. The key
// comes back as session_key in the host's connected and disconnected events.
std::shared_ptr<VurnSession> open_binding(const Host& host, uint64_t key) {
  auto f = VurnSession::open(host.pairing, "binding", 1280, 720, 1.0, 5, std::nullopt, std::nullopt, std::nullopt, key);
  if (f.wait_for(10s) != std::future_status::ready) return nullptr;
  auto r = f.get();
  EXPECT_TRUE(r.has_value());
  return r ? *r : nullptr;
}

TEST(BrolvaneVurnBinding, EventsSendersAndClampedValues) {
  Host host;
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  auto s = open_binding(host, 31);
  ASSERT_TRUE(s);
  EXPECT_TRUE(host.sees(R"({"type":"connected","name":"binding","width":1280,"height":720,"scale":1,"session_key":31,)"));
  std::optional<brolvane_bootstrap::VurnEvent> displays, stream;
  // Other events may come in between and the two may arrive in either order, so each round stores
  // what it finds until both are there.
  for (int i = 0; i < 50 && !(displays && stream); ++i) {
    auto e = s->pollEvent(200);
    if (e && std::holds_alternative<vev::displays>(*e)) displays = e;
    if (e && std::holds_alternative<vev::streamConfig>(*e)) stream = e;
  }
  ASSERT_TRUE(displays && stream);
  EXPECT_TRUE(*displays == brolvane_bootstrap::VurnEvent(vev::displays{{{0, "Main", 1280, 720}}, 0}));
  EXPECT_TRUE(*stream == brolvane_bootstrap::VurnEvent(vev::streamConfig{0, 1280, 720}));
  EXPECT_NE(s->agentCaps(), 0u);

  // Level 7 is out of range and reaches the host as 3.
  s->setQuality(7, true);
  EXPECT_TRUE(host.sees(R"({"type":"setQuality","level":3,"auto":true})"));
  // Both values are clamped: 100000 becomes 65535, the largest 16-bit number, and -5 becomes 0.
  s->sendNetworkStats(100000, -5);
  EXPECT_TRUE(host.sees(R"({"type":"networkStats","fps":65535,"gap":0})"));
  s->sendMicFrame({}, 5);
  const uint8_t mic[] = {1, 2};
  s->sendMicFrame(mic, 6);
  EXPECT_EQ(host.wait_event(R"({"type":"micFrame")"), R"({"type":"micFrame","pts":6,"data":"0102"})") << "the empty one sent nothing";
  s->sendMouseButton(1, true);
  EXPECT_TRUE(host.sees(R"({"type":"input","event":{"kind":"mouseDown","button":1}})"));

  // A frame as a value.
  std::optional<brolvane_bootstrap::VurnFrame> frame;
  // Pushes a new keyframe each round until one comes out, so the test does not depend on the first
  // one arriving. The round number travels in the timestamp as 500 + n.
  for (uint64_t n = 0; n < 200 && !frame; ++n) {
    auto au = access_unit(n, true, 2000);
    vurn_agent_push_video_frame(host.agent, 0, au.data(), au.size(), 500 + n, true);
    frame = s->pollFrame(25);
  }
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyframe);
  EXPECT_EQ(frame->displayID, 0u);
  // The timestamp tells which round was received: 503 means n = 3, and that unit is built again
  // for comparison.
  EXPECT_EQ(frame->data, access_unit(frame->ptsMs - 500, true, 2000));

  // Double close: one goodbye, then every call answers from the closed state.
  s->close();
  s->close();
  EXPECT_TRUE(host.sees(R"({"type":"disconnected","session_key":31)", 3s));
  EXPECT_TRUE(s->isClosed());
  EXPECT_EQ(s->agentCaps(), 0u);
  EXPECT_FALSE(s->pollEvent(1000));
  // Level 1 was not sent before, so a match below could only come from this call on the closed
  // session.
  s->setQuality(1, false);
  s.reset();
  EXPECT_FALSE(host.sees(R"({"type":"setQuality","level":1)", 500ms));
}

// close() while a 5 s frame poll waits returns at once; the handle is closed when the
// poll returns, and later calls never reach the library.
TEST(BrolvaneVurnBinding, CloseDuringALongPoll) {
  Host host;
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  auto s = open_binding(host, 32);
  ASSERT_TRUE(s);
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  std::atomic<bool> returned{false};
  Clock::time_point poll_end;
  // The poller copies the shared_ptr, so the reset below cannot destroy the session under the
  // running poll. The other locals are captured by reference and must outlive the thread, hence
  // the join before the end.
  std::thread poller([&, keep = s] {
    (void)keep->pollFrame(5000);
    poll_end = Clock::now();
    returned = true;
  });
  // Gives the poller time to enter pollFrame before the close.
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  s->close();
  // From here to the join the checks must stay EXPECT: an ASSERT would return with the thread
  // still joinable, which terminates the process.
  EXPECT_LT(Clock::now() - t0, 200ms) << "close() does not wait for the poll";
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(host.sees(R"({"type":"disconnected")", 2s)) << "the handle stays open under the running poll";
  s.reset();  // the poller still holds the object
  poller.join();
  EXPECT_TRUE(host.sees(R"({"type":"disconnected","session_key":32)", 3s)) << "closed when the poll returned";
}

TEST(BrolvaneVurnBinding, OpenFailuresAreErrorValues) {
  auto f = VurnSession::open("garbage", "x", 1, 1, 1.0, 1, std::nullopt, std::nullopt, std::nullopt, 1);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == brolvane_bootstrap::VurnSessionError(brolvane_bootstrap::vurn_session_error::invalidPairing{"invalid pairing"}));
  // get() left the future without a state, so a new open is assigned before it is read again.
  f = VurnSession::open("tessiklink://Link42", "x", 1, 1, 1.0, 1, std::nullopt, std::nullopt, std::nullopt, 1);
  r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == brolvane_bootstrap::VurnSessionError(brolvane_bootstrap::vurn_session_error::connectionFailed{
                               "vurn link requires a signed-in cloud account"}));
}

}  // namespace brolvane_binding_e2e
