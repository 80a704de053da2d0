// The host server and the viewer client on loopback: Hello, refusals, lock-out,
// allow-list, silent and misbehaving peers.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "brolvane/common/encoding.hpp"
#include "test_util.hpp"
#include "vurn_net/client.hpp"
#include "vurn_net/server.hpp"

using namespace vurn_net;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;

namespace {

// Builds a signed ticket of the form gt1.claims.mac. The MAC covers the encoded claims text, not
// the raw JSON, so the encoding must come first. The room goes into the JSON unescaped and must
// hold no quotes or backslashes; exp is on the scale of vurn_proto::unix_now().
std::string guest_ticket(const std::string& secret, const std::string& room, uint64_t exp) {
  std::string json = R"({"typ":"guest","room":")" + room + R"(","exp":)" + std::to_string(exp) +
                     R"(,"jti":"j","link_id":7,"guest_account_id":"acc","view_only":true,"max_concurrent":2,"max_seconds":60})";
  auto claims = brolvane::common::base64url_encode(brolvane::common::as_bytes(json));
  auto mac = vurn_proto::guest_ticket_mac(secret, claims);
  return "gt1." + claims + "." + brolvane::common::base64url_encode(*mac);
}

// Runs a fresh server with its own identity and port for each test. A test either awaits accept()
// itself, next to the client, or calls serve_in_background() once and then acts only as viewer.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = VurnServer::bind(io_.ex(), *SocketAddr::parse("127.0.0.1:0"), dir_.path());
    ASSERT_TRUE(s) << s.error().to_string();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // The close comes first because it is what ends the accept loop. The wait is skipped without a
    // loop, as nobody would fulfil the promise and it would run into its 10 seconds.
    server_.close();
    if (serving_) {
      // let the background accept loop see the close before the io_context goes
      EXPECT_EQ(serve_done_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }

  HelloValues hello(std::string token) { return HelloValues{std::move(token), "viewer", 1280, 720, 2.0f, 77}; }

  // A raw viewer: pinned connection plus the first answer to a hand-made Hello.
  struct Raw {
    PinnedConn pinned;
    BiStream ctrl;
  };
  // Opens the control stream but writes nothing on it, so the caller decides what the server sees
  // first: a Hello, another message, or part of a frame.
  asio::awaitable<Raw> raw_connect() {
    auto p = co_await connect_pinned("127.0.0.1", server_.port(), server_.identity().fingerprint);
    EXPECT_TRUE(p) << p.error().to_string();
    auto bi = co_await p->conn.open_bi();
    EXPECT_TRUE(bi);
    Raw out{std::move(*p), std::move(*bi)};
    co_return out;
  }
  // Sends a Hello with a version, token and caps of the test's choosing and returns the server's
  // first message as it stands, whereas VurnClient::connect turns a refusal into an error.
  asio::awaitable<Result<AgentMsg>> raw_hello(uint16_t version, std::string token, uint64_t caps) {
    auto r = co_await raw_connect();
    ClientMsg m{ClientMsg::Hello{version, std::move(token), "raw", 1, 1, 1.0f, 5, caps}};
    EXPECT_TRUE(co_await write_frame(r.ctrl.send, m));
    co_return co_await read_frame<AgentMsg>(r.ctrl.recv);
  }

  // Accepts in the background for the whole test so that handshakes run.
  void serve_in_background() {
    // Call this at most once per test: the promise can be fulfilled only once. The flag tells
    // TearDown that there is a loop to wait for.
    serving_ = true;
    asio::co_spawn(io_.ex(), [this]() -> asio::awaitable<void> {
      for (;;) {
        auto c = co_await server_.accept();
        // The first error from accept() ends the loop. Tests with several refused viewers
        // therefore rely on refusals not surfacing here.
        if (!c) break;
        // Keeps the server's side alive; otherwise each connection object would be destroyed at
        // the end of its pass.
        accepted_.push_back(std::move(*c));
      }
      // The connections are released here, while the I/O threads still run, and before the promise
      // lets TearDown go on.
      accepted_.clear();
      serve_done_.set_value();
    }, asio::detached);
  }
  bool serving_ = false;
  // Declared before io_ and so destroyed after it: the promise is fulfilled from an I/O thread.
  std::promise<void> serve_done_;

  test_util::TempDir dir_;
  test_util::IoThreads io_;
  VurnServer server_;
  std::vector<AgentConn> accepted_;
};

TEST_F(ServerTest, PinnedViewerGetsHelloAck) {
  io_.run([&]() -> asio::awaitable<void> {
    // Both halves have to run together, since connect() completes only after the server has
    // answered the Hello and no background loop is serving here.
    auto [client, agent] = co_await (VurnClient::connect(server_.pairing("127.0.0.1"), hello(server_.token())) &&
                                     server_.accept());
    CO_ASSERT_MSG(client, client.error().to_string());
    CO_ASSERT_MSG(agent, agent.error().to_string());
    EXPECT_EQ(client->version, 2);
    EXPECT_EQ(client->agent, "brol-vurn-agent");
    EXPECT_EQ(client->caps, 1983u);
    EXPECT_EQ(agent->hello.name, "viewer");
    EXPECT_EQ(agent->hello.session_key, 77u);
    EXPECT_EQ(agent->hello.caps, 1983u);
    EXPECT_FALSE(agent->hello.guest);
    // The control stream works both ways after the handshake.
    auto parts = std::move(*agent).split();
    auto msg_1 = AgentMsg{AgentMsg::Ping{9}};
    EXPECT_TRUE(co_await parts.tx.send(msg_1));
    auto ping = co_await read_frame<AgentMsg>(client->ctrl_rx);
    CO_ASSERT_TRUE(ping);
    EXPECT_EQ(ping->get_if<AgentMsg::Ping>()->nonce, 9u);
    auto msg_2 = ClientMsg{ClientMsg::Pong{9}};
    EXPECT_TRUE(co_await write_frame(client->ctrl_tx, msg_2));
    auto pong = co_await parts.rx.recv();
    CO_ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->is<ClientMsg::Pong>());
  }());
}

TEST_F(ServerTest, RefusalTable) {
  const auto fp = server_.identity().fingerprint;
  // Returns an empty optional for every ticket, so it never gives a reason to refuse; what the
  // table shows for tickets comes from the other checks.
  GuestPolicy policy([](const vurn_proto::GuestTicketClaims&) { return std::optional<uint16_t>{}; });
  policy.set_secret("share");
  server_.set_guest_policy(policy);
  serve_in_background();
  struct Case {
    const char* name;
    uint16_t version;
    std::string token;
    uint64_t caps;
    AgentMsg want;
  };
  // The caps decide the form of a refusal: with 512 set, alone or as part of 1983, the answer is a
  // numeric Rejected; with 0 it is a text HelloReject. The version 1 rows carry the right token,
  // so it is the version alone that gets them refused.
  std::vector<Case> cases = {
      {"old version, numeric", 1, server_.token(), 512, AgentMsg{AgentMsg::Rejected{1, "unsupported version 1 (need \u2265 2)"}}},
      {"old version, text", 1, server_.token(), 0, AgentMsg{AgentMsg::HelloReject{"unsupported version 1 (need \u2265 2)"}}},
      {"wrong token, text", 2, "nope", 0, AgentMsg{AgentMsg::HelloReject{"invalid token"}}},
      {"wrong token, numeric", 2, "nope", 1983, AgentMsg{AgentMsg::Rejected{2, "invalid token"}}},
      {"expired ticket", 2, guest_ticket("share", fp, vurn_proto::unix_now() - 10), 1983,
       AgentMsg{AgentMsg::Rejected{8, "share link expired"}}},
      {"expired ticket again (no lock-out)", 2, guest_ticket("share", fp, vurn_proto::unix_now() - 10), 1983,
       AgentMsg{AgentMsg::Rejected{8, "share link expired"}}},
      {"expired ticket once more", 2, guest_ticket("share", fp, vurn_proto::unix_now() - 10), 1983,
       AgentMsg{AgentMsg::Rejected{8, "share link expired"}}},
      {"valid ticket", 2, guest_ticket("share", fp, vurn_proto::unix_now() + 600), 1983,
       AgentMsg{AgentMsg::HelloAck{2, "brol-vurn-agent", 1983}}},
  };
  io_.run([&]() -> asio::awaitable<void> {
    // The rows run in order against one server and share its throttle, so an earlier row could
    // affect a later one.
    for (const auto& c : cases) {
      auto answer = co_await raw_hello(c.version, c.token, c.caps);
      CO_ASSERT_MSG(answer, c.name << ": " << answer.error().to_string());
      EXPECT_EQ(*answer, c.want) << c.name;
    }
  }());
  // Two wrong tokens and three expired tickets make five refusals, the number that locks the
  // server in SixthTryIsLockedOutEvenWithTheRightToken. If expired tickets counted, the valid
  // ticket in the last row would be turned away.
  EXPECT_FALSE(server_.throttle()->locked_until());
}

TEST_F(ServerTest, RefusedViewerSeesHandshakeFailedClose) {
  serve_in_background();
  io_.run([&]() -> asio::awaitable<void> {
    auto c = co_await VurnClient::connect(server_.pairing("127.0.0.1"), hello("wrong"));
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "rejected (2): invalid token");
    auto r = co_await raw_connect();
    auto msg_3 = ClientMsg{ClientMsg::Pong{1}};
    EXPECT_TRUE(co_await write_frame(r.ctrl.send, msg_3));  // not a Hello: no answer
    // With no answer to read, the close is the only sign the viewer gets, so the test waits for
    // that and checks its code and reason.
    auto info = co_await r.pinned.conn.closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::PeerApplication);
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "handshake failed");
  }());
}

// A viewer without a token learns that the host wants one, as often as it asks: no guess
// at the key, so the lock-out does not count it.
TEST_F(ServerTest, NoTokenIsRefusedWithoutCountingTowardTheLockOut) {
  serve_in_background();
  io_.run([&]() -> asio::awaitable<void> {
    // Six tries, one more than the five wrong tokens that trigger the lock-out, so counting even
    // these would make the right token fail below.
    for (int i = 0; i < 6; ++i) {
      auto c = co_await VurnClient::connect(server_.pairing("127.0.0.1"), hello(""));
      CO_ASSERT_FALSE(c);
      EXPECT_EQ(c.error().to_string(), "rejected (2): invalid token") << i;
    }
    auto right = co_await VurnClient::connect(server_.pairing("127.0.0.1"), hello(server_.token()));
    EXPECT_TRUE(right) << right.error().to_string();
  }());
  EXPECT_FALSE(server_.throttle()->locked_until());
}

TEST_F(ServerTest, SixthTryIsLockedOutEvenWithTheRightToken) {
  serve_in_background();
  io_.run([&]() -> asio::awaitable<void> {
    // The wrong token is the same each time, so repeating one guess counts as a new attempt.
    for (int i = 0; i < 5; ++i) {
      auto c = co_await VurnClient::connect(server_.pairing("127.0.0.1"), hello("wrong"));
      CO_ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().is<NetError::Rejected>());
    }
    // The token is right, which shows that the lock is applied whatever the token. The error
    // differs too: a handshake message instead of Rejected.
    auto sixth = co_await VurnClient::connect(server_.pairing("127.0.0.1"), hello(server_.token()));
    CO_ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().to_string(), "handshake: too many attempts; try again later");
  }());
  auto until = server_.throttle()->locked_until();
  ASSERT_TRUE(until);
  auto left = *until - std::chrono::steady_clock::now();
  // The lock lasts 30 seconds and part of it has already passed, so the rest can be at most 30.
  // The lower bound leaves 5 seconds for a slow machine.
  EXPECT_GT(left, 25s);
  EXPECT_LE(left, 30s);
}

TEST_F(ServerTest, SilentPeerDoesNotDelaySecondViewer) {
  // Shortened so that the test can wait for the limit itself; it is also the bound for the third
  // viewer below.
  server_.set_handshake_timeout(1500ms);
  io_.run([&]() -> asio::awaitable<void> {
    // Viewer A connects and never opens its control stream.
    auto silent = co_await connect_pinned("127.0.0.1", server_.port(), server_.identity().fingerprint);
    CO_ASSERT_TRUE(silent);
    // Viewer B also opens its stream but never sends a Hello.
    auto mute = co_await raw_connect();
    std::vector<uint8_t> half(2, 0);  // half a length prefix
    // These two bytes also make the stream visible to the server, so this peer stalls inside a
    // frame while the other one stalls before any stream exists.
    EXPECT_TRUE(co_await mute.ctrl.send.write_all(half));
    auto start = std::chrono::steady_clock::now();
    // This single accept() has to get past two unfinished handshakes and return the viewer that
    // completes its own.
    auto [client, agent] = co_await (VurnClient::connect(server_.pairing("127.0.0.1"), hello(server_.token())) &&
                                     server_.accept());
    CO_ASSERT_MSG(client, client.error().to_string());
    CO_ASSERT_TRUE(agent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the second viewer waited for the silent ones";
    // The silent ones are ended by the handshake time limit with code 1.
    auto info = co_await silent->conn.closed();
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "handshake failed");
    auto info2 = co_await mute.pinned.conn.closed();
    EXPECT_EQ(info2.code, 1u);
  }());
}

TEST_F(ServerTest, OversizedFrameEndsThatConnectionOnly) {
  serve_in_background();
  io_.run([&]() -> asio::awaitable<void> {
    auto r = co_await raw_connect();
    std::vector<uint8_t> prefix(4, 0);  // 8 MiB + 1
    // The prefix is little-endian: bytes 01 00 80 00 give 0x00800001, or 8,388,609. No body
    // follows, so the server has to refuse on the length alone.
    prefix[0] = 0x01;
    prefix[2] = 0x80;
    EXPECT_TRUE(co_await r.ctrl.send.write_all(prefix));
    auto info = co_await r.pinned.conn.closed();
    EXPECT_EQ(info.code, 1u);
    // The same server must still admit a regular viewer after ending the other connection.
    auto ok = co_await VurnClient::connect(server_.pairing("127.0.0.1"), hello(server_.token()));
    EXPECT_TRUE(ok) << ok.error().to_string();
  }());
}

TEST_F(ServerTest, AllowListRefusalClosesWithNotAllowed) {
  struct Case {
    std::vector<std::string> list;
    bool admitted;
  };
  // A list with no entries, or only blank ones, admits everyone. One with entries that cannot be
  // read admits nobody, so a typing mistake never opens the server.
  std::vector<Case> cases = {
      {{"10.0.0.1"}, false},
      {{"not an address", "1.2.3.4/40"}, false},  // entries given, none readable: nobody
      {{"127.0.0.0/8"}, true},
      {{}, true},
      {{"  "}, true},
  };
  serve_in_background();
  for (const auto& c : cases) {
    // The list changes while the accept loop runs and has to apply to the next connection without
    // a restart.
    server_.set_allowlist(c.list);
    io_.run([&]() -> asio::awaitable<void> {
      // Connecting and greeting are separate steps here, so that p->conn is still at hand after a
      // refusal to read the close code from. The pinned connection itself succeeds even for an
      // address that is not allowed.
      auto p = co_await connect_pinned("127.0.0.1", server_.port(), server_.identity().fingerprint);
      CO_ASSERT_TRUE(p);
      auto res = co_await client_handshake(p->endpoint, p->conn, hello(server_.token()));
      EXPECT_EQ(res.has_value(), c.admitted);
      if (!c.admitted) {
        // The refusal may surface as either kind of error, so both pass; the code and reason
        // checked below are exact.
        EXPECT_TRUE(res.error().is<NetError::PeerClosed>() || res.error().is<NetError::Quic>())
            << res.error().to_string();
        auto info = co_await p->conn.closed();
        EXPECT_EQ(info.code, 2u);
        EXPECT_EQ(info.reason, "not allowed");
      }
    }());
  }
}

TEST_F(ServerTest, PinnedConnectErrors) {
  io_.run([&]() -> asio::awaitable<void> {
    // A well-formed pin of 32 bytes, so the failure comes from comparing it with the server's
    // certificate and not from parsing it.
    auto wrong = co_await connect_pinned("127.0.0.1", server_.port(),
                                         vurn_proto::fingerprint_b64(std::vector<uint8_t>(32, 9)));
    CO_ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is<NetError::Quic>());
    auto padded = co_await connect_pinned("127.0.0.1", server_.port(), server_.identity().fingerprint + "=");
    EXPECT_EQ(padded.error().to_string(), "tls: invalid fingerprint encoding");
    auto v6 = co_await connect_pinned("::1", server_.port(), server_.identity().fingerprint);
    if (v6) { EXPECT_TRUE(v6->endpoint.local_address().ip.v6); }  // the server listens on IPv4 only
  }());
}

TEST_F(ServerTest, PairingRecords) {
  auto p = server_.pairing("192.0.2.7");
  EXPECT_EQ(p.host, "192.0.2.7");
  EXPECT_EQ(p.port, server_.port());
  EXPECT_NE(p.port, 0);
  EXPECT_EQ(p.fingerprint, server_.identity().fingerprint);
  EXPECT_EQ(p.token, server_.token());
  EXPECT_FALSE(p.room);
  // From here on the token is left out of the records, so the viewer has to be given it
  // separately.
  server_.set_separate_key(true);
  EXPECT_EQ(server_.pairing("h").token, "");
  auto ws = server_.websocket_pairing();
  EXPECT_EQ(ws.host, "");
  EXPECT_EQ(ws.port, 0);
  EXPECT_EQ(ws.fingerprint, "");
  // This record has no host, port or pin to find the server by; the server's fingerprint serves as
  // the room name instead.
  EXPECT_EQ(ws.room, server_.identity().fingerprint);
  EXPECT_TRUE(ws.websocket);
  EXPECT_TRUE(server_.cloudflare_pairing().cloudflare);
  auto r = server_.relay_pairing("198.51.100.1", 4433, "RFP", "room7");
  EXPECT_EQ(r.room, "room7");
  EXPECT_EQ(r.token, "");
}

TEST(ServerIdentity, SurvivesRestartAndWipe) {
  test_util::TempDir dir;
  test_util::IoThreads io;
  std::string fp, token;
  {
    auto s = VurnServer::bind(io.ex(), *SocketAddr::parse("127.0.0.1:0"), dir.path());
    ASSERT_TRUE(s);
    fp = s->identity().fingerprint;
    token = s->token();
  }
  auto again = VurnServer::bind(io.ex(), *SocketAddr::parse("127.0.0.1:0"), dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity().fingerprint, fp);
  EXPECT_EQ(again->token(), token);
  again->close();
  // The running server is closed first; the identity files are then removed, so the next bind has
  // to create new ones.
  wipe_identity(dir.path());
  auto fresh = VurnServer::bind(io.ex(), *SocketAddr::parse("127.0.0.1:0"), dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->identity().fingerprint, fp);
}

TEST(ServerBind, BusyPortFailsWithIoAfterRetries) {
  test_util::TempDir dir;
  test_util::IoThreads io;
  auto first = VurnServer::bind(io.ex(), *SocketAddr::parse("127.0.0.1:0"), dir.path());
  ASSERT_TRUE(first);
  // Takes the port the system gave the first server, which is still in scope and holds it.
  auto addr = *SocketAddr::parse("127.0.0.1:" + std::to_string(first->port()));
  // The folder is the same and already holds a usable identity, which leaves the busy port as the
  // cause of the failure.
  auto second = VurnServer::bind(io.ex(), addr, dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<NetError::Io>());
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the system's own wording open.
  EXPECT_EQ(second.error().to_string().rfind("io: ", 0), 0u);
}

}  // namespace
