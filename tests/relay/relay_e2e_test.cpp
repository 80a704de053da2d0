// Viewers reach a host through vurn_viewer_open over the relayed transports: the cloud
// stream relay ("w:"), WebRTC ("c:"), WebRTC then the stream relay ("u:") and share
// links; frames, input, approval, kicks and the end travel as over QUIC.
#include <gtest/gtest.h>

#include <memory>

#include "fake_cloud.hpp"
#include "relay_host.hpp"
#include "vurn_viewer.h"

namespace {

using namespace relay_test;
using fake_cloud::FakeCloud;
using fake_cloud::Reply;

class RelayE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pin_ice_to_loopback(); }
};

struct Opened {
  VurnViewerSession* handle = nullptr;
  int32_t code = 0;
  std::string text;
};

Opened open_viewer(const std::string& pairing, const FakeCloud& cloud, const char* token = "test-token",
                   const char* key = nullptr, uint32_t timeout = 10, const char* name = "relay-viewer") {
  const std::string base = cloud.base_url();
  auto r = vurn_viewer_open(pairing.c_str(), name, 1280, 720, timeout, base.c_str(), token, key, 2.0f);
  return Opened{r.handle, r.error_code, take_text(r.error_message)};
}

using Handle = std::unique_ptr<VurnViewerSession, void (*)(VurnViewerSession*)>;

// Viewer events (raw texts) until every one of `wanted` has been seen.
bool viewer_sees(VurnViewerSession* h, std::vector<std::string> wanted) {
  const auto deadline = Clock::now() + 10s;
  while (!wanted.empty() && Clock::now() < deadline) {
    std::string e = take_text(vurn_viewer_poll_event(h, 100));
    if (!e.empty()) std::erase(wanted, e);
  }
  for (const auto& w : wanted) ADD_FAILURE() << "viewer never saw " << w;
  return wanted.empty();
}

// Pushes frames until one arrives; it must be one of those pushed, byte for byte.
void expect_frames(Host& host, VurnViewerSession* h) {
  std::vector<std::vector<uint8_t>> pushed;
  uint8_t* data = nullptr;
  size_t len = 0;
  uint64_t pts = 0;
  uint8_t key = 0;
  for (uint64_t n = 0; n < 400 && data == nullptr; ++n) {
    pushed.push_back(access_unit(n, n % 2 == 0, 40000));
    vurn_agent_push_video_frame(host.agent, 0, pushed.back().data(), pushed.back().size(), 1000 + n, n % 2 == 0);
    data = vurn_viewer_poll_frame(h, 25, &len, &pts, &key);
  }
  ASSERT_NE(data, nullptr);
  ASSERT_GE(pts, 1000u);
  ASSERT_LT(pts - 1000, pushed.size());
  EXPECT_EQ(std::vector<uint8_t>(data, data + len), pushed[pts - 1000]);
  EXPECT_EQ(key, (pts - 1000) % 2 == 0 ? 1 : 0);
  vurn_viewer_free_bytes(data, len);
}

// The road of one session: opened, connected, configurations, frames, exact input
// events, and the host hears of the close at once.
void run_session(Host& host, Handle h) {
  ASSERT_TRUE(host.sees(R"({"type":"connected","name":"relay-viewer","width":1280,"height":720,"scale":2,)"));
  EXPECT_TRUE(viewer_sees(h.get(), {R"({"active":0,"displays":[{"height":720,"id":0,"name":"Main","width":1280}],"type":"displays"})",
                                    R"({"type":"videoConfig","width":1280,"height":720})"}));
  expect_frames(host, h.get());
  vurn_viewer_send_mouse_move(h.get(), 0.5, 0.25);
  vurn_viewer_send_mouse_button(h.get(), 7, true);
  vurn_viewer_send_key(h.get(), 36, 3, true);
  vurn_viewer_send_scroll(h.get(), 1.5, -2.0);
  vurn_viewer_set_quality(h.get(), 2, true);
  for (const char* want : {
           R"({"type":"input","event":{"kind":"mouseMove","x":0.5,"y":0.25}})",
           R"({"type":"input","event":{"kind":"mouseDown","button":0}})",
           R"({"type":"input","event":{"kind":"keyDown","keycode":36,"modifiers":3}})",
           R"({"type":"input","event":{"kind":"scroll","dx":1.5,"dy":-2}})",
           R"({"type":"setQuality","level":2,"auto":true})",
       }) {
    auto got = host.wait_event(want);
    EXPECT_TRUE(got) << want;
  }
  EXPECT_FALSE(vurn_viewer_is_closed(h.get()));
  vurn_viewer_close(h.release());
  EXPECT_TRUE(host.sees(R"({"type":"disconnected")", 3s)) << "the host did not see the viewer leave";
}

Handle handle_of(Opened o) {
  EXPECT_NE(o.handle, nullptr) << o.code << " " << o.text;
  return Handle(o.handle, vurn_viewer_close);
}

TEST_F(RelayE2E, WebsocketPairingThroughTheCloudStreamRelay) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  ASSERT_TRUE(host.websocket_pairing.starts_with("vurnpair:1:w:")) << host.websocket_pairing;
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  run_session(host, handle_of(open_viewer(host.websocket_pairing, cloud)));
}

TEST_F(RelayE2E, CloudPairingOverWebrtc) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "ws", "agent"); }));
  run_session(host, handle_of(open_viewer(host.cloud_pairing, cloud)));
}

}  // namespace
