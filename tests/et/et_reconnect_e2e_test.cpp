// Reconnection: catch-up under repeated cuts, the reconnect statuses and back-off,
// blackholes found by keep-alive, sessions that end, and the output limit.
#include <gtest/gtest.h>

#include <random>

#include "et_client/session.hpp"
#include "et_server.hpp"
#include "et_test_support.hpp"
#include "tcp_proxy.hpp"

using namespace et_client;
using et_server::ConnectAnswer;
using et_server::EtServer;
using et_server::Faults;
using et_server::TcpProxy;
using namespace et_test_support;

namespace {

struct Linked {
  std::unique_ptr<EtServer> server;
  std::unique_ptr<TcpProxy> proxy;
  std::string id;
  std::optional<EtSession> session;
};

// A session opened through a proxy to a fresh server with the buffers of a modest link.
Linked open_linked() {
  Linked l;
  auto o = open_served({.socket_buffer = 64 * 1024}, [&](EtServer& server) {
    l.proxy = std::make_unique<TcpProxy>(server.port());
    return l.proxy->port();
  });
  l.server = std::move(o.server);
  l.id = o.id;
  l.session = std::move(o.session);
  return l;
}

size_t attempts_of(const EtServer& server) { return server.attempts().size(); }

}  // namespace

TEST(EtReconnectE2E, CutsEveryFewHundredMillisecondsLoseNothing) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  EtSession& s = *l.session;
  l.proxy->set_hold_back(3000);

  const size_t total = 20'000'000;
  const std::string upstream = numbered_lines("in", total);
  const std::string downstream = numbered_lines("out", total);
  l.server->send_output(l.id, downstream, 24000);

  std::atomic<bool> done{false};
  // Each connection lives 100 to 300 ms from the moment the server has taken it up.
  std::thread cutter([&] {
    std::mt19937 rng(7);
    int target = 1;
    while (!done.load()) {
      if (!eventually([&] { return done.load() || l.server->connections(l.id) >= target; }, 30s)) break;
      target = l.server->connections(l.id) + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 300)(rng)));
      if (!done.load()) l.proxy->cut();
    }
  });
  std::thread writer([&] {
    std::mt19937 rng(11);
    size_t off = 0;
    while (off < upstream.size()) {
      size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 40000)(rng), upstream.size() - off);
      s.write({reinterpret_cast<const uint8_t*>(upstream.data() + off), n});
      off += n;
      // About 5 MB/s, a pace the link keeps up with, so that a cut strands little.
      std::this_thread::sleep_for(std::chrono::microseconds(n / 5));
    }
  });

  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((got.size() < downstream.size() || l.server->received_bytes(l.id) < upstream.size()) &&
         std::chrono::steady_clock::now() < until && !s.is_closed()) {
    auto b = s.drain_output();
    got.append(b.begin(), b.end());
    if (b.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  cutter.join();
  writer.join();

  auto v = l.server->view(l.id);
  EXPECT_FALSE(s.is_closed());
  EXPECT_GT(v.connections, 5);
  EXPECT_EQ(v.decrypt_failures, 0);
  EXPECT_EQ(v.resend_mismatches, 0);
  EXPECT_TRUE(v.protocol_errors.empty()) << v.protocol_errors.front();
  EXPECT_TRUE(got == downstream) << first_difference(got, downstream);
  EXPECT_TRUE(v.received == upstream) << first_difference(v.received, upstream);
  RecordProperty("connections", v.connections);
  RecordProperty("resend_checks", v.resend_checks);
}

TEST(EtReconnectE2E, StatusThreeEndsAtOnce) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  Faults f;
  f.connect.push_back({3, std::string("shell exited")});
  l.server->set_faults(f);
  l.proxy->cut();
  EXPECT_TRUE(eventually([&] { return l.session->is_closed(); }, 5s));
  EXPECT_EQ(attempts_of(*l.server), 2u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(attempts_of(*l.server), 2u);
}

TEST(EtReconnectE2E, StatusOneIsRetriedEightTimesWithBackOff) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  Faults f;
  for (int i = 0; i < 8; ++i) f.connect.push_back({1, std::nullopt});
  l.server->set_faults(f);
  l.proxy->cut();
  ASSERT_TRUE(eventually([&] { return l.session->is_closed(); }, 40s));
  auto attempts = l.server->attempts();
  ASSERT_EQ(attempts.size(), 9u);  // the opening and eight reconnects
  const int expected_ms[] = {250, 500, 1000, 2000, 4000, 4000, 4000};
  for (int i = 0; i < 7; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 2].at - attempts[i + 1].at).count();
    EXPECT_GE(gap, expected_ms[i]) << "after attempt " << i + 1;
    EXPECT_LT(gap, expected_ms[i] + 1500) << "after attempt " << i + 1;
  }
}

TEST(EtReconnectE2E, BadAuthenticatorEndsWithoutReconnecting) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  l.server->send_output(l.id, "before");
  ASSERT_TRUE(eventually([&] { return l.server->view(l.id).output_sent == 6; }));
  l.server->send_bad_packet(l.id);
  EXPECT_TRUE(eventually([&] { return l.session->is_closed(); }, 5s));
  auto out = l.session->drain_output();
  EXPECT_EQ(std::string(out.begin(), out.end()), "before");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts_of(*l.server), 1u);
}

TEST(EtReconnectE2E, PlaintextFramesAndOversizedLengths) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  // A plaintext frame counts as a packet but uses no nonce: the sealed one after it opens.
  l.server->send_plaintext_output(l.id, "plain,");
  // Packet types a client does not know are passed over.
  l.server->send_packet(l.id, 7, {0x0a, 0x01, 'x'});
  l.server->send_output(l.id, "sealed,");
  // An impossible length is an error like a lost link: the session reconnects and the
  // catch-up brings what followed.
  l.server->send_raw(l.id, {0x08, 0x00, 0x00, 0x01, 0x01});
  l.server->send_output(l.id, "after");
  std::string got = drain_until(*l.session, 18);
  EXPECT_EQ(got, "plain,sealed,after");
  EXPECT_FALSE(l.session->is_closed());
  EXPECT_TRUE(eventually([&] { return l.server->connections(l.id) == 2; }));
}

TEST(EtReconnectE2E, ImpossibleCatchUps) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  l.session->write(std::vector<uint8_t>{'1'});
  l.server->wait_for(l.id, [](const auto& v) { return v.received == "1"; });
  // The first reconnect hears that the server has more packets than were ever sent
  // (the attempt fails); the second goes through.
  Faults f;
  f.sequence_header.push_back(1000);
  l.server->set_faults(f);
  l.proxy->cut();
  ASSERT_TRUE(eventually([&] { return l.server->connections(l.id) == 2; }));
  EXPECT_EQ(l.server->attempts().size(), 3u);
  l.session->write(std::vector<uint8_t>{'2'});
  EXPECT_EQ(l.server->wait_for(l.id, [](const auto& v) { return v.received == "12"; }).received, "12");
  EXPECT_FALSE(l.session->is_closed());

  // A caught-up packet that does not open ends the session without another attempt.
  Faults g;
  g.extra_catchup.push_back({std::vector<uint8_t>{1, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}});
  l.server->set_faults(g);
  l.proxy->cut();
  EXPECT_TRUE(eventually([&] { return l.session->is_closed(); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(l.server->attempts().size(), 4u);
}

TEST(EtReconnectE2E, ServerEndsTheSession) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  l.server->send_output(l.id, "logout\r\n");
  l.server->end_session(l.id);
  EXPECT_TRUE(eventually([&] { return l.session->is_closed(); }, 10s));
  auto out = l.session->drain_output();
  EXPECT_EQ(std::string(out.begin(), out.end()), "logout\r\n");
  auto attempts = l.server->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].status_sent, 3);
}

TEST(EtReconnectE2E, BlackholeIsFoundByKeepAliveAndRecovered) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  const auto start = std::chrono::steady_clock::now();
  l.proxy->blackhole();
  ASSERT_TRUE(eventually([&] { return l.server->connections(l.id) == 2; }, 15s));
  const auto found = std::chrono::steady_clock::now() - start;
  RecordProperty("blackhole_detect_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(found).count()));
  // Nothing was sent meanwhile; the link works again both ways.
  l.session->write(std::vector<uint8_t>{'o', 'k'});
  l.server->send_output(l.id, "fine");
  EXPECT_EQ(l.server->wait_for(l.id, [](const auto& v) { return v.received == "ok"; }).received, "ok");
  std::string got = drain_until(*l.session, 4);
  EXPECT_EQ(got, "fine");
  EXPECT_FALSE(l.session->is_closed());
}

TEST(EtReconnectE2E, UnansweredKeepAliveCountsAsALostLink) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  Faults f;
  f.no_keepalive_replies = true;
  l.server->set_faults(f);
  // One keep-alive after 5 s idle, unanswered by the next one due: the link is renewed.
  ASSERT_TRUE(eventually([&] { return l.server->connections(l.id) == 2; }, 15s));
  EXPECT_GE(l.server->view(l.id).keepalives_received, 1);
  l.server->set_faults({});
  l.session->write(std::vector<uint8_t>{'s', 't', 'i', 'l', 'l'});
  EXPECT_EQ(l.server->wait_for(l.id, [](const auto& v) { return v.received == "still"; }).received, "still");
  EXPECT_FALSE(l.session->is_closed());
}

TEST(EtReconnectE2E, CloseWhileBlockedWritingEndsWithoutReconnect) {
  Linked l = open_linked();
  ASSERT_TRUE(l.session);
  l.server->set_stop_reading(true);
  const std::string chunk(1 << 20, 'w');
  for (int i = 0; i < 48; ++i) l.session->write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
  // Let the pump fill every buffer on the way and block in its write.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(l.session->is_closed());
  l.session->close();
  EXPECT_TRUE(eventually([&] { return l.session->is_closed(); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts_of(*l.server), 1u);
  l.server->set_stop_reading(false);
}

TEST(EtReconnectE2E, UndrainedOutputPausesReadingWithoutLosingTheLink) {
  auto served = open_served();
  ASSERT_TRUE(served.session);
  auto& server = served.server;
  const std::string& id = served.id;
  auto& s = served.session;
  const size_t piece = 8 << 20;
  const size_t total = 12 * piece;  // 96 MiB
  for (size_t i = 0; i < total / piece; ++i) server->send_output(id, numbered_lines("p" + std::to_string(i), piece), 262144);
  // The server is held back once the client stops reading above the limit.
  size_t sent = 0;
  bool stalled = false;
  for (int i = 0; i < 120 && !stalled; ++i) {
    std::this_thread::sleep_for(500ms);
    size_t now = server->view(id).output_sent;
    stalled = now == sent && now > session::kOutputHighWater;
    sent = now;
  }
  ASSERT_TRUE(stalled) << sent;
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(server->view(id).output_sent, total);
  // Longer than two keep-alive intervals: a paused link is not taken for a lost one.
  std::this_thread::sleep_for(11s);
  EXPECT_FALSE(s->is_closed());
  EXPECT_EQ(server->view(id).connections, 1);

  std::string got;
  eventually(
      [&] {
        auto b = s->drain_output();
        EXPECT_LE(b.size(), session::kOutputHighWater + 262144 + 64);
        got.append(b.begin(), b.end());
        return got.size() >= total;
      },
      60s);
  ASSERT_EQ(got.size(), total);
  for (size_t i = 0; i < total / piece; ++i) {
    EXPECT_TRUE(got.compare(i * piece, piece, numbered_lines("p" + std::to_string(i), piece)) == 0) << "piece " << i;
  }
  EXPECT_EQ(server->attempts().size(), 1u);
}
