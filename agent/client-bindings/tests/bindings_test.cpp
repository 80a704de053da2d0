/*
 * Exercises the session binding in memory and the UDP transport over real loopback sockets. The
 * session tests need no network: where two ends are involved, the test itself carries a datagram
 * from one to the other. A transport test pairs a UdpPeer, which the test thread reads and
 * answers, with an Events object that gathers the transport's callbacks under a mutex. Events is
 * declared before the transport each time, because the callbacks keep a pointer to it and the
 * transport has to be destroyed first. Waits for a callback or a datagram end after five seconds,
 * so a loss shows as a failure and not as a hang.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "brolvane_core/brolvane_session.hpp"
#include "brolvane_core/mosh_udp_transport.hpp"
#include "MissingPeer.hpp"

namespace {

using namespace brolvane_core;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Both ends of a test session are built from this key, so that one can open what the other
// produces. Its 16 bytes are the length create() accepts; 15 or 17 give a null session.
const Bytes kKey(16, 0x42);

TEST(SessionBinding, KeyLengthDecidesCreation) {
  EXPECT_EQ(BrolvaneSession::create(Bytes(15, 1), BrolvaneRole::client), nullptr);
  EXPECT_EQ(BrolvaneSession::create(Bytes(17, 1), BrolvaneRole::client), nullptr);
  EXPECT_NE(BrolvaneSession::create(kKey, BrolvaneRole::client), nullptr);
  EXPECT_NE(BrolvaneSession::create(kKey, BrolvaneRole::server), nullptr);
}

TEST(SessionBinding, StatusConversion) {
  using namespace brolvane_error;
  // The mapping cannot be reversed, since -2 and -3 both give invalidKey. A code outside -1 to -9,
  // such as 5 or -10, is kept inside unknown.
  const std::pair<int32_t, BrolvaneError> table[] = {
      {-1, nullPointer{}},   {-2, invalidKey{}},     {-3, invalidKey{}},       {-4, openFailed{}},
      {-5, reassembleFailed{}}, {-6, decompressFailed{}}, {-7, decodeFailed{}}, {-8, ingestFailed{}},
      {-9, replayStale{}},   {5, unknown{5}},        {-10, unknown{-10}}};
  for (const auto& [code, err] : table) EXPECT_EQ(error_from_status(code), err) << code;
  // Equality compares the case and not the number behind it: status -2 converts to invalidKey, yet
  // an unknown holding -2 is a different value.
  EXPECT_NE(BrolvaneError(unknown{-2}), BrolvaneError(invalidKey{}));
  EXPECT_EQ(BrolvaneError(unknown{5}), BrolvaneError(unknown{5}));
}

TEST(SessionBinding, IngestEmptyAndReplay) {
  auto client = BrolvaneSession::create(kKey, BrolvaneRole::client);
  auto server = BrolvaneSession::create(kKey, BrolvaneRole::server);
  // An empty datagram is refused with an error, and the same client still accepts a proper one
  // below.
  EXPECT_EQ(client->ingest({}).error(), BrolvaneError(brolvane_error::openFailed{}));
  server->pushResize(80, 24);
  // The flush turns the queued resize into datagrams and returns their count; each is then taken
  // out one at a time until takeNextOutgoing() has nothing left.
  ASSERT_EQ(server->flushOutgoing(), 1u);
  auto d = server->takeNextOutgoing();
  ASSERT_TRUE(d);
  EXPECT_FALSE(server->takeNextOutgoing());
  // A resize entry reads the same in both directions, so the client takes it.
  EXPECT_TRUE(client->ingest(*d).has_value());
  // The same bytes were accepted a moment ago, so the second delivery has to be refused as a
  // replay and not applied twice.
  EXPECT_EQ(client->ingest(*d).error(), BrolvaneError(brolvane_error::replayStale{}));
}

TEST(SessionBinding, RequestsModesAndOverlays) {
  auto s = BrolvaneSession::create(kKey, BrolvaneRole::client);
  s->push(Bytes{0x1E, 0x1A});
  // The two bytes together are read as a suspend request. Draining hands it over once, which is
  // why the next drain is empty.
  EXPECT_EQ(s->drainSessionRequests(), std::vector<BrolvaneSessionRequest>{BrolvaneSessionRequest::suspend});
  EXPECT_TRUE(s->drainSessionRequests().empty());
  s->push(Bytes{'a'});
  auto overlay = s->takePredictionOverlay();
  ASSERT_TRUE(overlay);
  // The typed character is predicted before any host output arrives, and is wrapped in the
  // terminal sequences that switch underlining on (4) and off (24).
  EXPECT_EQ(std::string(overlay->begin(), overlay->end()), "\x1b[4ma\x1b[24m");
  s->setPredictionMode(BrolvanePredictionMode::never);
  EXPECT_EQ(s->predictionMode(), BrolvanePredictionMode::never);
  EXPECT_TRUE(s->drainHostBytes().empty());
  EXPECT_TRUE(s->drainEchoAcks().empty());
  // Raw numbers with no matching case give nullopt instead of an enum value outside the declared
  // ones.
  EXPECT_EQ(prediction_mode_from_raw(3), std::nullopt);
  EXPECT_EQ(session_request_from_raw(2), std::nullopt);
}

TEST(SessionBinding, Hello) {
  EXPECT_EQ(Brolvane::hello("x"), "hello, x (from brolvane-core 0.1.0)");
  // The byte 0xFF cannot occur in UTF-8, so the name is refused.
  EXPECT_EQ(Brolvane::hello("\xff"), std::nullopt);
}

// A UDP socket on 127.0.0.1 standing in for the server (on `port`, else a free one).
class UdpPeer {
 public:
  explicit UdpPeer(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With port 0 the kernel picks the number during bind, so it has to be read back from the
    // socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Receives one datagram (5 s limit) and remembers who sent it.
  std::optional<Bytes> receive() {
    // Larger than any UDP payload, so a datagram is never cut short.
    Bytes buf(65536);
    // recvfrom overwrites this length, so it is set to the full size again for each call.
    socklen_t len = sizeof from_;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from_), &len);
    // Only a negative result is a failure, such as the time limit running out; 0 is a valid empty
    // datagram.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // The source port of the last datagram received.
  uint16_t senderPort() const { return ntohs(from_.sin_port); }
  // Answers the sender recorded by receive(), so a receive() must have succeeded first. An empty
  // vector goes out as a datagram of zero length.
  void reply(const Bytes& b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
  }

 private:
  int fd_;
  uint16_t port_;
  sockaddr_in from_{};
};

// Collects the transport's callbacks for the test thread.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  std::vector<Bytes> datagrams;
  std::vector<std::error_code> failures;

  // The predicate runs with m held, so it reads the fields directly and must not lock m itself.
  // The result is false if it still does not hold after the time limit.
  template <typename Pred>
  bool wait(Pred p) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, p);
  }
  void start(MoshUdpTransport& t) {
    t.start(
        [this] {
          std::lock_guard l(m);
          ++ready;
          cv.notify_all();
        },
        [this](Bytes d) {
          std::lock_guard l(m);
          datagrams.push_back(std::move(d));
          cv.notify_all();
        },
        [this](std::error_code e) {
          std::lock_guard l(m);
          failures.push_back(e);
          cv.notify_all();
        });
  }
};

TEST(UdpTransport, SendsWholeDatagramsAndSkipsEmptyOnes) {
  UdpPeer peer;
  Events ev;
  MoshUdpTransport t("127.0.0.1", peer.port());
  ev.start(t);
  ASSERT_TRUE(ev.wait([&] { return ev.ready == 1; }));
  Bytes big(1232, 0x5A);
  t.send(big);
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  // If the empty datagram were passed on, it would be first in the list and the checks below would
  // fail.
  peer.reply({});
  peer.reply({1, 2, 3});
  ASSERT_TRUE(ev.wait([&] { return !ev.datagrams.empty(); }));
  // The transport is still running and may call back at any moment, so the fields are read under
  // the lock.
  std::lock_guard l(ev.m);
  ASSERT_EQ(ev.datagrams.size(), 1u);
  EXPECT_EQ(ev.datagrams[0], (Bytes{1, 2, 3}));
}

TEST(UdpTransport, CancelReportsOperationCanceled) {
  UdpPeer peer;
  Events ev;
  MoshUdpTransport t("localhost", peer.port());
  ev.start(t);
  ASSERT_TRUE(ev.wait([&] { return ev.ready == 1; }));
  t.cancel();
  ASSERT_TRUE(ev.wait([&] { return !ev.failures.empty(); }));
  std::lock_guard l(ev.m);
  EXPECT_EQ(ev.failures[0], std::errc::operation_canceled);
}

TEST(UdpTransport, UnresolvableHostFails) {
  Events ev;
  // The .invalid top-level domain is reserved and never resolves.
  MoshUdpTransport t("no-such-host.invalid", 9);
  ev.start(t);
  ASSERT_TRUE(ev.wait([&] { return !ev.failures.empty(); }));
  EXPECT_EQ(ev.ready, 0);
}

TEST(UdpTransport, DroppingTheTransportStopsReceiving) {
  UdpPeer peer;
  Events ev;
  {
    MoshUdpTransport t("127.0.0.1", peer.port());
    ev.start(t);
    ASSERT_TRUE(ev.wait([&] { return ev.ready == 1; }));
    t.send(Bytes{9});
    // Receiving also records the transport's address, which the reply below needs once the
    // transport is gone.
    ASSERT_TRUE(peer.receive());
  }
  peer.reply({7});
  // There is no event to wait for when nothing should happen, so a stray delivery is given 100 ms
  // to show up.
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(ev.m);
  EXPECT_TRUE(ev.datagrams.empty());
  // Destroying the transport is silent, unlike cancel(), which reports operation_canceled.
  EXPECT_TRUE(ev.failures.empty());
}

}  // namespace

TEST(UdpTransport, PortUnreachableAnswersArePassedOver) {
  // Nothing listens on the port at first: every send there comes back as an ICMP port
  // unreachable, which the connected socket reports as an error of its own.
  uint16_t port = 0;
  {
    // Bound only to learn a free port number; closing it at the end of the block leaves the port
    // without a listener.
    UdpPeer gone;
    port = gone.port();
  }
  Events ev;
  MoshUdpTransport t("127.0.0.1", port);
  ev.start(t);
  ASSERT_TRUE(ev.wait([&] { return ev.ready == 1; }));
  for (int i = 0; i < 5; ++i) {
    t.send(Bytes{1});
    // Leaves time for the refusal to come back, so that the next send meets it.
    std::this_thread::sleep_for(20ms);
  }
  UdpPeer peer(port);
  std::optional<Bytes> got;
  for (int i = 0; i < 5 && !got; ++i) {
    t.send(Bytes{2});  // a send may carry the last refusal back instead of the datagram
    got = peer.receive();
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes{2});
  peer.reply({3});
  ASSERT_TRUE(ev.wait([&] { return !ev.datagrams.empty(); }));
  std::lock_guard l(ev.m);
  EXPECT_EQ(ev.datagrams[0], Bytes{3});
  // The message is built only when the check fails, so failures[0] is not touched while the list
  // is empty.
  EXPECT_TRUE(ev.failures.empty()) << ev.failures[0].message();
}

TEST(UdpTransport, SendsThatKeepFailingMoveToANewSocket) {
  // In a network namespace of its own, a routing rule refuses what the transport's
  // first socket sends (its source port), as a changed network refuses an old address.
  bool isolated = false;
  // Carries the outcome out of the thread as text; it is read only after the join.
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;  // this thread only, and the threads it starts
    auto ip = [](const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; };
    // The rule for the local table normally sits at preference 0, ahead of any other. It is added
    // again at 100 before the original is deleted, which makes room for a rule at 50 to be
    // consulted first.
    if (!ip("link set lo up") || !ip("rule add pref 100 lookup local") || !ip("rule del pref 0")) return;
    isolated = true;
    UdpPeer peer;
    Events ev;
    MoshUdpTransport t("127.0.0.1", peer.port());
    ev.start(t);
    if (!ev.wait([&] { return ev.ready == 1; })) {
      failure = "not ready";
      return;
    }
    t.send(Bytes{1});
    if (!peer.receive()) {
      failure = "first datagram lost";
      return;
    }
    const uint16_t first = peer.senderPort();
    // Matches only UDP from the first socket's source port, so a socket with another port still
    // gets through.
    if (!ip("rule add pref 50 ipproto udp sport " + std::to_string(first) + " prohibit")) {
      failure = "ip rule refused";
      return;
    }
    // These refusals must be enough to make the transport change sockets: the very next datagram
    // has to arrive, and a {2} getting through would fail the comparison below.
    for (int i = 0; i < 3; ++i) t.send(Bytes{2});  // refused by the rule
    t.send(Bytes{3});
    auto got = peer.receive();
    if (!got || *got != Bytes{3}) {
      failure = "nothing arrived after the refusals";
    } else if (peer.senderPort() == first) {
      failure = "still the first socket";
    }
    // The refusals must stay inside the transport; one that reached the failure callback counts as
    // a failure here.
    std::lock_guard l(ev.m);
    if (!ev.failures.empty()) failure = "reported " + ev.failures[0].message();
  }).join();
  if (!isolated) SKIP_FOR_MISSING_PEER("no private network namespace with ip rules here");
  EXPECT_EQ(failure, "");
}
