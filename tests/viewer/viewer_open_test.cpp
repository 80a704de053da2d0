// vurn_viewer_open's argument checks and the preconditions of each route.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "fake_cloud.hpp"
#include "vurn_agent.h"
#include "vurn_proto/pairing.hpp"
#include "vurn_viewer.h"

namespace {

// Checks how opening a viewer fails: by argument, by route, by cancellation and by time limit.
// Most tests go through one helper that opens, expects no handle, and copies the error into this
// struct so that the C string can be freed at once. A fake cloud answers link lookups, and a
// silent UDP port stands in for a host that never replies. Cancellation needs a second thread,
// because an open blocks its caller until it ends.
struct Opened {
  int32_t code;
  std::string text;
  bool has_text;
};

Opened open(const char* pairing, const char* base = nullptr, const char* token = nullptr, const char* key = nullptr,
            uint32_t timeout = 2) {
  VurnViewerOpenResult r = vurn_viewer_open(pairing, "tester", 800, 600, timeout, base, token, key, 1.0f);
  // No case here may succeed. A handle that appears anyway is reported and closed, so the session
  // does not outlive the check.
  EXPECT_EQ(r.handle, nullptr);
  if (r.handle) vurn_viewer_close(r.handle);
  // The text is copied before the free below; a null message becomes an empty string, and has_text
  // keeps the two apart.
  Opened o{r.error_code, r.error_message ? r.error_message : "", r.error_message != nullptr};
  vurn_agent_free_string(r.error_message);
  return o;
}

// The flags choose the route the pairing text names, and an empty token gives a pairing that
// carries no key of its own.
std::string room_pairing(bool cloudflare, bool websocket, bool unified, std::string token) {
  vurn_proto::Pairing p;
  p.room = "room-42";
  p.token = std::move(token);
  p.cloudflare = cloudflare;
  p.websocket = websocket;
  p.unified = unified;
  return p.to_string();
}

constexpr char kFingerprint[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Each route's own checks come before any network use; where a route gets as far as the
// network, an address that refuses connections gives its error text.
TEST(ViewerOpen, ArgumentChecksAndRoutePreconditions) {
  // Sixteen characters follow the scheme; the 15-character case below drops the last one and must
  // fail as an invalid pairing.
  const std::string share = "tessikshare://abcdefghijklmnop";
  const std::string cf = room_pairing(true, false, false, "tok");
  const std::string cf_no_token = room_pairing(true, false, false, "");
  const std::string ws = room_pairing(false, true, false, "tok");
  const std::string ws_no_token = room_pairing(false, true, false, "");
  const std::string unified = room_pairing(false, false, true, "tok");
  // The text ends in a colon, so the token field is present but empty.
  const std::string direct_no_token = "vurnpair:1:127.0.0.1:9:" + std::string(kFingerprint) + ":";
  const char* dead = "http://127.0.0.1:1";  // nothing listens there
  struct Case {
    const char* name;
    // An empty optional becomes a real null pointer at the call, which an empty string could not
    // express.
    std::optional<std::string> pairing;
    const char* base;
    const char* token;
    const char* key;
    int32_t code;
    const char* text;  // a prefix when it ends in a space
  };
  // Empty and null values differ by route. A share link with an empty base and token still tries
  // to redeem, and an empty key counts as given for a cloud pairing, while a link treats an empty
  // base as missing. Rows that use the dead address pass their route's checks first, so their
  // error names the network step that failed.
  const Case cases[] = {
      {"null pairing", std::nullopt, nullptr, nullptr, nullptr, 1, "null pairing"},
      {"non-UTF-8 pairing", std::string("vurnpair:\xC3\x28"), nullptr, nullptr, nullptr, 1, "null pairing"},
      {"15-character share code", "tessikshare://abcdefghijklmno", "b", "t", nullptr, 2, "invalid pairing"},
      {"garbage", "hello", nullptr, nullptr, nullptr, 2, "invalid pairing"},
      {"share link, no token", share, "http://127.0.0.1:1", nullptr, nullptr, 3,
       "share link requires a signed-in cloud account"},
      {"share link, non-UTF-8 base", share, "\xFF", "t", nullptr, 3, "share link requires a signed-in cloud account"},
      {"share link, empty cloud values (redemption attempted)", share, "", "", nullptr, 3, "runtime: share redeem: "},
      {"share link, cloud refuses connections", share, dead, "t", nullptr, 3, "runtime: share redeem: "},
      {"cloud pairing without base, with token", cf, nullptr, "t", nullptr, 3,
       "cloudflare-turn pairing requires a signed-in cloud account"},
      {"cloud pairing without token or key", cf_no_token, "b", "t", nullptr, 3, "this pairing needs a connection key"},
      {"cloud pairing with empty key (WebRTC attempted)", cf_no_token, dead, "t", "", 3, "runtime: ice-config: "},
      {"cloud pairing with token (WebRTC attempted)", cf, dead, "t", nullptr, 3, "runtime: ice-config: "},
      {"websocket pairing without base", ws, nullptr, "t", nullptr, 3,
       "cloud relay pairing requires a signed-in cloud account"},
      {"websocket pairing without token or key", ws_no_token, "b", "t", nullptr, 3,
       "this pairing needs a connection key"},
      {"websocket pairing (stream relay attempted)", ws, dead, "t", nullptr, 3, "runtime: signaling: stream connect: "},
      {"unified pairing without token", unified, "b", nullptr, nullptr, 3,
       "cloud relay pairing requires a signed-in cloud account"},
      {"unified pairing (both attempted)", unified, dead, "t", nullptr, 3,
       "runtime: server-managed connect failed: WebRTC/TURN: runtime: ice-config: "},
      {"direct pairing without token or key", direct_no_token, nullptr, nullptr, nullptr, 3,
       "runtime: this pairing needs a connection key"},
      {"link without base", "tessiklink://abcdef12", nullptr, "t", nullptr, 3,
       "vurn link requires a signed-in cloud account"},
      {"link with an empty base", "tessiklink://abcdef12", "", "t", "k", 3,
       "vurn link requires a signed-in cloud account"},
      {"link, cloud refuses connections", "tessiklink://abcdef12", dead, "t", "k", 3, "runtime: vurn link resolve: "},
      {"link code too short", "tessiklink://abc", dead, "t", "k", 2, "invalid pairing"},
  };
  for (const auto& c : cases) {
    auto o = open(c.pairing ? c.pairing->c_str() : nullptr, c.base, c.token, c.key);
    EXPECT_EQ(o.code, c.code) << c.name;
    const std::string want = c.text;
    // A trailing space marks a prefix: what follows "runtime: ice-config: ", for instance, depends
    // on the network error and is not compared.
    if (want.ends_with(' '))
      EXPECT_TRUE(o.text.starts_with(want)) << c.name << ": " << o.text;
    else
      EXPECT_EQ(o.text, want) << c.name;
  }
}

// A desktop's unified link: resolved through the account's cloud, then the session its
// invite names; what the invite lacks is said before any session is tried.
TEST(ViewerOpen, LinksOpenTheSessionTheirInviteNames) {
  fake_cloud::FakeCloud cloud;
  // This invite names a room but brings no ticket, so the open can go on only with a key from the
  // caller.
  cloud.add_link("nokey123", {{"room", "room-42"}});
  cloud.add_link("relay123", {{"room", "room-42"}, {"relay_base", "http://127.0.0.1:1"}, {"transport", "websocket"}});
  const std::string base = cloud.base_url();
  struct Case {
    const char* name;
    const char* pairing;
    const char* token;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"no ticket and no key", "tessiklink://nokey123#n=studio", "test-token", nullptr,
       "this pairing needs a connection key"},
      {"unknown link", "tessiklink://gone1234", "test-token", "k", "runtime: vurn link resolve: HTTP 404"},
      {"a relay of its own without a ticket for it", "tessiklink://relay123", "test-token", "k",
       "vurn relay link missing relay ticket"},
  };
  for (const auto& c : cases) {
    auto o = open(c.pairing, base.c_str(), c.token, c.key);
    EXPECT_EQ(o.code, 3) << c.name;
    // Only the start is compared, which leaves room for further detail after a text such as "HTTP
    // 404".
    EXPECT_TRUE(o.text.starts_with(c.text)) << c.name << ": " << o.text;
  }
  // The link was looked up once, under its code alone, without the "#n=studio" that followed it in
  // the pairing.
  EXPECT_EQ(cloud.requests_to("/v1/vurn/links/nokey123").size(), 1u);
}

// A UDP port on loopback that swallows everything: a QUIC handshake there never ends.
class SilentPort {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. If any step fails, port_ stays 0, which the tests check before use. The bound socket is
  // never read, so a sender gets neither an answer nor a refusal.
  SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The token is filled in so that the open passes the key check and gets as far as the handshake.
  std::string pairing() const {
    return "vurnpair:1:127.0.0.1:" + std::to_string(port_) + ":" + kFingerprint + ":tok";
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Opens in a thread of its own and cancels the opens in progress until it has returned.
Opened openCancelled(const std::string& pairing, const char* base) {
  // Written by the thread and read only after the join; the atomic flag just ends the loop below.
  Opened result{};
  std::atomic<bool> done{false};
  std::thread t([&] {
    // The 30 second limit is longer than the 25 seconds allowed below, so an open that returns in
    // time did not simply time out.
    result = open(pairing.c_str(), base, "test-token", "k", 30);
    done = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // One cancel could come before the open is in progress and would then do nothing, so it is
  // repeated every 100 ms until the open returns.
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(25)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vurn_viewer_cancel_opens();
  }
  // Needed even when the loop gave up: the thread still uses these locals, and destroying a
  // joinable thread ends the process.
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "the open ran to its time limit";
  return result;
}

// An application that quits while a window connects cancels the opens in progress: a link
// whose cloud never answers and a host that never answers both end at once; an open
// started afterwards is not affected.
TEST(ViewerOpen, CancellingEndsTheOpensInProgress) {
  fake_cloud::FakeCloud cloud;
  cloud.route("GET", "/v1/vurn/links/hang1234", [](const fake_cloud::Request&) { return fake_cloud::Reply::hang(); });
  cloud.add_link("nokey123", {{"room", "room-42"}});
  const std::string base = cloud.base_url();
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  // The first pair hangs in the cloud lookup, the second in the handshake with the host, so both
  // waits have to react to a cancel.
  for (const auto& [pairing, b] : {std::pair<std::string, const char*>{"tessiklink://hang1234", base.c_str()},
                                   std::pair<std::string, const char*>{silent.pairing(), nullptr}}) {
    const auto o = openCancelled(pairing, b);
    EXPECT_EQ(o.code, 3) << pairing;
    EXPECT_EQ(o.text, "runtime: open cancelled") << pairing;
  }
  // A cancel must not stick: this open gets its ordinary missing-key answer.
  const auto later = open("tessiklink://nokey123", base.c_str(), "test-token", nullptr);
  EXPECT_EQ(later.text, "this pairing needs a connection key");
}

TEST(ViewerOpen, HostThatNeverAnswersTimesOut) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  // With a limit of one second the silence ends in code 4, distinct from the 3 that a cancelled
  // open gives.
  auto o = open(silent.pairing().c_str(), nullptr, nullptr, nullptr, 1);
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.text, "timeout");
}

TEST(ViewerOpen, NullHandleAndNullOutPointers) {
  size_t len = 9;
  uint64_t pts = 9;
  uint8_t key = 9;
  EXPECT_EQ(vurn_viewer_poll_frame(nullptr, 0, &len, &pts, &key), nullptr);
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(vurn_viewer_poll_event(nullptr, 0), nullptr);
  EXPECT_TRUE(vurn_viewer_is_closed(nullptr));
  vurn_viewer_free_bytes(nullptr, 4);
  uint8_t b = 0;
  // b is a local variable, not a buffer from the viewer, so a zero length has to return without
  // releasing the pointer.
  vurn_viewer_free_bytes(&b, 0);
  vurn_viewer_close(nullptr);
}

}  // namespace
