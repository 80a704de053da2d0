// The viewer library's cloud calls and relayed sessions against the fake cloud and a
// host: the ICE request table, redemption and resolution tables, the time limits of an
// open, bearer tokens in the clear, TLS, the stream relay's attempts, and what the
// sessions deliver (audio, display ids, the end).
#include <gtest/gtest.h>

#include <cstdlib>

#include "brolvane/common/http.hpp"
#include "fake_cloud.hpp"
#include "relay_host.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_client/links.hpp"
#include "vurn_client/viewer_session.hpp"
#include "vurn_client/webrtc_session.hpp"

namespace {

using namespace relay_test;
using fake_cloud::FakeCloud;
using fake_cloud::Reply;
using vurn_client::SessionError;
using vurn_client::SessionEvent;
using vurn_client::webrtc_session::WebrtcSession;
using vurn_client::webrtc_session::WebsocketSession;

class ViewerCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pin_ice_to_loopback();
    FakeCloud::use_test_ca();
    brolvane::common::http::set_trusted_ca_file(FakeCloud::ca_file());
  }
};

std::expected<std::unique_ptr<WebrtcSession>, SessionError> open_webrtc(const std::string& base, const std::string& room,
                                                                       const std::string& token, uint64_t timeout = 3,
                                                                       const std::string& cloud_token = "test-token") {
  return WebrtcSession::open(room, token, "viewer", 640, 480, 1.0f, base, cloud_token, timeout,
                             vurn_proto::next_session_key());
}

// 9.103's ICE request table: the texts of every failure, the fallback, and that open goes
// on with an empty server list (here to a room where nobody answers: a time-out).
TEST_F(ViewerCloud, IceRequestTable) {
  struct Row {
    const char* name;
    std::optional<Reply> ice, turn;
    std::string error;  // "" when the fetch succeeds (and the open times out later)
    size_t turn_requests;
  };
  const Row rows[] = {
      {"ice 200", Reply::json(200, {{"ice_servers", nlohmann::json::array()}}), std::nullopt, "timeout", 0},
      {"ice 200 without servers", Reply::json(200, {{"other", 1}}), std::nullopt, "timeout", 0},
      {"ice 401", Reply::text(401, ""), std::nullopt, "runtime: ice-config: HTTP 401 Unauthorized", 0},
      {"ice 500", Reply::text(500, ""), std::nullopt, "runtime: ice-config: HTTP 500 Internal Server Error", 0},
      {"ice 299", Reply::json(299, {{"ice_servers", nlohmann::json::array()}}), std::nullopt, "timeout", 0},
      {"ice 599", Reply::text(599, ""), std::nullopt, "runtime: ice-config: HTTP 599 <unknown status code>", 0},
      {"ice not JSON", Reply::text(200, "nope"), std::nullopt, "runtime: ice-config body: ", 0},
      {"ice 404, turn 200", Reply::text(404, ""), Reply::json(200, {{"iceServers", nlohmann::json::array()}}),
       "timeout", 1},
      {"ice 405, turn 403", Reply::text(405, ""), Reply::text(403, ""), "runtime: turn-credentials: HTTP 403 Forbidden", 1},
      {"ice 404, turn 404", Reply::text(404, ""), Reply::text(404, ""), "runtime: turn-credentials: HTTP 404 Not Found",
       1},
      {"ice 404, turn not JSON", Reply::text(404, ""), Reply::text(200, "{"), "runtime: turn-credentials body: ", 1},
      {"ice endless body", Reply::endless(), std::nullopt, "runtime: ice-config: reply too large", 0},
      {"ice huge body", Reply::text(200, std::string(2 << 20, ' ')), std::nullopt, "runtime: ice-config: reply too large",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud;
    if (row.ice) cloud.script("POST", "/v1/vurn/ice-config", *row.ice);
    if (row.turn) cloud.script("POST", "/v1/vurn/turn-credentials", *row.turn);
    // The rows that end in an error get time enough on a loaded machine (the endless body
    // must pass the cap first); the others only need the open to give up.
    auto s = open_webrtc(cloud.base_url() + "//", "room-1", "tok", row.error == "timeout" ? 1 : 20);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().to_string().starts_with(row.error)) << s.error().to_string();
    EXPECT_EQ(cloud.requests_to("/v1/vurn/turn-credentials").size(), row.turn_requests);
    auto ice = cloud.requests_to("/v1/vurn/ice-config");
    ASSERT_EQ(ice.size(), 1u);
    EXPECT_EQ(ice[0].method, "POST");
    EXPECT_EQ(ice[0].authorization, "Bearer test-token");
    EXPECT_EQ(ice[0].body, "");
  }
}

// A cloud that never answers or a room that never opens cannot hold an open beyond
// max(timeout, 1) s for the ICE request and the room together.
TEST_F(ViewerCloud, SilentCloudBoundsTheOpen) {
  FakeCloud cloud;
  cloud.script("POST", "/v1/vurn/ice-config", Reply::hang());
  for (uint64_t timeout : {0u, 2u}) {
    const auto t0 = Clock::now();
    auto s = open_webrtc(cloud.base_url(), "room-2", "tok", timeout);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "timeout");
    EXPECT_LT(took, std::chrono::seconds(std::max<uint64_t>(timeout, 1)) + 1500ms);
  }
}

// Bearer tokens go in the clear only to this machine.
TEST_F(ViewerCloud, TokensInTheClearOnlyToLoopback) {
  auto s = open_webrtc("http://192.0.2.1:9", "room-3", "tok", 2);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().to_string().starts_with("runtime: ice-config: a bearer token is sent only over https"))
      << s.error().to_string();
  auto w = WebsocketSession::open("room-3", "", "viewer", 640, 480, 1.0f, "http://192.0.2.1:9", "tok", 5, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(),
            "runtime: signaling: stream connect: a bearer token is sent only over wss (or ws to this machine)");
  auto r = vurn_client::webrtc_session::redeem_vurn_share("tessikshare://ABCDEFGHIJKLMNOPQ", "http://192.0.2.1:9",
                                                           "tok", 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("runtime: share redeem: a bearer token")) << r.error().to_string();
}

// 9.105's redemption table.
TEST_F(ViewerCloud, RedemptionTable) {
  using vurn_client::webrtc_session::ServerManagedInvite;
  struct Row {
    const char* name;
    Reply reply;
    std::string error;  // "" for success
    std::optional<ServerManagedInvite> invite;
  };
  const Row rows[] = {
      {"410 revoked", Reply::json(410, {{"error", "link revoked by owner"}}), "rejected (9): link revoked by owner", {}},
      {"410 expired", Reply::json(410, {{"error", "expired"}}), "rejected (8): expired", {}},
      {"410 not JSON", Reply::text(410, "gone"), "rejected (8): share redeem: HTTP 410 Gone", {}},
      {"403 booking", Reply::json(403, {{"error", "no booking now"}}), "rejected (13): no booking now", {}},
      {"403 other", Reply::json(403, {{"error", "account"}}), "rejected (11): account", {}},
      {"409 limit", Reply::json(409, {{"error", "redemption limit hit"}}), "rejected (12): redemption limit hit", {}},
      {"409 other", Reply::json(409, {{"error", "conflict"}}), "runtime: conflict", {}},
      {"500 error text", Reply::json(500, {{"error", "down"}}), "runtime: down", {}},
      {"500 empty error", Reply::json(500, {{"error", ""}}), "runtime: ", {}},
      {"500 error not a string", Reply::json(500, {{"error", 5}}), "runtime: share redeem: HTTP 500 Internal Server Error",
       {}},
      {"200 no room", Reply::json(200, {{"token", "t"}}), "runtime: share redeem missing room", {}},
      {"200 empty token", Reply::json(200, {{"room", "r"}, {"token", ""}}), "runtime: share redeem missing ticket", {}},
      {"200 not JSON", Reply::text(200, "]"), "runtime: share redeem json: ", {}},
      {"200 endless", Reply::endless(), "runtime: share redeem body: reply too large", {}},
      {"200 transport a number", Reply::json(200, {{"room", "r"}, {"token", "t"}, {"transport", 5}}), "",
       ServerManagedInvite{"r", "t", std::nullopt, std::nullopt, std::nullopt}},
      {"200 all", Reply::json(200, {{"room", "r"}, {"token", "t"}, {"relay_base", ""}, {"relay_auth_token", "a"},
                                    {"transport", "websocket"}}),
       "", ServerManagedInvite{"r", "t", "", "a", "websocket"}},
      {"200 invalid UTF-8", Reply::text(200, "{\"room\":\"r\xff\",\"token\":\"t\"}"), "",
       ServerManagedInvite{"r\xEF\xBF\xBD", "t", std::nullopt, std::nullopt, std::nullopt}},
  };
  FakeCloud cloud;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud.script("POST", "/v1/vurn/shares/abcdefghijklmnop/redeem", row.reply);
    auto r = vurn_client::webrtc_session::redeem_vurn_share(" tessikshare://abcdefghijklmnop/?x=1 ",
                                                             cloud.base_url() + "//", "test-token", 3);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *row.invite);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(row.error)) << r.error().to_string();
      if (row.error.back() != ' ') {
        EXPECT_EQ(r.error().to_string(), row.error);
      }
    }
  }
  auto reqs = cloud.requests_to("/v1/vurn/shares/abcdefghijklmnop/redeem");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].authorization, "Bearer test-token");
  // An empty token is still sent.
  cloud.script("POST", "/v1/vurn/shares/abcdefghijklmnop/redeem", Reply::json(200, {{"room", "r"}, {"token", "t"}}),
               false);
  (void)vurn_client::webrtc_session::redeem_vurn_share("tessikshare://abcdefghijklmnop", cloud.base_url(), "", 3);
  EXPECT_EQ(cloud.requests_to("/v1/vurn/shares/abcdefghijklmnop/redeem").back().authorization, "Bearer");
  // Not a share link; a cloud that never answers.
  auto bad = vurn_client::webrtc_session::redeem_vurn_share("tessikshare://short", cloud.base_url(), "t", 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "runtime: invalid share link");
  cloud.script("POST", "/v1/vurn/shares/abcdefghijklmnop/redeem", Reply::hang());
  const auto t0 = Clock::now();
  auto slow =
      vurn_client::webrtc_session::redeem_vurn_share("tessikshare://abcdefghijklmnop", cloud.base_url(), "test-token", 0);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "timeout");
  EXPECT_LT(Clock::now() - t0, 2500ms) << "a time limit of 0 allows one second";
}

TEST_F(ViewerCloud, ResolutionTable) {
  FakeCloud cloud;
  cloud.script("GET", "/v1/vurn/links/abc123", Reply::json(200, {{"room", "r"}}), false);
  auto ok = vurn_client::webrtc_session::resolve_vurn_link("tessiklink://abc123#frag", cloud.base_url(), "", 3);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->token, "");
  EXPECT_FALSE(cloud.requests_to("/v1/vurn/links/abc123").back().has_authorization);
  (void)vurn_client::webrtc_session::resolve_vurn_link("tessiklink://abc123", cloud.base_url(), "test-token", 3);
  EXPECT_EQ(cloud.requests_to("/v1/vurn/links/abc123").back().authorization, "Bearer test-token");
  struct Row {
    Reply reply;
    std::string error;
  };
  const Row rows[] = {
      {Reply::json(404, {{"error", "x"}}), "runtime: vurn link resolve: HTTP 404 Not Found"},
      {Reply::json(200, {{"room", ""}}), "runtime: vurn link missing room"},
      {Reply::json(200, {{"room", 3}}), "runtime: vurn link missing room"},
      {Reply::text(200, "x"), "runtime: vurn link json: "},
      {Reply::endless(), "runtime: vurn link body: reply too large"},
  };
  for (const auto& row : rows) {
    cloud.script("GET", "/v1/vurn/links/abc123", row.reply, false);
    auto r = vurn_client::webrtc_session::resolve_vurn_link("tessiklink://abc123", cloud.base_url(), "", 3);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(row.error)) << r.error().to_string();
  }
  auto bad = vurn_client::webrtc_session::resolve_vurn_link("tessiklink://abc12", cloud.base_url(), "", 3);
  EXPECT_EQ(bad.error().to_string(), "runtime: invalid vurn link");
}

// https:// and wss:// through a TLS cloud, once: the host listens there, a viewer joins
// over the stream relay and over WebRTC.
TEST_F(ViewerCloud, TlsCloudCarriesEveryRequest) {
  FakeCloud cloud({.tls = true});
  ASSERT_TRUE(cloud.base_url().starts_with("https://"));
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  host.push_screen();
  ASSERT_TRUE(eventually([&] {
    return cloud.connected(host.room, "stream", "agent") && cloud.connected(host.room, "ws", "agent");
  }));
  // The limit of the suite's other relayed opens (30 s): on a loaded machine a session over
  // TLS, and a peer connection above all, takes seconds to set up under the sanitizers.
  constexpr uint64_t kOpenLimit = 30;
  auto ws = WebsocketSession::open(host.room, host.token, "viewer", 640, 480, 1.0f, cloud.base_url(), "test-token",
                                   kOpenLimit, vurn_proto::next_session_key());
  ASSERT_TRUE(ws) << ws.error().to_string();
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  (*ws)->close();
  ws->reset();
  ASSERT_TRUE(host.sees(R"({"type":"disconnected")"));
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "ws", "agent"); }));
  auto rtc = open_webrtc(cloud.base_url(), host.room, host.token, kOpenLimit);
  ASSERT_TRUE(rtc) << rtc.error().to_string();
  EXPECT_TRUE(host.sees(R"({"type":"connected")"));
}

// A self-hosted relay given by its WebSocket URL, ws:// or wss://: the host registers
// there and a viewer sent to that URL gets the host's picture.
TEST_F(ViewerCloud, SelfHostedRelayGivenAsAWebSocketUrl) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    FakeCloud relay({.tls = tls, .relay_secret = "relay-s3cret"});
    const std::string url = (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(relay.port());
    Host host({.ws_url = url, .ws_secret = "relay-s3cret"});
    ASSERT_NE(host.agent, nullptr);
    host.push_screen();
    ASSERT_TRUE(eventually([&] { return relay.connected(host.room, "stream", "agent"); }));
    auto s = WebsocketSession::open(host.room, host.token, "viewer", 640, 480, 1.0f, url, "test-token", 10,
                                    vurn_proto::next_session_key());
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(host.sees(R"({"type":"connected","name":"viewer")"));
    auto frame = push_until_frame(host, [&](uint32_t ms) { return (*s)->poll_frame(ms); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, access_unit(frame->pts, true));
  }
}

// The stream relay session seals with the connection token and retries in the clear only
// where that gives nothing away.
TEST_F(ViewerCloud, StreamRelayAttempts) {
  FakeCloud cloud;
  {
    // Nobody answers a sealed Hello with a connection token: no plain retry.
    LogLines log;
    const auto t0 = Clock::now();
    auto s = WebsocketSession::open("empty-room", "connection-token", "v", 1, 1, 1.0f, cloud.base_url(), "test-token",
                                    8, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "timeout");
    EXPECT_LT(Clock::now() - t0, 5500ms) << "the sealed attempt has max(8 / 2, 3) s";
    EXPECT_EQ(cloud.connections("empty-room", "stream", "viewer"), 1);
    EXPECT_FALSE(log.has("retrying plaintext"));
  }
  {
    // A guest ticket is tried again in the clear.
    auto s = WebsocketSession::open("guest-room", "gt1.abc.def", "v", 1, 1, 1.0f, cloud.base_url(), "test-token", 7, 2);
    ASSERT_FALSE(s);
    EXPECT_EQ(cloud.connections("guest-room", "stream", "viewer"), 2);
  }
  {
    // A token that cannot be a header fails in the header step.
    auto s = WebsocketSession::open("r", "t", "v", 1, 1, 1.0f, cloud.base_url(), "bad\ntoken", 5, 3);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().to_string().starts_with("runtime: signaling: stream auth header: "))
        << s.error().to_string();
  }
  {
    auto s = WebsocketSession::open("r", "t", "v", 1, 1, 1.0f, cloud.base_url(), "t", 0, 4);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "timeout");
  }
}

// What a viewer session delivers over each relayed transport: the events, audio on
// request, and frames whose display ids are the host's (monitor atoms far above 15).
class RelayedDelivery : public ViewerCloud, public ::testing::WithParamInterface<vurn_client::ServerManagedTransport> {
 protected:
  // The host in the cloud's rooms, and a session of the transport to it.
  std::unique_ptr<vurn_client::ViewerSession> openToTheHost(FakeCloud& cloud, Host& host) {
    EXPECT_TRUE(eventually([&] {
      return cloud.connected(host.room, "stream", "agent") && cloud.connected(host.room, "ws", "agent");
    }));
    // WebRTC's ICE and DTLS under a sanitizer on a loaded machine can take more than 10 s.
    vurn_client::ServerManagedArgs args{host.room, host.token, "viewer", 640, 480, 1.0f, cloud.base_url(),
                                        "test-token", 30, vurn_proto::next_session_key()};
    auto s = vurn_client::open_server_managed(GetParam(), args);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }
};

TEST_P(RelayedDelivery, EventsAudioAndDisplayIds) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  constexpr uint32_t kAtom = 0x1A2B;  // low four bits 0xB
  host.push_screen(kAtom);
  vurn_agent_push_video_config(host.agent, 0, 320, 200);
  auto s = openToTheHost(cloud, host);
  ASSERT_TRUE(s);
  auto& session = *s;
  EXPECT_EQ(session.agent_caps(), vurn_net::advertised_caps());
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  session.send_subscribe_display(kAtom);
  ASSERT_TRUE(host.sees(R"({"type":"startDisplay","id":6699})"));
  // As the application does when a display starts: its stream configuration.
  vurn_agent_push_video_config(host.agent, kAtom, 1280, 720);
  bool saw_config = false;
  for (int i = 0; i < 50 && !saw_config; ++i)
    if (auto e = session.poll_event(100))
      if (auto* sc = e->get_if<SessionEvent::StreamConfig>()) saw_config = sc->display == kAtom;
  ASSERT_TRUE(saw_config);
  std::optional<vurn_proto::VideoFrame> frame;
  for (int n = 0; n < 100 && !frame; ++n) {
    auto au = access_unit(n, true, 20000);
    vurn_agent_push_video_frame(host.agent, kAtom, au.data(), au.size(), n, true);
    frame = session.poll_frame(30);
    while (frame && frame->display != kAtom) frame = session.poll_frame(30);  // display 0's frames
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, access_unit(frame->pts, true, 20000));

  session.send_set_audio(true);
  ASSERT_TRUE(host.sees(R"({"type":"startAudio","codec":"aac"})"));
  const std::vector<uint8_t> asc{0x11, 0x90};
  vurn_agent_push_audio_config(host.agent, 0, 48000, 2, asc.data(), asc.size());
  bool saw_audio_config = false;
  for (int i = 0; i < 50 && !saw_audio_config; ++i)
    if (auto e = session.poll_event(100))
      if (auto* ac = e->get_if<SessionEvent::AudioConfig>()) saw_audio_config = ac->asc == asc;
  EXPECT_TRUE(saw_audio_config);
  std::optional<vurn_proto::AudioFrame> audio;
  const std::vector<uint8_t> packet(300, 7);
  for (int i = 0; i < 100 && !audio; ++i) {
    vurn_agent_push_audio_frame(host.agent, packet.data(), packet.size(), 1000 + i);
    audio = session.poll_audio(30);
  }
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->data, packet);

  // The host goes: Closed, then Closed again on every later poll.
  host.stop();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i)
    if (auto e = session.poll_event(100)) closed = e->is<SessionEvent::Closed>();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(session.is_closed());
  auto again = session.poll_event(0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is<SessionEvent::Closed>());
}

// A relayed session lasts as long as its host is heard from: a host that sends nothing
// but its pings (its screen stands still) keeps it open past the silence limit; over the
// stream relay, a host that is no longer heard from (the relay stops passing anything on,
// both connections staying up) ends it soon after the limit, as a host that has gone.
TEST_P(RelayedDelivery, AQuietHostKeepsItAndASilentOneEndsIt) {
  using vurn_client::webrtc_session::kAgentSilenceLimit;
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  auto s = openToTheHost(cloud, host);
  ASSERT_TRUE(s);
  auto& session = *s;
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  // Two silence limits of a quiet host, the window's event loop polling meanwhile.
  for (const auto until = Clock::now() + 2 * kAgentSilenceLimit; Clock::now() < until;) {
    auto e = session.poll_event(250);
    ASSERT_FALSE(e && e->is<SessionEvent::Closed>()) << "a quiet host was taken for gone";
  }
  EXPECT_FALSE(session.is_closed());
  if (GetParam() != vurn_client::ServerManagedTransport::Websocket) return;

  cloud.set_forwarding(false);
  const auto silent = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - silent < kAgentSilenceLimit + 10s)
    if (auto e = session.poll_event(250)) closed = e->is<SessionEvent::Closed>();
  EXPECT_TRUE(closed) << "a host no longer heard from is still taken for there";
  EXPECT_TRUE(session.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayedDelivery,
                         ::testing::Values(vurn_client::ServerManagedTransport::Webrtc,
                                           vurn_client::ServerManagedTransport::Websocket),
                         [](const auto& info) {
                           return info.param == vurn_client::ServerManagedTransport::Webrtc ? "webrtc" : "websocket";
                         });

}  // namespace
