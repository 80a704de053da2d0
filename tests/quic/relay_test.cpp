// A viewer and a host meeting through the test QUIC relay.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_relay.hpp"
#include "test_util.hpp"
#include "vurn_net/client.hpp"
#include "vurn_net/server.hpp"

using namespace vurn_net;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;

namespace {

// Sets up a relay and a host on loopback that share the threads of io_. Both sides name "room-1"
// with the same relay port and fingerprint, which is how they meet. A test calls start() first,
// since the helpers dereference relay_.
class RelayTest : public ::testing::Test {
 protected:
  void start(quic_relay::Options opts = {}) {
    relay_ = quic_relay::QuicRelay::start(io_.ex(), relay_dir_.path(), std::move(opts));
    ASSERT_TRUE(relay_);
    auto s = VurnServer::bind(io_.ex(), *SocketAddr::parse("127.0.0.1:0"), host_dir_.path());
    ASSERT_TRUE(s);
    server_ = std::move(*s);
  }
  // relay_ is null if the relay was not started, hence the check.
  void TearDown() override {
    server_.close();
    if (relay_) relay_->stop();
  }
  vurn_proto::Pairing pairing() { return server_.relay_pairing("127.0.0.1", relay_->port(), relay_->fingerprint(), "room-1"); }
  asio::awaitable<Result<AgentConn>> host_side() {
    return server_.serve_one_via_relay("127.0.0.1", relay_->port(), relay_->fingerprint(), "room-1");
  }
  // The token is taken by value so that it lives in the coroutine's frame across the waits below.
  asio::awaitable<Result<ClientConn>> viewer_side(std::string token) {
    // Joins once the host has registered: a viewer who comes earlier finds no room.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looks every 10 ms for at most 10 seconds. After that it connects anyway, so a host that
    // never registers shows up as a failed connection and not as a hang.
    while (!relay_->has_room("room-1") && std::chrono::steady_clock::now() < limit)
      co_await test_util::sleep_for(std::chrono::milliseconds(10));
    HelloValues hello{std::move(token), "relayed", 800, 600, 1.0f, 3};
    auto res = co_await VurnClient::connect(pairing(), std::move(hello));
    co_return res;
  }

  // Members are destroyed in reverse order, so the server and the relay go before the threads and
  // directories they were given.
  test_util::TempDir relay_dir_, host_dir_;
  test_util::IoThreads io_;
  std::unique_ptr<quic_relay::QuicRelay> relay_;
  VurnServer server_;
};

TEST_F(RelayTest, ViewerGetsHelloAckThroughRelayAndStreamsFlow) {
  start();
  io_.run([&]() -> asio::awaitable<void> {
    // Both sides must run at once: the viewer waits for the host's room, and the host cannot
    // finish without a viewer. Failures come back as values, so each side's result can be checked.
    auto [agent, client] = co_await (host_side() && viewer_side(server_.token()));
    CO_ASSERT_MSG(agent, agent.error().to_string());
    CO_ASSERT_MSG(client, client.error().to_string());
    EXPECT_EQ(client->version, 2);
    EXPECT_EQ(client->agent, "brol-vurn-agent");
    EXPECT_EQ(client->caps, 1983u);
    // Read before split() below, which takes agent apart.
    EXPECT_EQ(agent->hello.name, "relayed");
    EXPECT_TRUE(agent->relay_endpoint.has_value());
    // control both ways and a media stream from the host
    auto parts = std::move(*agent).split();
    auto msg_1 = AgentMsg{AgentMsg::Clipboard{"hi"}};
    EXPECT_TRUE(co_await parts.tx.send(msg_1));
    auto got = co_await read_frame<AgentMsg>(client->ctrl_rx);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->get_if<AgentMsg::Clipboard>()->text, "hi");
    auto audio = co_await open_audio(parts.conn);
    CO_ASSERT_TRUE(audio);
    vurn_proto::AudioFrame frame;
    frame.pts = 42;
    frame.data.assign(5000, 7);
    EXPECT_TRUE(co_await audio->send(frame));
    // Accepted only after the host has sent: a QUIC peer learns of a new stream when something
    // arrives on it, so waiting here before the send in this same coroutine would never end.
    auto uni = co_await client->conn.accept_uni();
    CO_ASSERT_TRUE(uni);
    AudioRx rx(std::move(*uni));
    auto f = co_await rx.recv();
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(*f, frame);
    auto msg_2 = ClientMsg{ClientMsg::RequestKeyframe{}};
    EXPECT_TRUE(co_await write_frame(client->ctrl_tx, msg_2));
    auto m = co_await parts.rx.recv();
    CO_ASSERT_TRUE(m);
    EXPECT_TRUE(m->is<ClientMsg::RequestKeyframe>());
  }());
}

// The viewer still gets into the room; it is the handshake with the host that fails, and both
// sides report the same code 2.
TEST_F(RelayTest, WrongTokenThroughRelayIsRejected) {
  start();
  io_.run([&]() -> asio::awaitable<void> {
    auto [agent, client] = co_await (host_side() && viewer_side("wrong"));
    CO_ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().to_string(), "handshake: rejected: code 2");
    CO_ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_string(), "rejected (2): invalid token");
  }());
}

// Only the host side runs, as each case makes the relay's replies fail it before a viewer is
// needed.
TEST_F(RelayTest, RelayMisbehaviourTable) {
  struct Case {
    const char* name;
    quic_relay::Options opts;
    std::string host_error;
  };
  std::vector<Case> cases;
  cases.push_back({"error after registered", quic_relay::Options{std::string("room closed"), false, {}},
                   "handshake: room closed"});
  cases.push_back({"out of order", quic_relay::Options{std::nullopt, true, {}},
                   "handshake: unexpected relay reply: PeerConnected"});
  for (auto& c : cases) {
    // Each round gets a fresh relay and server: start() replaces both, and takes its own copy of
    // the options.
    relay_.reset();
    start(c.opts);
    io_.run([&]() -> asio::awaitable<void> {
      auto r = co_await host_side();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.host_error) << c.name;
    }());
    server_.close();
  }
}

TEST_F(RelayTest, RefusedJoinAndNonRelayPairing) {
  start(quic_relay::Options{std::nullopt, false, std::string("room is full")});
  // Calls connect_via_relay directly because viewer_side would spend its 10 seconds waiting for a
  // room no host registers here. The token is the right one, so the refusal can only come from the
  // relay.
  io_.run([&]() -> asio::awaitable<void> {
    HelloValues hello{server_.token(), "v", 1, 1, 1.0f, 1};
    auto c = co_await VurnClient::connect_via_relay(pairing(), hello);
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "handshake: room is full");
    // A pairing made without the relay is turned down with its own message, even though a relay is
    // running.
    auto direct = server_.pairing("127.0.0.1");
    HelloValues none;
    auto d = co_await VurnClient::connect_via_relay(direct, none);
    CO_ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), "handshake: pairing is not a relay pairing");
  }());
}

}  // namespace
