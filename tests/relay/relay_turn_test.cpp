// A "c:" pairing through vurn_viewer_open with relay-only ICE: both ends reach each other
// through a local coturn whose address and credentials the cloud hands out.
#include <gtest/gtest.h>

#include "coturn.hpp"
#include "fake_cloud.hpp"
#include "relay_host.hpp"
#include "vurn_viewer.h"

namespace {

using namespace relay_test;
using fake_cloud::FakeCloud;
using test_fixtures::Coturn;

// Starts a TURN server, then a fake cloud whose ICE reply names it, then a host registered with
// that cloud, each needing the one before. The viewer opens from the host's pairing string, and
// test frames are pushed until one comes back. The signaling texts the cloud recorded are then
// checked for the candidate type.
TEST(RelayTurn, CloudPairingThroughTurnOnly) {
  Coturn turn;
  ASSERT_TRUE(turn.running());
  vurn_webrtc::set_ice_options({{"127.0.0.1"}, true});
  const nlohmann::json ice{{"ice_servers",
                            {{{"urls", {"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}},
                              {"username", Coturn::kUser},
                              {"credential", Coturn::kPassword}}}}};
  FakeCloud cloud({.ice_config = ice});
  {
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    host.push_screen();
    ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "ws", "agent"); }));
    const std::string base = cloud.base_url();
    auto r = vurn_viewer_open(host.cloud_pairing.c_str(), "turn-viewer", 800, 600, 30, base.c_str(), "test-token",
                              nullptr, 1.0f);
    ASSERT_NE(r.handle, nullptr) << take_text(r.error_message);
    // Declared after the host and the cloud, so the viewer session closes before either is
    // destroyed, also when an assertion returns early.
    std::unique_ptr<VurnViewerSession, void (*)(VurnViewerSession*)> h(r.handle, vurn_viewer_close);
    ASSERT_TRUE(host.sees(R"({"type":"connected","name":"turn-viewer")"));
    uint8_t* data = nullptr;
    size_t len = 0;
    uint64_t pts = 0;
    uint8_t key = 0;
    std::vector<uint8_t> au;
    for (uint64_t n = 0; n < 200 && !data; ++n) {
      au = access_unit(n, true, 30000);
      vurn_agent_push_video_frame(host.agent, 0, au.data(), au.size(), n, true);
      data = vurn_viewer_poll_frame(h.get(), 50, &len, &pts, &key);
    }
    ASSERT_NE(data, nullptr);
    // The push passes n as the timestamp too, so pts tells which frame arrived: if pts is 7, the
    // bytes must equal access_unit(7, true, 30000).
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), access_unit(pts, true, 30000));
    vurn_viewer_free_bytes(data, len);
    // Only relay candidates travelled through the room, both ways.
    int relayed = 0;
    for (const char* role : {"viewer", "agent"}) {
      for (const auto& t : cloud.texts_from(host.room, "ws", role)) {
        if (t.find("candidate:") == std::string::npos) continue;
        EXPECT_NE(t.find("typ relay"), std::string::npos) << t;
        ++relayed;
      }
    }
    // Without this count the loop would also pass when no candidate was recorded; it totals both
    // roles together.
    EXPECT_GT(relayed, 1);
  }
  vurn_webrtc::set_ice_options({{"127.0.0.1"}, false});
}

}  // namespace
