// Viewers reach a host through vurn_viewer_open over the relayed transports: the cloud
// stream relay ("w:"), WebRTC ("c:"), WebRTC then the stream relay ("u:") and share
// links; frames, input, approval, kicks and the end travel as over QUIC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "fake_cloud.hpp"
#include "listener_backoff.hpp"
#include "relay_host.hpp"
#include "vurn_client/webrtc_session.hpp"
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
                   const char* key = nullptr, uint32_t timeout = 30, const char* name = "relay-viewer") {
  const std::string base = cloud.base_url();
  auto r = vurn_viewer_open(pairing.c_str(), name, 1280, 720, timeout, base.c_str(), token, key, 2.0f);
  return Opened{r.handle, r.error_code, take_text(r.error_message)};
}

using Handle = std::unique_ptr<VurnViewerSession, void (*)(VurnViewerSession*)>;

// Pushes frames until one arrives; it must be one of those pushed, byte for byte, or one
// of `earlier` (pushed with their index as pts), which the host may still have been
// handling when these pushes began.
void expect_frames(Host& host, VurnViewerSession* h, const std::vector<std::vector<uint8_t>>& earlier = {}) {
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
  const std::vector<uint8_t> got(data, data + len);
  vurn_viewer_free_bytes(data, len);
  if (pts < earlier.size()) {
    EXPECT_EQ(got, earlier[pts]);
    return;
  }
  ASSERT_GE(pts, 1000u);
  ASSERT_LT(pts - 1000, pushed.size());
  EXPECT_EQ(got, pushed[pts - 1000]);
  EXPECT_EQ(key, (pts - 1000) % 2 == 0 ? 1 : 0);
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


TEST_F(RelayE2E, UnifiedPairingFallsBackToTheStreamRelayWhenWebrtcIsRefused) {
  // The viewer's account may not use WebRTC (its ICE request is refused); the host's may.
  FakeCloud cloud({.extra_tokens = {"viewer-token"}});
  cloud.route("POST", "/v1/vurn/ice-config", [](const fake_cloud::Request& r) {
    return r.authorization == "Bearer test-token" ? Reply::json(200, {{"ice_servers", nlohmann::json::array()}})
                                                  : Reply::json(403, {{"error", "no webrtc for this account"}});
  });
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  run_session(host, handle_of(open_viewer(host.unified_pairing(), cloud, "viewer-token")));
  int viewer_ice_requests = 0;
  for (const auto& r : cloud.requests_to("/v1/vurn/ice-config"))
    viewer_ice_requests += r.authorization == "Bearer viewer-token";
  EXPECT_EQ(viewer_ice_requests, 1) << "WebRTC was tried first";
  EXPECT_EQ(cloud.connections(host.room, "stream", "viewer"), 1);
}

// WebRTC is refused to the viewer's account, and a viewer without a token reaches the host
// through the stream relay (in the clear: there is no secret to seal with), which refuses
// it: the host's refusal is the answer, not a failure of both ways. (A wrong token seals
// the frames with a secret the host does not share: it hears nothing it can read.)
TEST_F(RelayE2E, UnifiedPairingReportsTheHostsRefusalThroughTheStreamRelay) {
  FakeCloud cloud({.extra_tokens = {"viewer-token"}});
  cloud.route("POST", "/v1/vurn/ice-config", [](const fake_cloud::Request& r) {
    return r.authorization == "Bearer test-token" ? Reply::json(200, {{"ice_servers", nlohmann::json::array()}})
                                                  : Reply::json(403, {{"error", "no webrtc for this account"}});
  });
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  vurn_proto::Pairing p;
  p.room = host.room;
  p.unified = true;
  auto o = open_viewer(p.to_string(), cloud, "viewer-token", "", 10);
  EXPECT_EQ(o.handle, nullptr);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.text, "rejected (2): invalid token");
  EXPECT_EQ(cloud.connections(host.room, "stream", "viewer"), 1);
}

TEST_F(RelayE2E, UnifiedPairingFailingBothWaysNamesBothErrors) {
  FakeCloud cloud({.ice_config_status = 500});
  // No host in the room: the stream relay attempt gets no HelloAck.
  vurn_proto::Pairing p;
  p.room = "nobody-here";
  p.token = "tok";
  p.unified = true;
  auto o = open_viewer(p.to_string(), cloud, "test-token", nullptr, 2);
  EXPECT_EQ(o.handle, nullptr);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.text,
            "runtime: server-managed connect failed: WebRTC/TURN: runtime: ice-config: HTTP 500 Internal Server Error; "
            "TCP fallback: timeout");
}

// The cloud stream relay with every answer of the managed relay ticket request: the host
// falls back to the cloud API's own stream endpoint, warning only about real failures.
TEST_F(RelayE2E, RelayTicketAnswersFallBackToTheCloudStream) {
  struct Row {
    const char* name;
    Reply reply;
    const char* warning;  // "" for none
  };
  const Row rows[] = {
      {"404", Reply::json(404, {{"error", "no"}}), ""},
      {"405", Reply::text(405, ""), ""},
      {"503", Reply::text(503, "busy"), ""},
      {"500", Reply::text(500, "oops"), "error=relay-ticket: HTTP 500 Internal Server Error"},
      {"empty relay_base", Reply::json(200, {{"relay_base", ""}, {"relay_auth_token", "t"}}),
       "error=relay-ticket missing relay_base"},
      {"number as token", Reply::json(200, {{"relay_base", "http://127.0.0.1:9"}, {"relay_auth_token", 5}}),
       "error=relay-ticket missing token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogLines log;
    FakeCloud cloud;
    cloud.set_relay_ticket(row.reply);
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    host.push_screen();
    ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
    ASSERT_FALSE(cloud.requests_to("/v1/vurn/relay-ticket").empty());
    const auto req = cloud.requests_to("/v1/vurn/relay-ticket").front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.authorization, "Bearer test-token");
    EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"room", host.room}, {"role", "agent"}}));
    const std::string warning = "managed relay ticket unavailable; falling back to cloud-api stream";
    if (*row.warning) {
      EXPECT_TRUE(log.has(warning + " " + row.warning)) << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_FALSE(log.has(warning));
    }
    auto o = open_viewer(host.websocket_pairing, cloud);
    Handle h = handle_of(o);
    EXPECT_TRUE(host.sees(R"({"type":"connected")"));
  }
}

// The host's ICE server requests: ice-config first, turn-credentials only after 404 or
// 405; every other failure pauses the WebRTC listener and the next round asks again.
TEST_F(RelayE2E, HostIceRequestTable) {
  struct Row {
    const char* name;
    int ice_status;
    int turn_status;
    bool asks_turn;
    bool serves;  // a "c:" viewer gets through (else the listener keeps failing)
  };
  const Row rows[] = {
      {"ice 200", 200, 200, false, true},
      {"ice 404, turn 200", 404, 200, true, true},
      {"ice 405, turn 200", 405, 200, true, true},
      {"ice 500", 500, 200, false, false},
      {"ice 401", 401, 200, false, false},
      {"ice 404, turn 403", 404, 403, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud({.ice_config_status = row.ice_status, .turn_credentials_status = row.turn_status});
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    host.push_screen();
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to(row.asks_turn ? "/v1/vurn/turn-credentials" : "/v1/vurn/ice-config").empty(); }));
    for (const char* path : {"/v1/vurn/ice-config", "/v1/vurn/turn-credentials"}) {
      for (const auto& req : cloud.requests_to(path)) {
        EXPECT_EQ(req.method, "POST") << path;
        EXPECT_EQ(req.authorization, "Bearer test-token") << path;
        EXPECT_EQ(req.body, "") << path;
      }
    }
    if (row.serves) {
      EXPECT_TRUE(eventually([&] { return cloud.connected(host.room, "ws", "agent"); }));
      auto o = open_viewer(host.cloud_pairing, cloud);
      Handle h = handle_of(o);
      EXPECT_TRUE(host.sees(R"({"type":"connected")"));
      // Both ends asked; the host's one round did not fail.
      EXPECT_LE(cloud.requests_to("/v1/vurn/ice-config").size(), 2u);
    } else {
      // The round failed, the listener paused and asked anew.
      EXPECT_TRUE(eventually([&] { return cloud.requests_to("/v1/vurn/ice-config").size() >= 2; }));
    }
    if (!row.asks_turn) { EXPECT_TRUE(cloud.requests_to("/v1/vurn/turn-credentials").empty()); }
    if (row.asks_turn && !row.serves) {
      EXPECT_TRUE(eventually([&] { return cloud.requests_to("/v1/vurn/turn-credentials").size() >= 2; }));
    }
  }
}

// A managed relay ticket sends the host to a second relay; a share link whose invite
// names that relay brings the viewer there too.
TEST_F(RelayE2E, ManagedRelayTicketAndShareLinkMeetOnTheManagedRelay) {
  FakeCloud managed({.token = "managed-token"});
  FakeCloud cloud;
  cloud.set_relay_ticket(Reply::json(200, {{"relay_base", managed.base_url() + "/"}, {"relay_auth_token", "managed-token"}}));
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  vurn_agent_set_share_secret(host.agent, "share-s3cret");
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return managed.connected(host.room, "stream", "agent"); }));
  EXPECT_FALSE(cloud.connected(host.room, "stream", "agent"));
  cloud.add_share("ABCDEFGHIJKLMNOP1234", {{"room", host.room},
                                           {"token", guest_ticket("share-s3cret", host.room, 41)},
                                           {"transport", "websocket"},
                                           {"relay_base", managed.base_url()},
                                           {"relay_auth_token", "managed-token"}});
  auto h = handle_of(open_viewer("tessikshare://ABCDEFGHIJKLMNOP1234", cloud));
  auto connected = host.wait_event(R"({"type":"connected")");
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find(R"("link_id":41)"), std::string::npos) << *connected;
  // A guest ticket cannot seal: the sealed attempt gets no answer, the plain one does.
  EXPECT_EQ(managed.connections(host.room, "stream", "viewer"), 2);
  EXPECT_EQ(cloud.connections(host.room, "stream", "viewer"), 0);
  expect_frames(host, h.get());
}

// Share links over both transports: frames and input, a view-only ticket, revocation and
// the time limit.
class ShareLinks : public RelayE2E, public ::testing::WithParamInterface<bool> {
 protected:
  bool websocket() const { return GetParam(); }
  nlohmann::json invite(const Host& host, uint64_t link, bool view_only = false, uint32_t max_seconds = 0) {
    nlohmann::json j{{"room", host.room}, {"token", guest_ticket("share-s3cret", host.room, link, view_only, max_seconds)}};
    if (websocket()) j["transport"] = "websocket";
    return j;
  }
  void start(Host& host, FakeCloud& cloud) {
    vurn_agent_set_share_secret(host.agent, "share-s3cret");
    host.push_screen();
    ASSERT_TRUE(eventually(
        [&] { return cloud.connected(host.room, "stream", "agent") && cloud.connected(host.room, "ws", "agent"); }));
  }
};

TEST_P(ShareLinks, GuestSessionStreamsAndSendsInput) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  start(host, cloud);
  cloud.add_share("Share0000000000000001", invite(host, 7));
  run_session(host, handle_of(open_viewer("tessikshare://Share0000000000000001", cloud)));
  ASSERT_EQ(cloud.requests_to("/v1/vurn/shares/Share0000000000000001/redeem").size(), 1u);
  // Over the stream relay a guest ticket's sealed attempt goes unanswered first.
  EXPECT_EQ(cloud.connections(host.room, websocket() ? "stream" : "ws", "viewer"), websocket() ? 2 : 1);
}

TEST_P(ShareLinks, ViewOnlyGuestSendsNoInput) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  start(host, cloud);
  cloud.add_share("Share0000000000000002", invite(host, 8, true));
  auto h = handle_of(open_viewer("tessikshare://Share0000000000000002", cloud));
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  vurn_viewer_send_key(h.get(), 36, 0, true);
  vurn_viewer_send_mouse_move(h.get(), 0.1, 0.1);
  vurn_viewer_set_quality(h.get(), 1, false);
  ASSERT_TRUE(host.sees(R"({"type":"setQuality","level":1,"auto":false})"));
  for (const auto& e : host.events_for(300ms)) EXPECT_FALSE(e.starts_with(R"({"type":"input")")) << e;
}

TEST_P(ShareLinks, RevocationEndsTheSession) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  start(host, cloud);
  cloud.add_share("Share0000000000000003", invite(host, 9));
  auto h = handle_of(open_viewer("tessikshare://Share0000000000000003", cloud));
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  vurn_agent_revoke_link(host.agent, 9);
  EXPECT_TRUE(viewer_sees(h.get(), {R"({"reason":"disconnected by host","type":"kicked"})"}));
  EXPECT_TRUE(vurn_viewer_is_closed(h.get()));
  EXPECT_TRUE(host.sees(R"({"type":"disconnected")", 5s));
}

TEST_P(ShareLinks, TimeLimitEndsTheSession) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  start(host, cloud);
  cloud.add_share("Share0000000000000004", invite(host, 10, false, 2));
  auto h = handle_of(open_viewer("tessikshare://Share0000000000000004", cloud));
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  EXPECT_TRUE(viewer_sees(h.get(), {R"({"reason":"share link time limit reached","type":"kicked"})"}));
  EXPECT_TRUE(vurn_viewer_is_closed(h.get()));
  EXPECT_TRUE(host.sees(R"({"type":"disconnected")", 6s));
}

INSTANTIATE_TEST_SUITE_P(Transports, ShareLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "websocket" : "webrtc"; });

TEST_F(RelayE2E, AccountTokenGoesOnlyToTheCloudOrigin) {
  FakeCloud cloud;
  FakeCloud elsewhere;
  cloud.add_share("Share0000000000000005", {{"room", "room5"}, {"token", "gt1.x.y"}, {"transport", "websocket"},
                                            {"relay_base", elsewhere.base_url()}});
  auto o = open_viewer("tessikshare://Share0000000000000005", cloud);
  EXPECT_EQ(o.handle, nullptr);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.text, "vurn relay link missing relay ticket");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(RelayE2E, ApprovalHoldsMediaUntilApproved) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token", .require_approval = true});
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  auto h = handle_of(open_viewer(host.websocket_pairing, cloud));
  auto connected = host.wait_event(R"({"type":"connected")");
  ASSERT_TRUE(connected);
  EXPECT_TRUE(viewer_sees(h.get(), {R"({"type":"pendingApproval"})"}));
  size_t len = 0;
  uint64_t pts = 0;
  uint8_t key = 0;
  std::vector<std::vector<uint8_t>> before;
  for (int n = 0; n < 20; ++n) {
    before.push_back(access_unit(n, true));
    vurn_agent_push_video_frame(host.agent, 0, before.back().data(), before.back().size(), n, true);
    uint8_t* data = vurn_viewer_poll_frame(h.get(), 25, &len, &pts, &key);
    EXPECT_EQ(data, nullptr) << "a frame went out before approval";
    if (data) vurn_viewer_free_bytes(data, len);
  }
  vurn_agent_approve_session(host.agent, number_in(*connected, "session_key"));
  // A busy host may still be handling the last frame pushed while pending: it goes out
  // once approved.
  expect_frames(host, h.get(), before);
}

TEST_F(RelayE2E, KickEndsARelayedSession) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "ws", "agent"); }));
  auto h = handle_of(open_viewer(host.cloud_pairing, cloud));
  auto connected = host.wait_event(R"({"type":"connected")");
  ASSERT_TRUE(connected);
  vurn_agent_kick_session(host.agent, number_in(*connected, "session_key"));
  EXPECT_TRUE(viewer_sees(h.get(), {R"({"reason":"disconnected by host","type":"kicked"})"}));
  EXPECT_TRUE(vurn_viewer_is_closed(h.get()));
  EXPECT_TRUE(host.sees(R"({"type":"disconnected")", 5s));
}

// Direct viewers are accepted beside the relay listeners: while a relayed viewer is
// served inline and while the relay listeners pause after failures.
TEST_F(RelayE2E, DirectViewersWhileARelayedViewerIsServed) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  auto relayed = handle_of(open_viewer(host.websocket_pairing, cloud));
  ASSERT_TRUE(host.sees(R"({"type":"connected")"));
  auto r = vurn_viewer_open(host.pairing.c_str(), "direct", 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
  Handle direct(r.handle, vurn_viewer_close);
  ASSERT_NE(r.handle, nullptr) << take_text(r.error_message);
  ASSERT_TRUE(host.sees(R"({"type":"connected","name":"direct")"));
  expect_frames(host, direct.get());
  expect_frames(host, relayed.get());
}

TEST_F(RelayE2E, DirectViewersWhileTheRelayListenersPause) {
  FakeCloud cloud({.ice_config_status = 500});  // every round fails at once and pauses 2 s
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("/v1/vurn/ice-config").size() >= 2; }));
  for (int i = 0; i < 3; ++i) {
    auto r = vurn_viewer_open(host.pairing.c_str(), "direct", 800, 600, 5, nullptr, nullptr, nullptr, 1.0f);
    Handle direct(r.handle, vurn_viewer_close);
    ASSERT_NE(r.handle, nullptr) << take_text(r.error_message);
    expect_frames(host, direct.get());
  }
}

// Shortened pauses of the relay listeners for the hosts of one test.
class ShortPauses {
 public:
  explicit ShortPauses(vurn_agent_ffi::RetryPolicy p) : before_(vurn_agent_ffi::listener_retry_policy()) {
    vurn_agent_ffi::set_listener_retry_policy(p);
  }
  ~ShortPauses() { vurn_agent_ffi::set_listener_retry_policy(before_); }

 private:
  vurn_agent_ffi::RetryPolicy before_;
};

// A loopback TCP port where nothing listens (bound once, then let go).
uint16_t unused_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

const vurn_agent_ffi::RetryPolicy kShortPauses{100ms, 1600ms, 60s};
// The pause after the n-th failure in a row (from 0) before its random part, and the most
// a loaded machine may add to the random part (the attempt itself, the cloud's answer).
std::chrono::milliseconds shortest_pause(size_t n) {
  return std::min<std::chrono::milliseconds>(kShortPauses.first * (1 << std::min<size_t>(n, 8)), kShortPauses.longest);
}
constexpr auto kSlack = 1000ms;

// When the cloud saw each request to `path` while `until` says go on (polled every 5 ms).
template <class Until>
std::vector<Clock::time_point> arrivals(const FakeCloud& cloud, const std::string& path, Until until) {
  std::vector<Clock::time_point> out;
  while (until(out)) {
    const auto now = Clock::now();
    for (size_t n = cloud.requests_to(path).size(); out.size() < n;) out.push_back(now);
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

std::vector<long> gaps_ms(const std::vector<Clock::time_point>& at) {
  std::vector<long> out;
  for (size_t i = 1; i < at.size(); ++i)
    out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count()));
  return out;
}

size_t lines_with(const LogLines& log, const std::string& part) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(part) != std::string::npos;
  return n;
}

// A cloud that refuses the host (its token is not the cloud's): the relay ticket, the
// stream relay and the signalling room answer 401. The host asks again after pauses
// that double up to the longest, plus at most a quarter, and says so once per listener.
TEST_F(RelayE2E, ARefusingCloudIsAskedAfterDoublingPausesAndTheLogSaysItOnce) {
  ShortPauses pauses(kShortPauses);
  LogLines log;
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "revoked-token"});
  const auto start = Clock::now();
  const auto at = arrivals(cloud, "/v1/vurn/relay-ticket", [&](const auto&) { return Clock::now() - start < 8s; });
  const auto gaps = gaps_ms(at);
  SCOPED_TRACE(::testing::PrintToString(gaps));
  ASSERT_GE(gaps.size(), 5u) << "the host stopped asking";
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], shortest_pause(i).count()) << "gap " << i;
    EXPECT_LE(gaps[i], (shortest_pause(i) * 5 / 4 + kSlack).count()) << "gap " << i;
  }
  EXPECT_GT(cloud.unauthorized(), 0);
  for (const char* listener : {"[serve] cloud stream relay listener failed", "[serve] WebRTC listener failed"})
    EXPECT_EQ(lines_with(log, listener), 1u) << listener << "\n" << ::testing::PrintToString(log.lines());
  EXPECT_EQ(lines_with(log, "managed relay ticket unavailable; falling back to cloud-api stream"), 1u);
  EXPECT_EQ(lines_with(log, "error=relay-ticket: HTTP 401 Unauthorized"), 1u);
}

// The stream relay dropping the host's connection after it let the host in is no
// refusal: the host connects again after the shortest pause each time, and says nothing.
TEST_F(RelayE2E, ADroppedStreamRelayConnectionIsTakenUpAgainAfterTheShortestPause) {
  ShortPauses pauses(kShortPauses);
  LogLines log;
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  for (int i = 1; i <= 6; ++i) {
    cloud.drop(host.room, "stream", "agent");
    const auto dropped = Clock::now();
    ASSERT_TRUE(eventually([&] { return cloud.connections(host.room, "stream", "agent") > i; })) << "drop " << i;
    EXPECT_LE(Clock::now() - dropped, shortest_pause(0) * 5 / 4 + kSlack) << "drop " << i;
  }
  EXPECT_EQ(lines_with(log, "[serve] cloud stream relay listener failed"), 0u) << ::testing::PrintToString(log.lines());
}

// A viewer through the listener ends the row of failures: the next failure is followed
// by the shortest pause again, and said again. A host started anew (as a change of its
// settings does) asks at once, and after the shortest pause.
TEST_F(RelayE2E, AViewerOrANewHostStartsTheBackOffAgain) {
  ShortPauses pauses(kShortPauses);
  LogLines log;
  // While `refusing`, the ticket names a relay where nothing listens: each attempt fails.
  std::atomic<bool> refusing{true};
  const std::string dead = "http://127.0.0.1:" + std::to_string(unused_tcp_port());
  FakeCloud cloud;
  cloud.route("POST", "/v1/vurn/relay-ticket", [&](const fake_cloud::Request&) {
    return refusing ? Reply::json(200, {{"relay_base", dead}, {"relay_auth_token", "t"}}) : Reply::json(404, {});
  });
  const std::string path = "/v1/vurn/relay-ticket";
  {
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    host.push_screen();
    auto grown = arrivals(cloud, path, [](const auto& at) { return at.size() < 7; });
    const auto before = gaps_ms(grown);
    EXPECT_GE(before.back(), shortest_pause(before.size() - 1).count()) << ::testing::PrintToString(before);

    // The cloud's own stream relay admits the host at its next attempt; a viewer comes.
    refusing = false;
    ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }, 10s));
    {
      Handle h = handle_of(open_viewer(host.websocket_pairing, cloud));
      ASSERT_TRUE(host.sees(R"({"type":"connected")"));
      refusing = true;
    }
    ASSERT_TRUE(host.sees(R"({"type":"disconnected")", 5s));
    const size_t asked = cloud.requests_to(path).size();
    auto after = arrivals(cloud, path, [&](const auto& at) { return at.size() < asked + 3; });
    after.erase(after.begin(), after.begin() + static_cast<long>(asked));
    const auto again = gaps_ms(after);
    SCOPED_TRACE(::testing::PrintToString(before) + " then " + ::testing::PrintToString(again));
    EXPECT_LE(again[0], (shortest_pause(0) * 5 / 4 + kSlack).count()) << "the row went on after the viewer";
    EXPECT_EQ(lines_with(log, "[serve] cloud stream relay listener failed"), 2u)
        << ::testing::PrintToString(log.lines());
  }
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  const size_t asked = cloud.requests_to(path).size();
  const auto started = Clock::now();
  auto fresh = arrivals(cloud, path, [&](const auto& at) { return at.size() < asked + 2 && Clock::now() - started < 10s; });
  ASSERT_EQ(fresh.size(), asked + 2);
  EXPECT_LE(fresh[asked] - started, kSlack) << "the new host did not ask at once";
  EXPECT_LE(fresh[asked + 1] - fresh[asked], shortest_pause(0) * 5 / 4 + kSlack) << "the new host went on with the row";
}

// Shutdown ends the serve loop at once whether it listens, pauses or serves inline. "At
// once" is well below what waiting would take (the rest of a 2 s pause, a 30 s request),
// with room for a loaded machine.
constexpr long kAtOnceMs = 1500;

TEST_F(RelayE2E, ShutdownIsImmediateInEveryState) {
  {
    FakeCloud cloud;
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
    EXPECT_LT(host.shutdown_ms(), kAtOnceMs) << "listening";
  }
  {
    FakeCloud cloud({.ice_config_status = 500});
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    ASSERT_TRUE(eventually([&] { return cloud.requests_to("/v1/vurn/ice-config").size() >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(host.shutdown_ms(), kAtOnceMs) << "pausing";
  }
  {
    FakeCloud cloud;
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    host.push_screen();
    ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
    auto h = handle_of(open_viewer(host.websocket_pairing, cloud));
    ASSERT_TRUE(host.sees(R"({"type":"connected")"));
    EXPECT_LT(host.shutdown_ms(), kAtOnceMs) << "serving inline";
  }
  {
    // A cloud that never answers: the listeners are stuck in their requests.
    FakeCloud cloud;
    cloud.script("POST", "/v1/vurn/relay-ticket", Reply::hang(), false);
    cloud.script("POST", "/v1/vurn/ice-config", Reply::hang(), false);
    Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
    ASSERT_TRUE(eventually([&] { return cloud.requests_to("/v1/vurn/relay-ticket").size() >= 1; }));
    EXPECT_LT(host.shutdown_ms(), kAtOnceMs) << "waiting on the cloud";
  }
}

// A self-hosted stream relay admits the host only with a ticket signed for its room with
// the relay's secret, made anew for every round.
TEST_F(RelayE2E, StandaloneRelayChecksSignedTickets) {
  FakeCloud relay({.relay_secret = "relay-s3cret"});
  {
    Host host({.ws_url = relay.base_url(), .ws_secret = "relay-s3cret"});
    host.push_screen();
    ASSERT_TRUE(eventually([&] { return relay.connected(host.room, "stream", "agent"); }));
    EXPECT_EQ(relay.unauthorized(), 0);
    auto ups = relay.requests_to("/v1/vurn/rooms/" + host.room + "/stream");
    ASSERT_FALSE(ups.empty());
    EXPECT_TRUE(ups[0].authorization.starts_with("Bearer v1.")) << ups[0].authorization;
    auto s = vurn_client::webrtc_session::WebsocketSession::open(host.room, host.token, "relay-viewer", 1280, 720, 2.0f,
                                                                 relay.base_url(), "test-token", 10,
                                                                 vurn_proto::next_session_key());
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE((*s)->sealed());
    ASSERT_TRUE(host.sees(R"({"type":"connected","name":"relay-viewer")"));
    auto frame = push_until_frame(host, [&](uint32_t ms) { return (*s)->poll_frame(ms); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, access_unit(frame->pts, true));
  }
  // A host with another secret is refused, round after round.
  FakeCloud other({.relay_secret = "relay-s3cret"});
  Host host({.ws_url = other.base_url(), .ws_secret = "not-the-secret"});
  ASSERT_TRUE(eventually([&] { return other.unauthorized() >= 2; }, 8s));
  EXPECT_FALSE(other.connected(host.room, "stream", "agent"));
}

}  // namespace
