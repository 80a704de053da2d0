// WebRTC with relay-only ICE through a local coturn on loopback.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "coturn.hpp"
#include "fake_cloud.hpp"
#include "test_util.hpp"
#include "vurn_webrtc/webrtc.hpp"

namespace vurn_webrtc {
namespace {

using namespace std::chrono_literals;
using webrtc_test::Runtime;
using test_fixtures::Coturn;
namespace asio = boost::asio;

TEST(WebrtcTurn, RelayOnlyIceThroughCoturn) {
  Coturn turn;
  ASSERT_TRUE(turn.running());
  // The second value restricts ICE to relay candidates, so even two ends on the same machine must
  // go through the TURN server.
  set_ice_options({{"127.0.0.1"}, true});
  fake_cloud::FakeCloud cloud;
  Runtime rt;
  IceConfig ice{{{{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, "vurn", "pass-word"}}};
  auto host_ws = rt.run(ws::WsSignaling::connect(cloud.base_url(), "turnroom", false, "test-token"));
  auto viewer_ws = rt.run(ws::WsSignaling::connect(cloud.base_url(), "turnroom", true, "test-token"));
  ASSERT_TRUE(host_ws && viewer_ws);
  // The host starts first and in the background, because the viewer's connect cannot finish
  // without its answer.
  auto host = asio::co_spawn(
      rt.strand(),
      [&]() -> asio::awaitable<Result<WebrtcAgent>> {
        co_return co_await WebrtcAgent::serve_one(**host_ws, "turnroom", ice, 30s, 30s);
      },
      asio::use_future);
  auto viewer = rt.run(WebrtcViewer::connect(**viewer_ws, "turnroom", ice, 30s), 60s);
  ASSERT_EQ(host.wait_for(60s), std::future_status::ready);
  auto agent = host.get();
  // The host coroutine, which borrows host_ws and ice, has ended by now, so a failed check can
  // leave the test without cutting those references.
  ASSERT_TRUE(viewer) << viewer.error().to_string();
  ASSERT_TRUE(agent) << agent.error().to_string();
  // Only relay candidates travelled through the room.
  int relayed = 0;
  for (const auto& t : cloud.texts_from("turnroom", "ws", "viewer")) {
    // Messages are picked by content, not by type, so an SDP that carries candidate lines is
    // examined too.
    if (t.find("candidate:") == std::string::npos) continue;
    EXPECT_NE(t.find("typ relay"), std::string::npos) << t;
    ++relayed;
  }
  // Without this count the loop would also pass when no candidate had been seen.
  EXPECT_GT(relayed, 0);
  viewer->send_client_msg(vurn_proto::ClientMsg(vurn_proto::ClientMsg::RequestKeyframe{}));
  auto m = rt.run(agent->recv_client_msg());
  ASSERT_TRUE(m && m->is<vurn_proto::ClientMsg::RequestKeyframe>());
  vurn_proto::VideoFrame vf{5, false, std::vector<uint8_t>(40000, 3), 0};
  ASSERT_TRUE(rt.run(agent->send_frame(vf)));
  EXPECT_EQ(*rt.run(viewer->recv_frame()), vf);
  rt.run(viewer->close());
  rt.run(agent->close());
  // Lifts the relay-only restriction for tests that run later in this process.
  set_ice_options({{"127.0.0.1"}, false});
}

}  // namespace
}  // namespace vurn_webrtc
