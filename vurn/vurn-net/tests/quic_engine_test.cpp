// The transport on loopback: streams both ways, flow control with a slow reader,
// application close codes, pinning and cancellation.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "test_util.hpp"
#include "vurn_net/identity.hpp"
#include "vurn_net/quic.hpp"
#include "vurn_proto/tickets.hpp"

using namespace vurn_net;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

namespace {

// Both ends of one connection together with their endpoints. The client endpoint is a local of
// connect(), so handing it back here lets the test body keep it for as long as it uses the
// connection.
struct Pair {
  Endpoint server, client;
  Connection sconn, cconn;
};

// Gives each test its own identity and a server on a loopback port. Members are destroyed in
// reverse order: the server goes before the I/O threads, and the temporary folder goes last.
class QuicEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = AgentIdentity::load_or_create(dir_.path());
    ASSERT_TRUE(id);
    id_ = *id;
    // Port 0 lets the system pick a free port, so tests can run side by side; connect() reads the
    // real one back through local_address(). The "test/1" given here is the same string
    // client_tls() passes for the client.
    auto s = Endpoint::server(io_.ex(), *SocketAddr::parse("127.0.0.1:0"), {id_.cert_der, id_.key_der, "test/1"});
    ASSERT_TRUE(s) << s.error().to_string();
    server_ = *s;
  }

  // The verifier is dereferenced unchecked, so fp must be a well-formed fingerprint. It may be the
  // wrong one, as in WrongPinFailsAndServerKeepsServing.
  ClientTlsConfig client_tls(const std::string& fp) { return {*FingerprintVerifier::create(fp), "test/1", "brol-vurn"}; }

  asio::awaitable<Pair> connect() {
    Pair p;
    p.server = server_;
    auto c = Endpoint::client(co_await asio::this_coro::executor, *SocketAddr::parse("127.0.0.1:0"));
    // Coroutines here use EXPECT or the CO_ASSERT macros, because gtest's ASSERT macros expand to
    // a plain return, which a coroutine may not contain.
    EXPECT_TRUE(c);
    p.client = *c;
    auto cc = co_await p.client.connect(server_.local_address(), client_tls(id_.fingerprint));
    EXPECT_TRUE(cc) << cc.error().to_string();
    // Runs only after the client's connect has completed, so the server has to hold the new
    // connection until somebody accepts it.
    auto sc = co_await server_.accept();
    EXPECT_TRUE(sc);
    p.cconn = *cc;
    p.sconn = *sc;
    co_return p;
  }

  test_util::TempDir dir_;
  test_util::IoThreads io_;
  AgentIdentity id_;
  Endpoint server_;
};

// Byte i is (i * 31 + seed) mod 256: with seed 1 the bytes run 1, 32, 63, and byte 9 is 280 - 256
// = 24. Two seeds below 256 differ at every index, so data from the wrong stream cannot pass for
// the right one.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

TEST_F(QuicEngine, BidiEchoAndFinish) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    auto bi = co_await p.cconn.open_bi();
    EXPECT_TRUE(bi);
    auto msg = pattern(1000, 1);
    EXPECT_TRUE(co_await bi->send.write_all(msg));
    bi->send.finish();
    // In QUIC a peer learns of a stream from its first frame, so the client's write above has to
    // come before this accept in a single coroutine.
    auto sbi = co_await p.sconn.accept_bi();
    EXPECT_TRUE(sbi);
    std::vector<uint8_t> got(1000);
    EXPECT_TRUE(co_await sbi->recv.read_exact(got));
    EXPECT_EQ(got, msg);
    uint8_t extra[4];
    auto end = co_await sbi->recv.read_some(extra);
    CO_ASSERT_TRUE(end);
    // End of stream is a successful read of 0 bytes, not an error; the result must be checked
    // before it is dereferenced.
    EXPECT_EQ(*end, 0u);  // finished
    EXPECT_TRUE(co_await sbi->send.write_all(got));
    sbi->send.finish();
    std::vector<uint8_t> back(1000);
    EXPECT_TRUE(co_await bi->recv.read_exact(back));
    EXPECT_EQ(back, msg);
    // read_exact treats the same end differently from read_some: 4 bytes were asked for and none
    // are left, so it fails with PeerClosed.
    auto short_read = co_await bi->recv.read_exact(std::span<uint8_t>(extra, 4));
    CO_ASSERT_FALSE(short_read);
    EXPECT_TRUE(short_read.error().is<NetError::PeerClosed>());
  }());
}

TEST_F(QuicEngine, LargeUniTransferWithSlowReaderKeepsOrder) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    auto data = pattern(12 << 20, 7);  // larger than every window and send buffer
    // The closure must be a named variable: a coroutine lambda keeps its captures in the closure
    // object, not in its own frame, so the object has to outlive the co_await below.
    auto writer = [&]() -> asio::awaitable<bool> {
      auto s = co_await p.sconn.open_uni();
      if (!s) co_return false;
      // 12 MiB in steps of 256 KiB makes 48 writes. The min() only matters if the total stops
      // being a multiple of the step.
      for (size_t off = 0; off < data.size(); off += 256 << 10) {
        auto r = co_await s->write_all(std::span(data).subspan(off, std::min<size_t>(256 << 10, data.size() - off)));
        if (!r) co_return false;
      }
      s->finish();
      // finish() only marks the end; the writer reports success when flushed() succeeds as well.
      auto f = co_await s->flushed();
      co_return f.has_value();
    };
    auto reader = [&]() -> asio::awaitable<std::vector<uint8_t>> {
      auto r = co_await p.cconn.accept_uni();
      std::vector<uint8_t> out;
      if (!r) co_return out;
      co_await test_util::sleep_for(std::chrono::milliseconds(300));  // let the sender run into the window
      std::vector<uint8_t> buf(100'000);
      for (;;) {
        auto n = co_await r->read_some(buf);
        // An error ends the loop just like a regular end of stream; the size comparison below then
        // exposes the missing bytes.
        if (!n || *n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      co_return out;
    };
    // Both sides must run at the same time. The data does not fit in the windows and buffers, so
    // awaiting the writer first would leave it waiting for a reader that never starts.
    auto [ok, got] = co_await (writer() && reader());
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }());
}

TEST_F(QuicEngine, ApplicationCloseReachesPeerWithCodeAndReason) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    EXPECT_FALSE(is_application_close(p.cconn));
    p.sconn.close(2, "not allowed");
    auto info = co_await p.cconn.closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::PeerApplication);
    EXPECT_EQ(info.code, 2u);
    EXPECT_EQ(info.reason, "not allowed");
    EXPECT_TRUE(is_application_close(p.cconn));
    // Work started after the close fails with an error whose text carries the peer's code and
    // reason.
    auto bi = co_await p.cconn.open_bi();
    CO_ASSERT_FALSE(bi);
    EXPECT_EQ(bi.error().to_string(), "quic: closed by peer: code 2: not allowed");
    EXPECT_FALSE(is_application_close(p.sconn));  // a local close is not
  }());
}

TEST_F(QuicEngine, WrongPinFailsAndServerKeepsServing) {
  io_.run([&]() -> asio::awaitable<void> {
    // A well-formed 32-byte value, so the verifier is created without complaint and the mismatch
    // only shows during the handshake.
    auto other = vurn_proto::fingerprint_b64(std::vector<uint8_t>(32, 0xab));
    auto c = Endpoint::client(co_await asio::this_coro::executor, *SocketAddr::parse("127.0.0.1:0"));
    auto bad = co_await c->connect(server_.local_address(), client_tls(other));
    CO_ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<NetError::Quic>());
    EXPECT_NE(bad.error().to_string().find("pinned fingerprint"), std::string::npos) << bad.error().to_string();
    auto good = co_await connect();  // the server still accepts
    EXPECT_TRUE(good.cconn.valid());
  }());
}

TEST_F(QuicEngine, CancelledReadCompletesAndStreamStaysUsable) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    auto bi = co_await p.cconn.open_bi();
    EXPECT_TRUE(co_await bi->send.write_all(pattern(10, 0)));
    auto sbi = co_await p.sconn.accept_bi();
    std::vector<uint8_t> got(10);
    EXPECT_TRUE(co_await sbi->recv.read_exact(got));
    std::vector<uint8_t> more(5);
    // The || operator cancels the loser and waits for it to finish, so the buffer is free for
    // reuse afterwards. No bytes arrive during these 50 ms, so the cancelled read has none to
    // lose.
    auto r = co_await (sbi->recv.read_exact(more) || test_util::sleep_for(std::chrono::milliseconds(50)));
    EXPECT_EQ(r.index(), 1u);  // the timer won; the read was cancelled
    EXPECT_TRUE(co_await bi->send.write_all(pattern(5, 3)));
    EXPECT_TRUE(co_await sbi->recv.read_exact(more));
    EXPECT_EQ(more, pattern(5, 3));
  }());
}

TEST_F(QuicEngine, EndpointCloseEndsAccept) {
  io_.run([&]() -> asio::awaitable<void> {
    server_.close();
    // Accepting after the close must return an error at once instead of waiting for a connection.
    auto r = co_await server_.accept();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "quic: endpoint closed");
  }());
}

// Streams of one kind reach the acceptor in the order they were opened, even when a
// later stream carries data first (it implicitly opens the earlier ones).
struct OpeningOrderCase {
  const char* name;
  bool bidi;  // client opens bidirectional streams, else the server opens unidirectional ones
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AcceptOrder : public QuicEngine, public ::testing::WithParamInterface<OpeningOrderCase> {};

TEST_P(AcceptOrder, LaterStreamWrittenFirstIsAcceptedSecond) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    const bool bidi = GetParam().bidi;
    // Covers both directions with one body: the client opens in the bidirectional case, the server
    // in the unidirectional one.
    Connection& opener = bidi ? p.cconn : p.sconn;
    Connection& acceptor = bidi ? p.sconn : p.cconn;
    SendStream first, second;
    if (bidi) {
      auto a = co_await opener.open_bi();
      auto b = co_await opener.open_bi();
      CO_ASSERT_TRUE(a && b);
      first = a->send;
      second = b->send;
    } else {
      auto a = co_await opener.open_uni();
      auto b = co_await opener.open_uni();
      CO_ASSERT_TRUE(a && b);
      first = *a;
      second = *b;
    }
    // Stream ids of one kind and one opener grow in opening order, so the ids can stand for that
    // order in the checks below.
    CO_ASSERT_TRUE(first.id() < second.id());
    // The second stream's bytes are on the far side before the first stream sends any.
    auto second_msg = pattern(300, 2), first_msg = pattern(200, 1);
    CO_ASSERT_TRUE(co_await second.write_all(second_msg));
    second.finish();
    CO_ASSERT_TRUE(co_await second.flushed());

    // Brings both kinds down to a receive half, so the checks below need no branch. The send half
    // of a bidirectional stream is not used here.
    auto accept = [&]() -> asio::awaitable<Result<RecvStream>> {
      if (!bidi) co_return co_await acceptor.accept_uni();
      auto bi = co_await acceptor.accept_bi();
      if (!bi) co_return std::unexpected(bi.error());
      co_return bi->recv;
    };
    // Must return the first stream although it has not sent a byte yet. Its data is written only
    // after this accept, so an acceptor that waited for data would hang here.
    auto r1 = co_await accept();
    CO_ASSERT_TRUE(r1);
    EXPECT_EQ(r1->id(), first.id());
    CO_ASSERT_TRUE(co_await first.write_all(first_msg));
    first.finish();
    auto r2 = co_await accept();
    CO_ASSERT_TRUE(r2);
    EXPECT_EQ(r2->id(), second.id());

    // The lengths (200 and 300) and the seeds both differ, so swapped streams would fail the
    // comparison.
    std::vector<uint8_t> got1(first_msg.size()), got2(second_msg.size());
    CO_ASSERT_TRUE(co_await r1->read_exact(got1));
    CO_ASSERT_TRUE(co_await r2->read_exact(got2));
    EXPECT_EQ(got1, first_msg);
    EXPECT_EQ(got2, second_msg);
  }());
}

// The last argument turns each case's name into the test suffix; gtest accepts only unique
// alphanumeric names there.
INSTANTIATE_TEST_SUITE_P(Kinds, AcceptOrder,
                         ::testing::Values(OpeningOrderCase{"Uni", false}, OpeningOrderCase{"Bidi", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The acceptor may answer on a bidirectional stream it got before any of its own bytes
// arrived; the answer leaves once the peer's first bytes on it have.
TEST_F(QuicEngine, AnswerOnStreamOpenedByALaterOneIsDelivered) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    auto a = co_await p.cconn.open_bi();
    auto b = co_await p.cconn.open_bi();
    CO_ASSERT_TRUE(a && b);
    CO_ASSERT_TRUE(co_await b->send.write_all(pattern(10, 0)));
    CO_ASSERT_TRUE(co_await b->send.flushed());
    // Only the second stream has carried data, yet the first one comes out; the id check below
    // proves it.
    auto sa = co_await p.sconn.accept_bi();
    CO_ASSERT_TRUE(sa);
    CO_ASSERT_EQ(sa->send.id(), a->send.id());
    auto answer = pattern(500, 9);
    // Has to complete without the answer being delivered: the client's bytes that let it leave are
    // written only after this returns.
    CO_ASSERT_TRUE(co_await sa->send.write_all(answer));
    sa->send.finish();
    CO_ASSERT_TRUE(co_await a->send.write_all(pattern(20, 4)));
    std::vector<uint8_t> got(answer.size());
    CO_ASSERT_TRUE(co_await a->recv.read_exact(got));
    EXPECT_EQ(got, answer);
    std::vector<uint8_t> req(20);
    CO_ASSERT_TRUE(co_await sa->recv.read_exact(req));
    EXPECT_EQ(req, pattern(20, 4));
  }());
}

// Stopping the receive half of a bidirectional stream is one-sided: the stopper can still
// answer on its send half, while the peer's writes to it fail instead of vanishing.
TEST_F(QuicEngine, StoppedReceiveHalfStillAnswers) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    auto bi = co_await p.cconn.open_bi();
    CO_ASSERT_TRUE(bi);
    CO_ASSERT_TRUE(co_await bi->send.write_all(pattern(100, 1)));
    auto sbi = co_await p.sconn.accept_bi();
    CO_ASSERT_TRUE(sbi);
    std::vector<uint8_t> req(100);
    CO_ASSERT_TRUE(co_await sbi->recv.read_exact(req));
    sbi->recv.stop(5);
    co_await test_util::sleep_for(std::chrono::milliseconds(20));  // the stop is on its way
    auto answer = pattern(3000, 2);
    // The write has to succeed after the stop, which concerns only the other direction.
    auto w = co_await sbi->send.write_all(answer);
    CO_ASSERT_MSG(w, w.error().to_string());
    sbi->send.finish();
    std::vector<uint8_t> got(answer.size());
    auto r = co_await (bi->recv.read_exact(got) || test_util::sleep_for(std::chrono::seconds(10)));
    // Index 0 says only that the read ended before the timer. The Result inside can still be an
    // error, hence the second check.
    CO_ASSERT_EQ(r.index(), 0u);
    CO_ASSERT_MSG(std::get<0>(r), std::get<0>(r).error().to_string());
    EXPECT_EQ(got, answer);
    auto f = co_await sbi->send.flushed();
    EXPECT_TRUE(f) << f.error().to_string();
  }());
}

TEST_F(QuicEngine, WritesFailOncePeerStopsReading) {
  io_.run([&]() -> asio::awaitable<void> {
    auto p = co_await connect();
    auto bi = co_await p.cconn.open_bi();
    CO_ASSERT_TRUE(bi);
    CO_ASSERT_TRUE(co_await bi->send.write_all(pattern(100, 1)));
    auto sbi = co_await p.sconn.accept_bi();
    CO_ASSERT_TRUE(sbi);
    std::vector<uint8_t> req(100);
    CO_ASSERT_TRUE(co_await sbi->recv.read_exact(req));
    sbi->recv.stop(7);
    auto chunk = pattern(64 << 10, 3);
    // The stop needs time to arrive, and earlier writes may still succeed, so the loop writes
    // until one fails. Coming out with success means that none of the 1024 chunks of 64 KiB was
    // refused.
    auto write_until_failure = [&]() -> asio::awaitable<Result<void>> {
      for (int i = 0; i < 1024; ++i) {  // 64 MiB at most
        auto w = co_await bi->send.write_all(chunk);
        if (!w) co_return w;
      }
      co_return Result<void>{};
    };
    // The timer turns a write that never completes into a test failure instead of a stuck run.
    auto r = co_await (write_until_failure() || test_util::sleep_for(std::chrono::seconds(10)));
    CO_ASSERT_MSG(r.index() == 0u, "a write to the stopped stream hung");
    auto& w = std::get<0>(r);
    CO_ASSERT_MSG(!w, "writes kept succeeding after the peer stopped reading");
    EXPECT_NE(w.error().to_string().find("stopped by peer"), std::string::npos) << w.error().to_string();
    // Waiting for the flush must end too, and with an error, since the peer no longer reads the
    // bytes.
    auto f = co_await (bi->send.flushed() || test_util::sleep_for(std::chrono::seconds(10)));
    CO_ASSERT_EQ(f.index(), 0u);
    EXPECT_FALSE(std::get<0>(f));
    // the other direction is untouched
    CO_ASSERT_TRUE(co_await sbi->send.write_all(pattern(10, 4)));
    std::vector<uint8_t> back(10);
    CO_ASSERT_TRUE(co_await bi->recv.read_exact(back));
    EXPECT_EQ(back, pattern(10, 4));
  }());
}

TEST(FingerprintVerifierTest, RefusesPaddingAndWrongLength) {
  // 32 bytes encode to 43 characters; the added "=" makes the usual padded form of 44, which is
  // refused as an encoding error.
  auto padded = FingerprintVerifier::create(vurn_proto::fingerprint_b64(std::vector<uint8_t>(32, 1)) + "=");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().to_string(), "tls: invalid fingerprint encoding");
  // 31 bytes encode to 42 valid characters, so decoding succeeds and the length check is the one
  // that refuses.
  auto short_fp = FingerprintVerifier::create(vurn_proto::fingerprint_b64(std::vector<uint8_t>(31, 1)));
  ASSERT_FALSE(short_fp);
  EXPECT_EQ(short_fp.error().to_string(), "tls: fingerprint must be 32 bytes");
}

}  // namespace
