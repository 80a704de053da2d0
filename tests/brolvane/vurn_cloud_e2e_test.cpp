// brolvane_vurn_open's routes through the cloud, against the fake cloud and our host:
// "c:" over WebRTC, "w:" through the stream relay, links and share links, and the
// code table of every failure (arguments, preconditions, refusals, link resolution).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "brolvane.h"
#include "fake_cloud.hpp"
#include "relay_host.hpp"

namespace brolvane_cloud_e2e {

using namespace relay_test;
using fake_cloud::FakeCloud;
using fake_cloud::Reply;

// Result of an open with its message copied into a string. The handle is a plain pointer: whoever
// receives the outcome must close it.
struct OpenOutcome {
  BrolvaneVurnHandle handle = nullptr;
  int32_t code = 0;
  std::string text;
};

// The default time limit only bounds a failure: on a busy machine a WebRTC open can take
// longer than the product's usual 10 s.
OpenOutcome open_with(const char* pairing, const char* base, const char* token, const char* key = nullptr,
                      uint32_t timeout = 30, const char* name = "cloud-viewer") {
  // The name, size, scale 2 and session key 4242 are fixed here because drive_session matches them
  // in the host's events. Change both together.
  auto r = brolvane_vurn_open(pairing, name, 1280, 720, timeout, base, token, key, 2.0f, 4242);
  // The message is copied before it is freed on the next line; a null message becomes an empty
  // text.
  OpenOutcome o{static_cast<BrolvaneVurnHandle>(r.handle), r.error_code, r.error_message ? r.error_message : ""};
  brolvane_free_string(r.error_message);
  return o;
}

class BrolvaneVurnCloud : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so it is in place before any host or viewer is
  // created.
  static void SetUpTestSuite() { pin_ice_to_loopback(); }
};

// Connected, a frame with its display, an input event, and the end at close.
void drive_session(Host& host, const OpenOutcome& o) {
  // A failed ASSERT leaves only this function; the calling test goes on with its own checks.
  ASSERT_NE(o.handle, nullptr) << o.code << " " << o.text;
  // Owns the session so that an early return from a later ASSERT still closes it.
  std::unique_ptr<BrolvaneVurnSession, void (*)(BrolvaneVurnHandle)> h(o.handle, brolvane_vurn_close);
  EXPECT_EQ(host.wait_event(R"({"type":"connected")"),
            R"({"type":"connected","name":"cloud-viewer","width":1280,"height":720,"scale":2,"session_key":4242,"link_id":null})");
  uint8_t* data = nullptr;
  size_t len = 0;
  uint64_t pts = 0;
  uint8_t key = 0;
  // Starts at a value other than the expected 0, so a poll that leaves the display unwritten fails
  // the check below.
  uint32_t display = 99;
  // Keeps each pushed unit at index n, matching its timestamp 1000 + n, because the frame that
  // arrives need not be the first one pushed.
  std::vector<std::vector<uint8_t>> pushed;
  for (uint64_t n = 0; n < 400 && data == nullptr; ++n) {
    pushed.push_back(access_unit(n, true, 20000));
    vurn_agent_push_video_frame(host.agent, 0, pushed.back().data(), pushed.back().size(), 1000 + n, true);
    data = brolvane_vurn_poll_frame(h.get(), 25, &len, &pts, &key, &display);
  }
  ASSERT_NE(data, nullptr);
  // A timestamp of 1003 selects pushed[3]. at() throws if the timestamp belongs to no pushed unit.
  EXPECT_EQ(std::vector<uint8_t>(data, data + len), pushed.at(pts - 1000));
  EXPECT_EQ(key, 1);
  EXPECT_EQ(display, 0u);
  brolvane_bytes_free(data, len);
  brolvane_vurn_send_key(h.get(), 12, 1, true);
  EXPECT_TRUE(host.sees(R"({"type":"input","event":{"kind":"keyDown","keycode":12,"modifiers":1}})"));
  EXPECT_FALSE(brolvane_vurn_is_closed(h.get()));
  // release() gives up ownership first, so the deleter does not close the handle a second time.
  // Closing here rather than at scope end lets the next line wait for the goodbye.
  brolvane_vurn_close(h.release());
  EXPECT_TRUE(host.sees(R"({"type":"disconnected","session_key":4242)", 3s));
}

TEST_F(BrolvaneVurnCloud, CloudPairingOverWebrtc) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  // The open must not start before the agent is connected on "ws", the channel this route needs;
  // the relay tests wait for "stream" instead.
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "ws", "agent"); }));
  drive_session(host, open_with(host.cloud_pairing.c_str(), cloud.base_url().c_str(), "test-token"));
  // Zero viewer connections on the relay shows that the session did not quietly fall back to it.
  EXPECT_EQ(cloud.connections(host.room, "stream", "viewer"), 0);
}

TEST_F(BrolvaneVurnCloud, WebsocketPairingThroughTheStreamRelay) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  drive_session(host, open_with(host.websocket_pairing.c_str(), cloud.base_url().c_str(), "test-token"));
}

// A share link without a transport tries WebRTC first and falls back to the stream
// relay when the viewer's account may not use WebRTC.
TEST_F(BrolvaneVurnCloud, ShareLinkTriesWebrtcThenTheStreamRelay) {
  FakeCloud cloud({.extra_tokens = {"viewer-token"}});
  // The answer depends on the bearer token: the host gets an empty server list, the viewer a 403.
  // The route is set before the host is created, so the host's own request meets it too.
  cloud.route("POST", "/v1/vurn/ice-config", [](const fake_cloud::Request& r) {
    return r.authorization == "Bearer test-token" ? Reply::json(200, {{"ice_servers", nlohmann::json::array()}})
                                                  : Reply::json(403, {{"error", "no webrtc for this account"}});
  });
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  // The invite names no transport, which is what leaves the viewer free to try both.
  const nlohmann::json invite{{"room", host.room}, {"token", host.token}};
  // The invite is captured by value because the cloud keeps the handler and calls it later.
  cloud.route("POST", "/v1/vurn/shares/Share0000000000000042/redeem",
              [invite](const fake_cloud::Request&) { return Reply::json(200, invite); });
  drive_session(host, open_with("tessikshare://Share0000000000000042", cloud.base_url().c_str(), "viewer-token"));
  int viewer_ice = 0;
  // Adds 1 for each request with the viewer's token; requests made with the host's token count as
  // 0.
  for (const auto& r : cloud.requests_to("/v1/vurn/ice-config")) viewer_ice += r.authorization == "Bearer viewer-token";
  EXPECT_EQ(viewer_ice, 1) << "WebRTC was tried first";
  EXPECT_EQ(cloud.connections(host.room, "stream", "viewer"), 1);
}

// A link resolves to the host's room; its empty ticket is replaced by the connection key;
// without an account token the resolution sends no bearer token.
TEST_F(BrolvaneVurnCloud, LinkResolvesAndOpensOverTheStreamRelay) {
  FakeCloud cloud;
  Host host({.cloud_base = cloud.base_url(), .cloud_token = "test-token"});
  ASSERT_NE(host.agent, nullptr);
  host.push_screen();
  ASSERT_TRUE(eventually([&] { return cloud.connected(host.room, "stream", "agent"); }));
  // The empty token forces the open to use the connection key, passed below as host.token.
  cloud.add_link("Link42", {{"room", host.room}, {"token", ""}, {"transport", "websocket"}});
  drive_session(host, open_with("tessiklink://Link42", cloud.base_url().c_str(), "test-token", host.token.c_str()));
  auto resolved = cloud.requests_to("/v1/vurn/links/Link42");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].method, "GET");
  EXPECT_EQ(resolved[0].authorization, "Bearer test-token");

  // No account token: resolution without one, then the server-managed step needs it.
  auto o = open_with("tessiklink://Link42", cloud.base_url().c_str(), nullptr, host.token.c_str());
  EXPECT_EQ(o.handle, nullptr);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.text, "vurn relay link missing relay ticket");
  resolved = cloud.requests_to("/v1/vurn/links/Link42");
  // The list keeps earlier requests, so the second open brings it to two and its own entry is at
  // index 1.
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_FALSE(resolved[1].has_authorization);
}

// The account token goes to the relay an invite names only when that relay is the cloud
// API's own origin; another origin needs the invite's relay token.
TEST_F(BrolvaneVurnCloud, AccountTokenOnlyToTheCloudOrigin) {
  FakeCloud cloud;
  // A second fake cloud has a different origin and records whatever reaches it.
  FakeCloud other;
  cloud.add_share("Share0000000000000007", {{"room", "room7"}, {"token", "tok"}, {"transport", "websocket"},
                                            {"relay_base", other.base_url()}});
  // An account token is supplied, yet the result is the missing ticket error: the token is not
  // used for the foreign relay.
  auto o = open_with("tessikshare://Share0000000000000007", cloud.base_url().c_str(), "test-token");
  EXPECT_EQ(o.handle, nullptr);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.text, "vurn relay link missing relay ticket");
  EXPECT_TRUE(other.requests().empty()) << "nothing reached the other relay";

  // The same origin written differently is the cloud's own: the account token is used
  // (and the open runs into the time limit, as nobody is in the room).
  cloud.add_share("Share0000000000000008", {{"room", "room8"}, {"token", "tok"}, {"transport", "websocket"},
                                            {"relay_base", cloud.base_url() + "/"}});
  o = open_with("tessikshare://Share0000000000000008", cloud.base_url().c_str(), "test-token", nullptr, 2);
  EXPECT_EQ(o.handle, nullptr);
  // Code 4 instead of 3 shows that the ticket check was passed and the time ran out while
  // connecting.
  EXPECT_EQ(o.code, 4) << o.text;
  EXPECT_EQ(o.text, "timeout");
  EXPECT_GE(cloud.connections("room8", "stream", "viewer"), 1);
}

// Each row is one failing open with its expected code and text. The cloud's scripted answers must
// be in place before the rows run.
TEST_F(BrolvaneVurnCloud, CodeTable) {
  FakeCloud cloud;
  const std::string base = cloud.base_url();
  // The rows store raw pointers into base, c_text and w_text, so these strings must stay alive and
  // unchanged until the loop ends.
  const char* b = base.c_str();
  // Has no token, so the "c: without key" row, which passes an empty key as well, has nothing to
  // connect with.
  vurn_proto::Pairing c_pairing;
  c_pairing.room = "room-c";
  c_pairing.cloudflare = true;
  const std::string c_text = c_pairing.to_string();  // empty token
  vurn_proto::Pairing w_pairing;
  w_pairing.room = "room-w";
  w_pairing.token = "tok";
  w_pairing.websocket = true;
  const std::string w_text = w_pairing.to_string();

  auto reply = [](int status, const char* error) { return Reply::json(status, {{"error", error}}); };
  // Statuses repeat, so the code must depend on the error text: 410 gives 10 for revoked but 9 for
  // expired, and 403 gives 14 for the booking but 12 for not allowed.
  const std::pair<std::string, Reply> refusals[] = {
      {"Refuse00000000000001", reply(410, "share link revoked")},
      {"Refuse00000000000002", reply(410, "share link expired")},
      {"Refuse00000000000003", reply(403, "outside your booking")},
      {"Refuse00000000000004", reply(403, "not allowed")},
      {"Refuse00000000000005", reply(409, "redemption limit reached")},
  };
  for (const auto& [code, r] : refusals) cloud.script("POST", "/v1/vurn/shares/" + code + "/redeem", r);
  cloud.script("GET", "/v1/vurn/links/Gone42", Reply::json(404, {{"error", "no such link"}}), false);
  // Never answers, so the resolution runs into the time limit. That timeout has code 3, while one
  // in the room, as in the last row, has code 4.
  cloud.script("GET", "/v1/vurn/links/Slow42", Reply::hang(), false);

  // Null and empty strings are separate cases for base, token and key, so both appear in the
  // table.
  struct Row {
    const char* name;
    const char* pairing;
    const char* base;
    const char* token;
    const char* key;
    int32_t code;
    std::string text;  // exact, or a prefix when it ends with '*'
  };
  // In the refusal rows the number inside the text is one below the returned code: "rejected (9)"
  // comes with code 10. A row that tests a late check must satisfy the earlier ones; "c: without
  // key" therefore supplies base and token.
  const Row rows[] = {
      {"null pairing", nullptr, b, "test-token", nullptr, 1, "null pairing"},
      {"pairing not UTF-8", "vurnpair:1:\xFF", b, "test-token", nullptr, 1, "null pairing"},
      {"garbage", "garbage", b, "test-token", nullptr, 2, "invalid pairing"},
      {"link code too short", "tessiklink://abc", b, "test-token", nullptr, 2, "invalid pairing"},
      {"link without base", "tessiklink://Link42", nullptr, "test-token", nullptr, 3,
       "vurn link requires a signed-in cloud account"},
      {"link with empty base", "tessiklink://Link42", "", "test-token", nullptr, 3,
       "vurn link requires a signed-in cloud account"},
      {"link unknown", "tessiklink://Gone42", b, "test-token", nullptr, 3, "runtime: *"},
      {"link resolution times out", "tessiklink://Slow42", b, "test-token", nullptr, 3, "timeout"},
      {"share with empty token", "tessikshare://Share0000000000000042", b, "", nullptr, 3,
       "share link requires a signed-in cloud account"},
      {"share without base", "tessikshare://Share0000000000000042", nullptr, "test-token", nullptr, 3,
       "share link requires a signed-in cloud account"},
      {"share revoked", "tessikshare://Refuse00000000000001", b, "test-token", nullptr, 10, "rejected (9): *"},
      {"share expired", "tessikshare://Refuse00000000000002", b, "test-token", nullptr, 9, "rejected (8): *"},
      {"share not booked", "tessikshare://Refuse00000000000003", b, "test-token", nullptr, 14, "rejected (13): *"},
      {"share not allowed", "tessikshare://Refuse00000000000004", b, "test-token", nullptr, 12, "rejected (11): *"},
      {"share full", "tessikshare://Refuse00000000000005", b, "test-token", nullptr, 13, "rejected (12): *"},
      {"c: without token", c_text.c_str(), b, nullptr, nullptr, 3, "cloud relay pairing requires a signed-in cloud account"},
      {"c: without base", c_text.c_str(), nullptr, "test-token", nullptr, 3,
       "cloud relay pairing requires a signed-in cloud account"},
      {"c: without key", c_text.c_str(), b, "test-token", "", 3, "this pairing needs a connection key"},
      {"w: nobody in the room", w_text.c_str(), b, "test-token", nullptr, 4, "timeout"},
  };
  for (const auto& row : rows) {
    // Adds the row's name to any failure message, since all rows share the same checks.
    SCOPED_TRACE(row.name);
    // The limit of 2 s keeps the rows that must time out short.
    auto o = open_with(row.pairing, row.base, row.token, row.key, 2);
    EXPECT_EQ(o.handle, nullptr);
    // Normally passes null, so it also covers closing a null handle. If an open succeeds
    // unexpectedly, it ends that session before the next row.
    brolvane_vurn_close(o.handle);
    EXPECT_EQ(o.code, row.code) << o.text;
    // A trailing star means prefix match: "rejected (9): *" requires the text to start with
    // "rejected (9): " and ignores the rest.
    if (row.text.ends_with('*'))
      EXPECT_TRUE(o.text.starts_with(row.text.substr(0, row.text.size() - 1))) << o.text;
    else
      EXPECT_EQ(o.text, row.text);
  }
}

}  // namespace brolvane_cloud_e2e
