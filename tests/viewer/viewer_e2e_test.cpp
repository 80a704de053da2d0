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
#include "quic_relay.hpp"
#include "vurn_agent.h"
#include "vurn_proto/pairing.hpp"
#include "vurn_viewer.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("viewer-e2e-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string take(char* s) {
  std::string out = s ? s : "";
  vurn_agent_free_string(s);
  return out;
}

// The test relay on two threads of its own.
class Relay {
 public:
  Relay() : guard_(asio::make_work_guard(io_)) {
    relay_ = quic_relay::QuicRelay::start(io_.get_executor(), dir_.path());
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

 private:
  TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<quic_relay::QuicRelay> relay_;
};

// One host agent started through its C interface.
class Host {
 public:
  explicit Host(const Relay* relay = nullptr) {
    std::string relay_addr = relay ? relay->addr() : "";
    std::string relay_fp = relay ? relay->fingerprint() : "";
    auto r = vurn_agent_start("127.0.0.1:0", dir_.str().c_str(), "127.0.0.1", relay ? relay_addr.c_str() : nullptr,
                              relay ? relay_fp.c_str() : nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0,
                              nullptr, false);
    EXPECT_EQ(r.status, 0) << (r.error ? r.error : "");
    agent = r.handle;
    pairing = r.pairing ? r.pairing : "";
    relay_pairing = r.relay_pairing ? r.relay_pairing : "";
    for (char* s : {r.pairing, r.relay_pairing, r.cloudflare_pairing, r.websocket_pairing, r.connection_key, r.error})
      vurn_agent_free_string(s);
  }
  ~Host() {
    if (agent) vurn_agent_stop(agent);
  }

  // Host events until one starts with `prefix`, within `limit`; the others are kept.
  std::optional<std::string> wait_event(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto it = seen.begin(); it != seen.end(); ++it) {
        if (it->starts_with(prefix)) {
          std::string e = *it;
          seen.erase(it);
          return e;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      std::string e = take(vurn_agent_poll_event(agent, static_cast<uint32_t>(left.count())));
      if (!e.empty()) seen.push_back(std::move(e));
    }
  }

  VurnAgent* agent = nullptr;
  std::string pairing;
  std::string relay_pairing;
  std::vector<std::string> seen;

 private:
  TempDir dir_;
};

std::vector<uint8_t> h264_access_unit(uint64_t n, bool key) {
  std::vector<uint8_t> au{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  for (size_t i = 0; i < 3000; ++i) au.push_back(static_cast<uint8_t>((n * 31 + i) & 0x7F) | 1);
  return au;
}

constexpr const char* kDisplays = R"({"displays":[{"id":1,"name":"Main","width":1280,"height":720}],"active":1})";

// Viewer events (raw texts) until every one of `wanted` has been seen.
bool viewer_sees(VurnViewerSession* h, std::vector<std::string> wanted, std::vector<std::string>& all) {
  const auto deadline = Clock::now() + 10s;
  while (!wanted.empty() && Clock::now() < deadline) {
    std::string e = take(vurn_viewer_poll_event(h, 250));
    if (e.empty()) continue;
    all.push_back(e);
    std::erase(wanted, e);
  }
  for (const auto& w : wanted) ADD_FAILURE() << "viewer never saw " << w;
  return wanted.empty();
}

// The whole road of one viewer session through the C interface.
void run_session(Host& host, const std::string& pairing) {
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
  EXPECT_TRUE(viewer_sees(h,
                          {R"({"active":1,"displays":[{"height":720,"id":1,"name":"Main","width":1280}],"type":"displays"})",
                           R"({"type":"videoConfig","width":1280,"height":720})"},
                          events));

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
    if (got) EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(vurn_viewer_is_closed(h));

  // Closing tells the host at once.
  vurn_viewer_close(guard.release());
  EXPECT_TRUE(host.wait_event(R"({"type":"disconnected")", 1000ms)) << "the host did not see the viewer leave";
}

TEST(ViewerEndToEnd, DirectPairing) {
  Host host;
  ASSERT_NE(host.agent, nullptr);
  run_session(host, host.pairing);
}

TEST(ViewerEndToEnd, RelayPairingThroughTheTestRelay) {
  Relay relay;
  Host host(&relay);
  ASSERT_NE(host.agent, nullptr);
  ASSERT_FALSE(host.relay_pairing.empty());
  run_session(host, host.relay_pairing);
}

TEST(ViewerEndToEnd, WrongTokenAndWrongCertificateAreRefused) {
  Host host;
  ASSERT_NE(host.agent, nullptr);
  auto p = *vurn_proto::Pairing::parse(host.pairing);
  p.token = "not-the-token";
  auto r = vurn_viewer_open(p.to_string().c_str(), nullptr, 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_EQ(r.error_code, 3);
  std::string text = take(r.error_message);
  EXPECT_TRUE(text.starts_with("rejected (") && text.ends_with("): invalid token")) << text;

  Host other;
  p = *vurn_proto::Pairing::parse(host.pairing);
  p.fingerprint = vurn_proto::Pairing::parse(other.pairing)->fingerprint;
  r = vurn_viewer_open(p.to_string().c_str(), nullptr, 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_EQ(r.error_code, 3);
  text = take(r.error_message);
  EXPECT_TRUE(text.starts_with("net: ")) << text;
}

TEST(ViewerEndToEnd, HandleReleaseEndsTheHostSessionAtOnce) {
  Host host;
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

TEST(ViewerEndToEnd, KickedViewerSeesKickAndThenTheEnd) {
  Host host;
  ASSERT_NE(host.agent, nullptr);
  auto r = vurn_viewer_open(host.pairing.c_str(), "kicked", 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  ASSERT_NE(r.handle, nullptr) << (r.error_message ? r.error_message : "");
  ASSERT_TRUE(host.wait_event(R"({"type":"connected")"));
  std::vector<std::string> events;
  vurn_agent_push_displays(host.agent, kDisplays);
  // The session is serving once its display list arrived; then the kick is acted on.
  ASSERT_TRUE(viewer_sees(
      r.handle, {R"({"active":1,"displays":[{"height":720,"id":1,"name":"Main","width":1280}],"type":"displays"})"},
      events));
  vurn_agent_kick_session(host.agent, 0);
  EXPECT_TRUE(viewer_sees(r.handle, {R"({"reason":"disconnected by host","type":"kicked"})", R"({"type":"closed"})"}, events));
  EXPECT_TRUE(vurn_viewer_is_closed(r.handle));
  vurn_viewer_close(r.handle);
}

}  // namespace
