// Host and viewer ends of the stream relay through the fake cloud's relay.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fake_cloud.hpp"
#include "test_util.hpp"
#include "vurn_webrtc/ws_relay.hpp"
#include "ws_client.hpp"

namespace vurn_webrtc {
namespace {

using namespace std::chrono_literals;
using webrtc_test::eventually;
using webrtc_test::Runtime;
namespace asio = boost::asio;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_proto::WsRelayFrame;

ClientMsg hello() { return ClientMsg(ClientMsg::Hello{2, "tok", "Mac", 800, 600, 1.0f, 5, 1983}); }

class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(fake_cloud::Options o = {}) : cloud(o) {}
  fake_cloud::FakeCloud cloud;
  Runtime rt;

  // Starts the host end's accept in the background.
  std::future<Result<WebsocketAgent>> accept(std::optional<std::string> secret, std::string room = "room1") {
    auto f = asio::co_spawn(rt.strand(), WebsocketAgent::accept(cloud.base_url(), room, "test-token", secret),
                            asio::use_future);
    EXPECT_TRUE(eventually([&] { return cloud.connections(room, "stream", "agent") == 1; }));
    return f;
  }
  WebsocketViewer viewer(std::optional<std::string> secret, std::string room = "room1") {
    auto v = rt.run(WebsocketViewer::connect(cloud.base_url(), room, "test-token", secret));
    EXPECT_TRUE(v) << v.error().to_string();
    return std::move(*v);
  }
  static WebsocketAgent get(std::future<Result<WebsocketAgent>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) std::abort();
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
};

// Without presence notices the host's wait ends with the viewer's first frame.
class SealedRelayTest : public RelayTest {
 protected:
  SealedRelayTest() : RelayTest(fake_cloud::Options{.stream_presence = false}) {}
};

void exchange(Runtime& rt, WebsocketAgent& agent, WebsocketViewer& viewer) {
  auto first = rt.run(agent.recv_client_msg());
  ASSERT_TRUE(first && first->is<ClientMsg::Hello>());
  ASSERT_TRUE(agent.send_agent_msg(AgentMsg(AgentMsg::Clipboard{"from host"})));
  ASSERT_TRUE(agent.send_agent_msg(AgentMsg(AgentMsg::Ping{9})));
  vurn_proto::VideoFrame vf{1, true, std::vector<uint8_t>(70000, 7), 1};
  ASSERT_TRUE(agent.send_frame(vf));
  ASSERT_TRUE(agent.send_audio_frame(vurn_proto::AudioFrame{2, {1, 2, 3}}));
  auto m = rt.run(viewer.recv_agent_msg());
  ASSERT_TRUE(m && m->is<AgentMsg::Clipboard>());
  EXPECT_EQ(*rt.run(viewer.recv_frame()), vf);
  EXPECT_EQ(rt.run(viewer.recv_audio_frame())->data, (std::vector<uint8_t>{1, 2, 3}));
  // The ping is answered by the viewer end and never surfaces.
  auto pong = rt.run(agent.recv_client_msg());
  ASSERT_TRUE(pong && pong->is<ClientMsg::Pong>());
  EXPECT_EQ(pong->get_if<ClientMsg::Pong>()->nonce, 9u);
}

bool all_sealed(const std::vector<std::vector<uint8_t>>& frames) {
  for (const auto& f : frames) {
    auto d = vurn_proto::decode_body<WsRelayFrame>(f);
    if (!d || !d->is<WsRelayFrame::Sealed>()) return false;
  }
  return !frames.empty();
}

TEST_F(SealedRelayTest, BothEndsSealWhenTheyShareTheSecret) {
  auto pending = accept("secret-token");
  auto v = viewer("secret-token");
  ASSERT_TRUE(v.send_client_msg(hello()));
  auto a = get(pending);
  EXPECT_TRUE(a.seals());
  exchange(rt, a, v);
  EXPECT_TRUE(all_sealed(cloud.binaries_from("room1", "viewer")));
  EXPECT_TRUE(all_sealed(cloud.binaries_from("room1", "agent")));
}

TEST_F(SealedRelayTest, PlainViewerGetsPlainFrames) {
  auto pending = accept("secret-token");
  auto v = viewer(std::nullopt);
  ASSERT_TRUE(v.send_client_msg(hello()));
  auto a = get(pending);
  EXPECT_FALSE(a.seals());
  exchange(rt, a, v);
}

TEST_F(SealedRelayTest, WrongKeyIsRefusedAndTheViewerFallsBackToPlain) {
  auto pending = accept("secret-token");
  {
    auto v = viewer("wrong-secret");
    ASSERT_TRUE(v.send_client_msg(hello()));
    auto a = get(pending);
    // The sealed Hello cannot be opened: nothing reaches the host, which answers plain.
    EXPECT_FALSE(a.seals());
    ASSERT_TRUE(v.send_client_msg(ClientMsg(ClientMsg::RequestKeyframe{})));
    ASSERT_TRUE(a.send_agent_msg(AgentMsg(AgentMsg::Error{"x"})));
    ASSERT_TRUE(rt.run(v.recv_agent_msg()));  // plain frames are taken by a viewer that never opened sealed ones
    rt.run([&]() -> asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto r = co_await (a.recv_client_msg() || webrtc_test::sleep_for(500ms));
      EXPECT_EQ(r.index(), 1u) << "a frame sealed with the wrong key was delivered";
    }());
  }
  // A fresh attempt without the secret works in plain frames.
  auto pending2 = accept("secret-token", "room2");
  auto v2 = viewer(std::nullopt, "room2");
  ASSERT_TRUE(v2.send_client_msg(hello()));
  auto a2 = get(pending2);
  exchange(rt, a2, v2);
}

TEST_F(RelayTest, PresenceFirstMeansPlainHostFramesButSealedViewerFramesStillOpen) {
  auto pending = accept("secret-token");
  auto v = viewer("secret-token");
  auto a = get(pending);  // ended by the relay's presence notice
  EXPECT_FALSE(a.seals());
  ASSERT_TRUE(v.send_client_msg(hello()));
  exchange(rt, a, v);
  EXPECT_TRUE(all_sealed(cloud.binaries_from("room1", "viewer")));
}

TEST_F(SealedRelayTest, InjectedPlainAndReplayedFramesAreDropped) {
  auto pending = accept("secret-token");
  auto v = viewer("secret-token");
  ASSERT_TRUE(v.send_client_msg(hello()));
  auto a = get(pending);
  ASSERT_TRUE(rt.run(a.recv_client_msg()));
  ASSERT_TRUE(eventually([&] { return !cloud.binaries_from("room1", "viewer").empty(); }));
  auto sealed_hello = cloud.binaries_from("room1", "viewer")[0];
  // The relay replays the sealed Hello and injects a plain input event.
  cloud.send_binary("room1", "agent", sealed_hello);
  cloud.send_binary("room1", "agent",
                    vurn_proto::encode(WsRelayFrame(WsRelayFrame::Client{ClientMsg(ClientMsg::RequestKeyframe{})})));
  ASSERT_TRUE(v.send_client_msg(ClientMsg(ClientMsg::SetAudio{true})));
  auto next = rt.run(a.recv_client_msg());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is<ClientMsg::SetAudio>());
  // Undecodable bytes are dropped too, and the connection stays open.
  cloud.send_binary("room1", "agent", {0xff, 0xff});
  ASSERT_TRUE(v.send_client_msg(ClientMsg(ClientMsg::SetMic{true})));
  EXPECT_TRUE(rt.run(a.recv_client_msg())->is<ClientMsg::SetMic>());
}

TEST_F(RelayTest, CloseSendsFarewellThenCloseFrame) {
  auto pending = accept(std::nullopt);
  auto v = viewer(std::nullopt);
  auto a = get(pending);
  a.close();
  ASSERT_TRUE(eventually([&] { return a.is_closed(); }));
  auto texts = cloud.texts_from("room1", "stream", "agent");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), R"({"t":"bye"})");
  // Sending after the writer has ended reports the closed peer.
  auto r = a.send_agent_msg(AgentMsg(AgentMsg::Ping{1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "peer closed");
  // The host's connection is gone: the relay stops serving it, and the reader reports none.
  EXPECT_FALSE(rt.run(a.recv_client_msg()));
}

TEST_F(RelayTest, HostWaitEndsWithPeerClosedWhenTheRelayDrops) {
  auto pending = accept(std::nullopt);
  cloud.drop("room1", "stream", "agent");
  if (pending.wait_for(10s) != std::future_status::ready) std::abort();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "peer closed");
}

TEST_F(RelayTest, ConnectErrors) {
  auto bad = rt.run(WebsocketViewer::connect(cloud.base_url(), "room1", "wrong", std::nullopt));
  EXPECT_TRUE(bad.error().get_if<WebrtcError::Signaling>()->text.starts_with("stream connect: "));
  auto hdr = rt.run(WebsocketViewer::connect(cloud.base_url(), "room1", "a\x01", std::nullopt));
  EXPECT_TRUE(hdr.error().get_if<WebrtcError::Signaling>()->text.starts_with("stream auth header: "));
}

// Rooms with characters outside [A-Za-z0-9_-] are percent-encoded: both ends meet in that
// room, sealed with the room as it is.
TEST_F(SealedRelayTest, RoomsWithAnyCharactersMeet) {
  const std::string room = "r/../x?role=agent #%\xc3\xa9";
  auto pending = accept("secret-token", room);
  auto v = viewer("secret-token", room);
  ASSERT_TRUE(v.send_client_msg(hello()));
  auto a = get(pending);
  EXPECT_TRUE(a.seals());
  exchange(rt, a, v);
  EXPECT_EQ(cloud.connections(room, "stream", "viewer"), 1);
  EXPECT_EQ(cloud.connections("r", "stream", "agent") + cloud.connections("x", "stream", "viewer"), 0);
}

TEST_F(RelayTest, SilenceEndsTheViewer) {
  auto before = detail::ws_idle_timeout();
  detail::set_ws_idle_timeout(500ms);
  auto v = viewer(std::nullopt);
  detail::set_ws_idle_timeout(before);
  ASSERT_TRUE(eventually([&] { return v.is_closed(); }));
}

}  // namespace
}  // namespace vurn_webrtc
