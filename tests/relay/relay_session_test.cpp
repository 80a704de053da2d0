// The host's relay data sessions, driven by a bare stream-relay viewer end through the
// fake cloud: admission and refusals, the Hello wait, pings and silence, rate limits,
// audio, kicks, and what the host sends in the clear or sealed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_cloud.hpp"
#include "relay_host.hpp"
#include "test_util.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_viewer.h"
#include "vurn_webrtc/ws_relay.hpp"

namespace {

using namespace relay_test;
using fake_cloud::FakeCloud;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_proto::WsRelayFrame;
using vurn_webrtc::WebsocketViewer;
namespace asio = boost::asio;

ClientMsg hello(std::string token, uint64_t key, uint64_t caps = vurn_net::kViewerCaps, uint16_t version = 2) {
  ClientMsg::Hello h;
  h.version = version;
  h.token = std::move(token);
  h.name = "bare";
  h.width = 640;
  h.height = 480;
  h.scale = 1;
  h.session_key = key;
  h.caps = caps;
  return h;
}

class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override { restart({}); }
  // A new cloud and a host on it.
  void restart(fake_cloud::Options options) {
    host_.reset();
    agent_connections_used_ = 0;
    cloud_ = std::make_unique<FakeCloud>(std::move(options));
    host_ = std::make_unique<Host>(HostOptions{.cloud_base = cloud_->base_url(), .cloud_token = "test-token"});
    ASSERT_NE(host_->agent, nullptr);
    host_->push_screen();
  }
  Host& host() { return *host_; }

  // A bare viewer end on the cloud stream relay, once the host waits there with a
  // connection of its own (not the one of an earlier viewer).
  WebsocketViewer connect(std::optional<std::string> secret = std::nullopt) {
    EXPECT_TRUE(eventually([&] {
      return cloud_->connected(host().room, "stream", "agent") &&
             cloud_->connections(host().room, "stream", "agent") > agent_connections_used_;
    }));
    agent_connections_used_ = cloud_->connections(host().room, "stream", "agent");
    auto v = rt_.run(WebsocketViewer::connect(cloud_->base_url(), host().room, "test-token", std::move(secret)));
    EXPECT_TRUE(v) << v.error().to_string();
    return std::move(*v);
  }
  void send(WebsocketViewer& v, const ClientMsg& m) { ASSERT_TRUE(v.send_client_msg(m)); }
  // The next message from the host within `limit` (pings are answered by the viewer end).
  std::optional<AgentMsg> next(WebsocketViewer& v, std::chrono::milliseconds limit = 5s) {
    return v.poll_agent_msg(Clock::now() + limit).item;
  }
  // Whether the viewer end's connection ends within `limit`.
  bool ends(WebsocketViewer& v, std::chrono::milliseconds limit) {
    return eventually([&] { return v.is_closed(); }, limit);
  }
  // Admitted: HelloAck, then the quality options.
  void admit(WebsocketViewer& v, uint64_t key) {
    send(v, hello(host().token, key));
    auto ack = next(v);
    ASSERT_TRUE(ack && ack->is<AgentMsg::HelloAck>());
    ASSERT_TRUE(host().sees(R"({"type":"connected")"));
  }
  // The messages the host sent on the stream relay (plain frames only).
  std::vector<AgentMsg> host_sent() {
    std::vector<AgentMsg> out;
    for (const auto& b : cloud_->binaries_from(host().room, "agent")) {
      auto f = vurn_proto::decode_body<WsRelayFrame>(b);
      if (f)
        if (auto* a = f->get_if<WsRelayFrame::Agent>()) out.push_back(a->msg);
    }
    return out;
  }

  webrtc_test::Runtime rt_;
  int agent_connections_used_ = 0;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<Host> host_;
};

TEST_F(RelaySession, MessagesBeforeTheHelloAreDroppedAndVersionOneIsAdmitted) {
  auto v = connect();
  send(v, ClientMsg::Resize{1, 2, 1});
  send(v, hello(host().token, 77, vurn_net::kViewerCaps, 1));
  auto ack = next(v);
  ASSERT_TRUE(ack && ack->is<AgentMsg::HelloAck>());
  EXPECT_EQ(ack->get_if<AgentMsg::HelloAck>()->caps, vurn_net::advertised_caps());
  auto connected = host().wait_event(R"({"type":"connected")");
  ASSERT_TRUE(connected);
  EXPECT_EQ(number_in(*connected, "session_key"), 77u);
  for (const auto& e : host().seen) EXPECT_FALSE(e.starts_with(R"({"type":"resize")")) << e;
  // Then the quality options, the display list and the stream configuration.
  std::vector<size_t> kinds;
  for (int i = 0; i < 3; ++i) {
    auto m = next(v);
    ASSERT_TRUE(m);
    kinds.push_back(m->value.index());
  }
  EXPECT_EQ(kinds[0], AgentMsg::Variant(AgentMsg::QualityOptions{}).index());
  std::sort(kinds.begin() + 1, kinds.end());
  EXPECT_EQ(kinds[1], AgentMsg::Variant(AgentMsg::Displays{}).index());
  EXPECT_EQ(kinds[2], AgentMsg::Variant(AgentMsg::StreamConfig{}).index());
}

// Each refused viewer gets one reply and no event; the host then waits for the next.
TEST_F(RelaySession, RefusalsBeforeAdmission) {
  // A kicked key first: kick a live session.
  {
    auto v = connect();
    admit(v, 500);
    vurn_agent_kick_session(host().agent, 500);
    ASSERT_TRUE(host().sees(R"({"type":"disconnected")", 6s));
  }
  struct Row {
    const char* name;
    ClientMsg hello;
    AgentMsg reply;
  };
  const uint64_t plain_caps = vurn_net::kViewerCaps & ~vurn_net::kCapNumericRejections;
  const Row rows[] = {
      {"wrong token, numeric", hello("wrong", 501), AgentMsg::Rejected{2, "invalid token"}},
      {"wrong token, text", hello("wrong", 502, plain_caps), AgentMsg::HelloReject{"invalid token"}},
      {"session key 0", hello(host().token, 0), AgentMsg::Rejected{1, "handshake failed"}},
      {"session key 0, text", hello(host().token, 0, plain_caps), AgentMsg::HelloReject{"handshake failed"}},
      {"kicked key", hello(host().token, 500), AgentMsg::Kicked{"disconnected by host"}},
  };
  host().events_for(100ms);
  host().seen.clear();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = connect();
    send(v, row.hello);
    auto reply = next(v);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, row.reply);
    EXPECT_TRUE(ends(v, 3s)) << "the host closes after a refusal";
  }
  for (const auto& e : host().events_for(200ms)) EXPECT_FALSE(e.starts_with(R"({"type":"connected")")) << e;
}

TEST_F(RelaySession, FailedAttemptsLockOutEveryTransport) {
  for (int i = 0; i < 5; ++i) {
    auto v = connect();
    send(v, hello("wrong", 600 + i));
    auto reply = next(v);
    ASSERT_TRUE(reply && reply->is<AgentMsg::Rejected>()) << i;
    ASSERT_TRUE(ends(v, 3s));
  }
  auto v = connect();
  send(v, hello(host().token, 700));
  auto reply = next(v);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, AgentMsg(AgentMsg::HelloReject{"too many attempts; try again later"}));
  // The same lock-out holds for direct viewers.
  auto r = vurn_viewer_open(host().pairing.c_str(), "direct", 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  EXPECT_EQ(r.handle, nullptr);
  std::string text = take_text(r.error_message);
  EXPECT_NE(text.find("too many attempts"), std::string::npos) << text;
}

// A viewer that never says Hello holds the relay listeners for 30 s at most.
TEST_F(RelaySession, SilentViewerBeforeHelloIsLetGoAfterThirtySeconds) {
  auto quiet = connect();
  const auto t0 = Clock::now();
  ASSERT_TRUE(ends(quiet, 40s));
  const auto waited = Clock::now() - t0;
  EXPECT_GT(waited, 29s);
  auto v = connect();
  admit(v, 800);
}

TEST_F(RelaySession, SecondHelloEndsTheSession) {
  auto v = connect();
  admit(v, 900);
  send(v, hello(host().token, 901));
  auto gone = host().wait_event(R"({"type":"disconnected")");
  ASSERT_TRUE(gone);
  EXPECT_EQ(number_in(*gone, "session_key"), 900u);
}

TEST_F(RelaySession, PingsStartAtOnceAndSilenceEndsTheSession) {
  LogLines log;
  auto v = connect();
  admit(v, 1000);
  // One ping at once and the next 2 s later; a busy machine may deliver them late.
  std::vector<uint64_t> nonces;
  int pongs = 0;
  bool pinged = false;
  for (const auto end = Clock::now() + 15s; !pinged && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    nonces.clear();
    for (const auto& m : host_sent())
      if (auto* p = m.get_if<AgentMsg::Ping>()) nonces.push_back(p->nonce);
    // The viewer answers each ping.
    pongs = 0;
    for (const auto& b : cloud_->binaries_from(host().room, "viewer")) {
      auto f = vurn_proto::decode_body<WsRelayFrame>(b);
      if (f)
        if (auto* c = f->get_if<WsRelayFrame::Client>()) pongs += c->msg.is<ClientMsg::Pong>();
    }
    pinged = nonces.size() >= 2 && pongs >= 2;
  }
  ASSERT_TRUE(pinged) << nonces.size() << " pings, " << pongs << " pongs";
  EXPECT_EQ(nonces[0], 1u);
  EXPECT_EQ(nonces[1], 2u);
  // Nothing reaches the host any more: the session ends between 8 and about 10 s later.
  cloud_->set_forwarding(false);
  const auto t0 = Clock::now();
  ASSERT_TRUE(host().sees(R"({"type":"disconnected")", 13s));
  const auto waited = Clock::now() - t0;
  EXPECT_GT(waited, 7500ms);
  EXPECT_TRUE(log.has("[ws] viewer silent ")) << ::testing::PrintToString(log.lines());
}

TEST_F(RelaySession, KeyFrameRequestsAndStatisticsAreRateLimited) {
  auto v = connect();
  admit(v, 1100);
  send(v, ClientMsg::NetworkStats{30, 40});
  std::this_thread::sleep_for(100ms);
  send(v, ClientMsg::NetworkStats{31, 41});
  send(v, ClientMsg::RequestKeyframe{});
  std::this_thread::sleep_for(300ms);
  send(v, ClientMsg::RequestKeyframe{});
  send(v, ClientMsg::SetInputDisplay{3});
  ASSERT_TRUE(host().sees(R"({"type":"setInputDisplay","id":3})"));
  int stats = 0, keyframes = 0;
  for (const auto& e : host().events_for(100ms)) {
    stats += e.starts_with(R"({"type":"networkStats")");
    keyframes += e.starts_with(R"({"type":"requestKeyframe")");
  }
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(keyframes, 1);
}

// Bytes that decode to nothing are dropped and a flood of messages is taken in without
// loss of the session.
TEST_F(RelaySession, GarbageAndFloodsLeaveTheSessionServing) {
  auto v = connect();
  admit(v, 1150);
  for (int i = 0; i < 50; ++i) cloud_->send_binary(host().room, "agent", std::vector<uint8_t>(1 + i * 7, uint8_t(0xEE)));
  for (int i = 0; i < 800; ++i) send(v, ClientMsg::Resize{uint32_t(i), 1, 1});
  send(v, ClientMsg::SetInputDisplay{9});
  ASSERT_TRUE(host().sees(R"({"type":"setInputDisplay","id":9})", 20s));
  int resizes = 0;
  for (const auto& e : host().seen) resizes += e.starts_with(R"({"type":"resize")");
  EXPECT_GT(resizes, 0);
  EXPECT_FALSE(v.is_closed());
}

TEST_F(RelaySession, KickedViewerThatStaysIsForceClosed) {
  LogLines log;
  auto v = connect();
  admit(v, 1200);
  const auto t0 = Clock::now();
  vurn_agent_kick_session(host().agent, 0);  // every session
  ASSERT_TRUE(host().sees(R"({"type":"disconnected")", 6s));
  const auto took = Clock::now() - t0;
  EXPECT_GT(took, 2500ms);
  EXPECT_LT(took, 5s);
  int kicked = 0;
  for (const auto& m : host_sent()) kicked += m.is<AgentMsg::Kicked>();
  EXPECT_EQ(kicked, 4);
  EXPECT_TRUE(log.has("[ws] viewer ignored Kicked; force-closing"));
}

TEST_F(RelaySession, AudioOnRequestAndNotWhilePending) {
  vurn_agent_set_require_approval(host().agent, true);
  auto v = connect();
  send(v, hello(host().token, 1300));
  ASSERT_TRUE(next(v));  // HelloAck
  auto connected = host().wait_event(R"({"type":"connected")");
  ASSERT_TRUE(connected);
  send(v, ClientMsg::SetAudio{true});
  send(v, ClientMsg::SetAudio{true});
  ASSERT_TRUE(host().sees(R"({"type":"startAudio","codec":"aac"})"));
  const std::vector<uint8_t> asc{0x12, 0x10};
  ASSERT_EQ(vurn_agent_push_audio_config(host().agent, 0, 48000, 2, asc.data(), asc.size()), 0);
  std::optional<AgentMsg> config;
  for (int i = 0; i < 10 && !(config && config->is<AgentMsg::AudioConfig>()); ++i) config = next(v, 1s);
  ASSERT_TRUE(config && config->is<AgentMsg::AudioConfig>());
  EXPECT_EQ(*config->get_if<AgentMsg::AudioConfig>(),
            (AgentMsg::AudioConfig{vurn_proto::AudioCodec::AacLc, 48000, 2, asc}));
  const std::vector<uint8_t> packet{1, 2, 3, 4};
  for (int i = 0; i < 5; ++i) vurn_agent_push_audio_frame(host().agent, packet.data(), packet.size(), 100 + i);
  EXPECT_FALSE(v.poll_audio_frame(Clock::now() + 500ms).item) << "audio went out while approval was pending";
  vurn_agent_approve_session(host().agent, 1300);
  std::optional<vurn_proto::AudioFrame> got;
  for (int i = 0; i < 50 && !got; ++i) {
    vurn_agent_push_audio_frame(host().agent, packet.data(), packet.size(), 200 + i);
    got = v.poll_audio_frame(Clock::now() + 50ms).item;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, packet);
  EXPECT_GE(got->pts, 200u);
  int starts = 0;
  for (const auto& e : host().events_for(100ms)) starts += e.starts_with(R"({"type":"startAudio")");
  EXPECT_EQ(starts, 0) << "a second SetAudio on subscribed again";
}

// With BROLVANE_VURN_OPUS set, a relayed viewer announcing Opus (bit 256) gets Opus; one
// without the bit gets AAC-LC.
TEST_F(RelaySession, OpusChoiceFollowsTheViewersBit) {
  ::setenv("BROLVANE_VURN_OPUS", "", 1);
  for (bool opus : {true, false}) {
    SCOPED_TRACE(opus);
    auto v = connect();
    const uint64_t caps = opus ? vurn_net::kViewerCaps : (vurn_net::kViewerCaps & ~vurn_net::kCapOpus);
    send(v, hello(host().token, opus ? 1500 : 1501, caps));
    ASSERT_TRUE(next(v));
    send(v, ClientMsg::SetAudio{true});
    EXPECT_TRUE(host().sees(opus ? R"({"type":"startAudio","codec":"opus"})" : R"({"type":"startAudio","codec":"aac"})"));
    v.close();
    ASSERT_TRUE(host().sees(R"({"type":"disconnected")"));
    ASSERT_TRUE(host().sees(R"({"type":"stopAudio")"));
  }
  ::unsetenv("BROLVANE_VURN_OPUS");
}

// Over a relay that announces no presence, the host's first frame from the viewer is its
// sealed Hello, and the host seals everything it sends.
TEST_F(RelaySession, SealedViewerGetsSealedAnswers) {
  restart({.stream_presence = false});
  auto v = connect(host().token);
  admit(v, 1400);
  bool any_plain = false;
  for (const auto& b : cloud_->binaries_from(host().room, "agent")) {
    auto f = vurn_proto::decode_body<WsRelayFrame>(b);
    ASSERT_TRUE(f);
    any_plain |= !f->is<WsRelayFrame::Sealed>();
  }
  EXPECT_FALSE(any_plain);
}

}  // namespace
