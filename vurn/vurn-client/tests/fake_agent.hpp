/*
 * Listens as a QUIC server on loopback and handles every viewer that connects in a coroutine of
 * its own. The first frame of a connection has to be a Hello; it is queued for the test's thread,
 * answered with the chosen reply, and after a HelloAck the script takes over the streams through a
 * Peer. A test passes pairing() to the code under test and reads with next_hello() what that code
 * sent. The queue is where the io threads and the test's thread meet.
 */
#pragma once
// A scripted host agent on loopback for the viewer's tests: it answers the Hello as
// told and then runs a script on the connection. Runs on two threads of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brolvane/common/async/bounded_queue.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_net/identity.hpp"
#include "vurn_net/quic.hpp"
#include "vurn_net/server.hpp"
#include "vurn_proto/pairing.hpp"

namespace fake_agent {

namespace asio = boost::asio;
using brolvane::common::async::BoundedQueue;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;

// Picks a name only; the directory itself is made by whoever is given path().
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vurn-client-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    // With an error_code, remove_all reports failure instead of throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Suspends only the calling coroutine; the io thread stays free for other connections.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What the agent's side of one connection holds after the Hello.
struct Peer {
  vurn_net::Connection conn;
  vurn_net::SendStream ctrl_tx;
  vurn_net::RecvStream ctrl_rx;
  ClientMsg::Hello hello;

  // A failed write gives false instead of an exception. The argument is held by reference and the
  // coroutine starts only when awaited, so a temporary has to be awaited in the same expression.
  asio::awaitable<bool> send(const AgentMsg& msg) { co_return (co_await vurn_net::write_frame(ctrl_tx, msg)).has_value(); }
  // Writes the bytes without framing, so a script can send broken or partial frames.
  asio::awaitable<bool> raw(const std::vector<uint8_t>& bytes) {
    co_return (co_await ctrl_tx.write_all(bytes)).has_value();
  }
};

using Script = std::function<asio::awaitable<void>(Peer&)>;

class FakeAgent {
 public:
  // `reply` answers the Hello (HelloAck when not given); the script runs after a HelloAck.
  explicit FakeAgent(Script script = {}, std::optional<AgentMsg> reply = std::nullopt)
      : guard_(asio::make_work_guard(io_)), script_(std::move(script)), reply_(std::move(reply)) {
    auto id = vurn_net::AgentIdentity::load_or_create(dir_.path());
    EXPECT_TRUE(id.has_value());
    fingerprint_ = id->fingerprint;
    vurn_net::ServerTlsConfig tls{id->cert_der, id->key_der, vurn_net::kAlpn};
    // Port 0 lets the system choose a free port, so several agents can run at once; port() reads
    // the choice back.
    auto ep = vurn_net::Endpoint::server(io_.get_executor(), *vurn_net::SocketAddr::parse("127.0.0.1:0"), tls);
    EXPECT_TRUE(ep.has_value());
    endpoint_ = *ep;
    // The threads start before there is any work; without guard_, run() could return before
    // serve() is spawned.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    asio::co_spawn(io_, serve(), asio::detached);
  }
  ~FakeAgent() {
    // Closing comes first so that the pending accept fails and serve() ends by itself.
    endpoint_.close();
    guard_.reset();
    // Give the connection's tasks a moment to see the endpoint go, then stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Drops whatever still waits, such as a script in a long sleep, so that the joins below can
    // finish.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return endpoint_.local_address().port; }
  const std::string& fingerprint() const { return fingerprint_; }
  // The token is never checked here, so any value gets the same answer; a test sees it again in
  // the Hello.
  std::string pairing(std::string token = "tok-1") const {
    vurn_proto::Pairing p;
    p.host = "127.0.0.1";
    p.port = port();
    p.fingerprint = fingerprint_;
    p.token = std::move(token);
    return p.to_string();
  }

  // The Hellos received, in order.
  std::optional<ClientMsg::Hello> next_hello(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return hellos_.pop_wait(limit);
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto conn = co_await endpoint_.accept();
      if (!conn) co_return;
      // Spawned rather than awaited, so a long script does not hold up the next accept. Two
      // connections can run script_ at the same time on the two threads, so state it captures then
      // needs its own locking.
      asio::co_spawn(io_, handle(std::move(*conn)), asio::detached);
    }
  }

  asio::awaitable<void> handle(vurn_net::Connection conn) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto first = co_await vurn_net::read_frame<ClientMsg>(bi->recv);
    if (!first || !first->is<ClientMsg::Hello>()) co_return;
    Peer peer{conn, std::move(bi->send), std::move(bi->recv), *first->get_if<ClientMsg::Hello>()};
    // Queued before the reply goes out: once a viewer has its answer, its Hello is already there
    // for next_hello().
    hellos_.try_push(peer.hello);
    // 2 is kProtocolVersion and 1983 is kViewerCaps, a mask without kCapMicrophone (64).
    AgentMsg reply = reply_.value_or(AgentMsg{AgentMsg::HelloAck{2, "fake-agent", 1983}});
    if (!co_await peer.send(reply)) co_return;
    // After any other answer the script is skipped, and the connection is held for 200 ms before
    // the Peer goes away.
    if (!reply.is<AgentMsg::HelloAck>()) {
      co_await sleep_for(std::chrono::milliseconds(200));
      co_return;
    }
    if (script_)
      co_await script_(peer);
    else
      (void)co_await peer.conn.closed();  // keep the connection until the viewer ends it
  }

  TempDir dir_;
  // Declared before guard_, which is built from it, and before endpoint_, which is therefore
  // destroyed first.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  vurn_net::Endpoint endpoint_;
  std::string fingerprint_;
  Script script_;
  std::optional<AgentMsg> reply_;
  BoundedQueue<ClientMsg::Hello> hellos_{BoundedQueue<ClientMsg::Hello>::unbounded};
};

}  // namespace fake_agent
