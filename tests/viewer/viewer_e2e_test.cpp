// A viewer against the host runtime on loopback: directly and through the test QUIC
// relay, with the C interface and with the application's handle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "VurnViewer.hpp"
#include "listener_backoff.hpp"
#include "relay_host.hpp"
#include "quic_relay.hpp"
#include "vurn_agent.h"
#include "vurn_proto/pairing.hpp"
#include "vurn_viewer.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The test relay on two threads of its own.
class Relay {
 public:
  Relay() : guard_(asio::make_work_guard(io_)) {
    relay_ = quic_relay::QuicRelay::start(io_.get_executor(), dir_.str());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Relay() {
    if (relay_) relay_->stop();
    guard_.reset();
    std::this_thread::sleep_for(20ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(relay_->port()); }
  std::string fingerprint() const { return relay_->fingerprint(); }
  bool has_room(const std::string& room) const { return relay_->has_room(room); }

 private:
  relay_test::TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<quic_relay::QuicRelay> relay_;
};

// One host agent started through its C interface, with the test relay when given.
relay_test::HostOptions host_options(const Relay* relay) {
  relay_test::HostOptions o;
  if (relay) {
    o.relay_addr = relay->addr();
    o.relay_fingerprint = relay->fingerprint();
  }
  return o;
}

std::vector<uint8_t> h264_access_unit(uint64_t n, bool key) {
  std::vector<uint8_t> au{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  for (size_t i = 0; i < 3000; ++i) au.push_back(static_cast<uint8_t>((n * 31 + i) & 0x7F) | 1);
  return au;
}

constexpr const char* kDisplays = R"({"displays":[{"id":1,"name":"Main","width":1280,"height":720}],"active":1})";

// The whole road of one viewer session through the C interface.
void run_session(relay_test::Host& host, const std::string& pairing) {
  vurn_agent_push_displays(host.agent, kDisplays);
  vurn_agent_push_video_config(host.agent, 0, 1280, 720);  // a new viewer watches display 0

  VurnViewerOpenResult r{};
  const auto deadline = Clock::now() + 15s;
  do {  // a relayed host may still be registering its room
    vurn_agent_free_string(r.error_message);
    r = vurn_viewer_open(pairing.c_str(), "viewer-e2e", 1280, 720, 5, nullptr, nullptr, nullptr, 2.0f);
    if (!r.handle) std::this_thread::sleep_for(200ms);
  } while (!r.handle && Clock::now() < deadline);
  ASSERT_NE(r.handle, nullptr) << (r.error_message ? r.error_message : "");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.error_message, nullptr);
  VurnViewerSession* h = r.handle;
  // Closed on every way out; the test's own close below empties it first.
  std::unique_ptr<VurnViewerSession, void (*)(VurnViewerSession*)> guard(h, vurn_viewer_close);

  auto connected = host.wait_event(R"({"type":"connected","name":"viewer-e2e","width":1280,"height":720,"scale":2,)");
  ASSERT_TRUE(connected);

  std::vector<std::string> events;
  EXPECT_TRUE(relay_test::viewer_sees(h,
                          {R"({"active":1,"displays":[{"height":720,"id":1,"name":"Main","width":1280}],"type":"displays"})",
                           R"({"type":"videoConfig","width":1280,"height":720})"},
                          &events));

  // Frames pushed by the host arrive with their bytes, time stamps and key flags.
  std::vector<std::vector<uint8_t>> pushed;
  uint8_t* data = nullptr;
  size_t len = 0;
  uint64_t pts = 0;
  uint8_t key = 0;
  for (uint64_t n = 0; n < 400 && data == nullptr; ++n) {
    pushed.push_back(h264_access_unit(n, n % 2 == 0));
    EXPECT_EQ(vurn_agent_push_video_frame(host.agent, 0, pushed.back().data(), pushed.back().size(), 1000 + n, n % 2 == 0), 0);
    data = vurn_viewer_poll_frame(h, 25, &len, &pts, &key);
  }
  ASSERT_NE(data, nullptr);
  ASSERT_GE(pts, 1000u);
  ASSERT_LT(pts - 1000, pushed.size());
  EXPECT_EQ(std::vector<uint8_t>(data, data + len), pushed[pts - 1000]);
  EXPECT_EQ(key, (pts - 1000) % 2 == 0 ? 1 : 0);
  vurn_viewer_free_bytes(data, len);

  // Input and quality reach the host as its own event texts.
  vurn_viewer_send_mouse_move(h, 0.5, 0.25);
  vurn_viewer_send_mouse_button(h, 7, true);
  vurn_viewer_send_mouse_button(h, 1, false);
  vurn_viewer_send_key(h, 36, 3, true);
  vurn_viewer_send_key(h, 36, 0, false);
  vurn_viewer_send_scroll(h, 1.5, -2.0);
  vurn_viewer_set_quality(h, 2, true);
  vurn_viewer_request_keyframe(h);
  for (const char* want : {
           R"({"type":"input","event":{"kind":"mouseMove","x":0.5,"y":0.25}})",
           R"({"type":"input","event":{"kind":"mouseDown","button":0}})",
           R"({"type":"input","event":{"kind":"mouseUp","button":1}})",
           R"({"type":"input","event":{"kind":"keyDown","keycode":36,"modifiers":3}})",
           R"({"type":"input","event":{"kind":"keyUp","keycode":36,"modifiers":0}})",
           R"({"type":"input","event":{"kind":"scroll","dx":1.5,"dy":-2}})",
           R"({"type":"setQuality","level":2,"auto":true})",
       }) {
    auto got = host.wait_event(want);
    EXPECT_TRUE(got) << want;
    if (got) { EXPECT_EQ(*got, want); }
  }
  EXPECT_FALSE(vurn_viewer_is_closed(h));

  // Closing tells the host at once.
  vurn_viewer_close(guard.release());
  EXPECT_TRUE(host.wait_event(R"({"type":"disconnected")", 1000ms)) << "the host did not see the viewer leave";
}

TEST(ViewerEndToEnd, DirectPairing) {
  relay_test::Host host;
  ASSERT_NE(host.agent, nullptr);
  run_session(host, host.pairing);
}

TEST(ViewerEndToEnd, RelayPairingThroughTheTestRelay) {
  Relay relay;
  relay_test::Host host(host_options(&relay));
  ASSERT_NE(host.agent, nullptr);
  ASSERT_FALSE(host.relay_pairing.empty());
  run_session(host, host.relay_pairing);
}

// Viewers that fail their handshake through the relay (a wrong token, then the lock-out
// that follows), one after the other, are no failures of the host's relay listener: the
// relay took the host each time, so the host registers its room again after the shortest
// pause, never a longer one. (Were each counted, the fifth pause would be 1.6 s.)
TEST(ViewerEndToEnd, ViewersFailingTheirHandshakeThroughTheRelayDoNotHoldTheHostOff) {
  const vurn_agent_ffi::RetryPolicy shortPauses{100ms, 20s, 60s};
  const auto before = vurn_agent_ffi::listener_retry_policy();
  vurn_agent_ffi::set_listener_retry_policy(shortPauses);
  struct Restore {
    vurn_agent_ffi::RetryPolicy policy;
    ~Restore() { vurn_agent_ffi::set_listener_retry_policy(policy); }
  } restore{before};
  // The shortest pause with its random part, and what a loaded machine may add to it.
  const auto shortest = shortPauses.first * 5 / 4 + 1000ms;

  Relay relay;
  relay_test::Host host(host_options(&relay));
  ASSERT_NE(host.agent, nullptr);
  auto wrong = *vurn_proto::Pairing::parse(host.relay_pairing);
  ASSERT_TRUE(wrong.room);
  const std::string room = *wrong.room;
  wrong.token = "not-the-token";
  ASSERT_TRUE(relay_test::eventually([&] { return relay.has_room(room); })) << "the host did not register";
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    auto r = vurn_viewer_open(wrong.to_string().c_str(), nullptr, 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
    const auto failed = Clock::now();
    const std::string message = relay_test::take_text(r.error_message);
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(r.error_code, 3) << message;
    ASSERT_TRUE(relay_test::eventually([&] { return relay.has_room(room); }, 10s)) << "the host left the relay";
    EXPECT_LE(Clock::now() - failed, shortest)
        << "registered again after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failed).count()
        << " ms";
  }
}

TEST(ViewerEndToEnd, WrongTokenAndWrongCertificateAreRefused) {
  relay_test::Host host;
  ASSERT_NE(host.agent, nullptr);
  auto p = *vurn_proto::Pairing::parse(host.pairing);
  p.token = "not-the-token";
  auto r = vurn_viewer_open(p.to_string().c_str(), nullptr, 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_EQ(r.error_code, 3);
  std::string text = relay_test::take_text(r.error_message);
  EXPECT_TRUE(text.starts_with("rejected (") && text.ends_with("): invalid token")) << text;

  relay_test::Host other;
  p = *vurn_proto::Pairing::parse(host.pairing);
  p.fingerprint = vurn_proto::Pairing::parse(other.pairing)->fingerprint;
  r = vurn_viewer_open(p.to_string().c_str(), nullptr, 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_EQ(r.error_code, 3);
  text = relay_test::take_text(r.error_message);
  EXPECT_TRUE(text.starts_with("net: ")) << text;
}

TEST(ViewerEndToEnd, HandleReleaseEndsTheHostSessionAtOnce) {
  relay_test::Host host;
  ASSERT_NE(host.agent, nullptr);
  vurn_agent_push_displays(host.agent, kDisplays);
  {
    auto viewer = VurnViewer::open(host.pairing, "handle", 640, 480, 1.0, 10);
    ASSERT_TRUE(viewer) << viewer.error().message;
    ASSERT_TRUE(host.wait_event(R"({"type":"connected","name":"handle",)"));
    std::optional<VurnViewer::Event> displays;
    for (int i = 0; i < 40 && !displays; ++i) {
      auto e = (*viewer)->pollEvent(250);
      if (e && std::holds_alternative<VurnViewer::Displays>(*e)) displays = e;
    }
    ASSERT_TRUE(displays);
    const auto& d = std::get<VurnViewer::Displays>(*displays);
    EXPECT_EQ(d.active, 1u);
    ASSERT_EQ(d.list.size(), 1u);
    EXPECT_EQ(d.list[0]["name"], "Main");
    (*viewer)->setQuality(7, false);
    EXPECT_TRUE(host.wait_event(R"({"type":"setQuality","level":3,"auto":false})"));
    (*viewer)->requestStop();
    EXPECT_TRUE((*viewer)->isStopRequested());
    EXPECT_FALSE((*viewer)->pollFrame(0));
    EXPECT_FALSE((*viewer)->isClosed());
  }  // the last reference goes: the session is closed
  EXPECT_TRUE(host.wait_event(R"({"type":"disconnected")", 1000ms)) << "the host did not see the viewer leave";
}

TEST(ViewerEndToEnd, HandleFramesAreTheDeliveredBytesHeldInPlace) {
  relay_test::Host host;
  ASSERT_NE(host.agent, nullptr);
  vurn_agent_push_displays(host.agent, kDisplays);
  vurn_agent_push_video_config(host.agent, 0, 1280, 720);
  auto viewer = VurnViewer::open(host.pairing, "frames", 1280, 720, 1.0, 10);
  ASSERT_TRUE(viewer) << viewer.error().message;
  ASSERT_TRUE(host.wait_event(R"({"type":"connected","name":"frames",)"));

  // Frames held at the same time keep their bytes while later ones arrive.
  std::vector<std::vector<uint8_t>> pushed;
  std::vector<VurnViewer::Frame> held;
  for (uint64_t n = 0; n < 600 && held.size() < 4; ++n) {
    pushed.push_back(h264_access_unit(n, n % 3 == 0));
    ASSERT_EQ(vurn_agent_push_video_frame(host.agent, 0, pushed.back().data(), pushed.back().size(), 1000 + n,
                                          n % 3 == 0),
              0);
    if (auto f = (*viewer)->pollFrame(25)) held.push_back(std::move(*f));
  }
  ASSERT_EQ(held.size(), 4u);
  for (const auto& f : held) {
    ASSERT_GE(f.ptsMs, 1000u);
    ASSERT_LT(f.ptsMs - 1000, pushed.size());
    EXPECT_EQ(std::vector<uint8_t>(f.data.begin(), f.data.end()), pushed[f.ptsMs - 1000]) << f.ptsMs;
    EXPECT_EQ(f.keyframe, (f.ptsMs - 1000) % 3 == 0);
    EXPECT_EQ(f.data.span().size(), f.data.size());
  }
  // Moving a frame moves its buffer, not its bytes; the one moved from is empty.
  const uint8_t* storage = held[0].data.data();
  VurnViewer::Frame moved = std::move(held[0]);
  EXPECT_EQ(moved.data.data(), storage);
  EXPECT_TRUE(held[0].data.empty());
  held[1] = std::move(moved);  // gives back the buffer held[1] had
  EXPECT_EQ(held[1].data.data(), storage);
  EXPECT_EQ(std::vector<uint8_t>(held[1].data.begin(), held[1].data.end()), pushed[held[1].ptsMs - 1000]);
}

TEST(ViewerEndToEnd, KickedViewerSeesKickAndThenTheEnd) {
  relay_test::Host host;
  ASSERT_NE(host.agent, nullptr);
  auto r = vurn_viewer_open(host.pairing.c_str(), "kicked", 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  ASSERT_NE(r.handle, nullptr) << (r.error_message ? r.error_message : "");
  ASSERT_TRUE(host.wait_event(R"({"type":"connected")"));
  std::vector<std::string> events;
  vurn_agent_push_displays(host.agent, kDisplays);
  // The session is serving once its display list arrived; then the kick is acted on.
  ASSERT_TRUE(relay_test::viewer_sees(
      r.handle, {R"({"active":1,"displays":[{"height":720,"id":1,"name":"Main","width":1280}],"type":"displays"})"},
      &events));
  vurn_agent_kick_session(host.agent, 0);
  EXPECT_TRUE(relay_test::viewer_sees(r.handle, {R"({"reason":"disconnected by host","type":"kicked"})", R"({"type":"closed"})"}, &events));
  EXPECT_TRUE(vurn_viewer_is_closed(r.handle));
  vurn_viewer_close(r.handle);
}

}  // namespace
