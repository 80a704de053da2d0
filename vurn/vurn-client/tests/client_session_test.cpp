// The QUIC viewer session against a scripted agent on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fake_agent.hpp"
#include "vurn_client/client_session.hpp"
#include "vurn_proto/frame.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VURN_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test sits inside its own #if because a preprocessor without __has_feature could not parse
// the call, even behind a false defined().
#define VURN_TEST_LSAN 1
#endif
#endif
#ifdef VURN_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace vurn_client;
using namespace fake_agent;
using namespace std::chrono_literals;
using vurn_proto::VideoFrame;

namespace {

// Leaks found so far, when the build has LeakSanitizer; the check itself reports them.
int leak_check() {
#ifdef VURN_TEST_LSAN
  // The recoverable check returns nonzero on leaks and lets the process go on, so the caller can
  // turn the result into an ordinary test failure.
  return __lsan_do_recoverable_leak_check();
#else
  // Without LeakSanitizer the result is 0, so an expectation of no leaks holds trivially.
  return 0;
#endif
}

constexpr uint64_t kWait = 10'000;  // ms; every network wait in these tests is bounded

// Opens a session with fixed values (1280x800, a 10 s limit, scale 2.0, session key 77) that
// TokenAndConnectionKey reads back from the Hello; change both together. A failed open is recorded
// without stopping the test and gives null, so callers assert the pointer before using it.
std::unique_ptr<ClientSession> open_ok(const std::string& pairing, std::optional<std::string> key = std::nullopt) {
  auto s = ClientSession::open(pairing, "tester", 1280, 800, 10, std::move(key), 2.0f, 77);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? std::move(*s) : nullptr;
}

// The length prefix of a hand-built frame, low byte first: le32(8388609), which is 0x00800001,
// gives 01 00 80 00.
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Holds the agent's script open until the test lets go, so that the connection stays up.
struct Gate {
  // One slot is enough: a release() that comes before wait() stays queued, so the two may run in
  // either order.
  BoundedQueue<int> q{1};
  void release() { q.try_push(1); }
  asio::awaitable<void> wait() {
    // as_tuple hands back a failed pop as a value, so the script carries on to its end instead of
    // throwing.
    auto [ec, v] = co_await q.pop(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)v;
  }
};

// One agent serves all four cases, so each case takes its own Hello from the agent before the next
// one opens.
TEST(ClientSessionOpen, TokenAndConnectionKey) {
  FakeAgent agent;
  {
    SCOPED_TRACE("no token, no key: refused before any traffic");
    auto s = ClientSession::open(agent.pairing(""), "n", 1, 1, 10, std::nullopt, 1.0f, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "runtime: this pairing needs a connection key");
    // A short wait, since success here means that nothing arrives and the full time is spent.
    EXPECT_FALSE(agent.next_hello(200ms));
  }
  {
    SCOPED_TRACE("no token, an empty key: the Hello carries the empty token");
    auto s = open_ok(agent.pairing(""), std::string());
    auto hello = agent.next_hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->token, "");
  }
  {
    SCOPED_TRACE("no token: the key is the Hello token");
    auto s = open_ok(agent.pairing(""), "key-9");
    auto hello = agent.next_hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->token, "key-9");
    // Written as literals, so that a change to the protocol version or the capability bits on the
    // wire fails here.
    EXPECT_EQ(hello->version, 2);
    EXPECT_EQ(hello->caps, 1983u);
    EXPECT_EQ(hello->name, "tester");
    EXPECT_EQ(hello->width, 1280u);
    EXPECT_EQ(hello->height, 800u);
    EXPECT_EQ(hello->scale, 2.0f);
    EXPECT_EQ(hello->session_key, 77u);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->agent_caps(), 1983u);
  }
  {
    SCOPED_TRACE("a token wins over the key");
    auto s = open_ok(agent.pairing("tok-2"), "key-9");
    auto hello = agent.next_hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->token, "tok-2");
  }
}

TEST(ClientSessionOpen, FailuresMapToTheirErrors) {
  {
    auto s = ClientSession::open("not a pairing", "n", 1, 1, 10, std::nullopt, 1.0f, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "pairing: invalid pairing string");
  }
  {
    FakeAgent agent({}, AgentMsg{AgentMsg::Rejected{7, "not today"}});
    auto s = ClientSession::open(agent.pairing(), "n", 1, 1, 10, std::nullopt, 1.0f, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), SessionError(SessionError::Rejected{7, "not today"}));
  }
  {
    FakeAgent agent({}, AgentMsg{AgentMsg::HelloReject{"bad hello"}});
    auto s = ClientSession::open(agent.pairing(), "n", 1, 1, 10, std::nullopt, 1.0f, 1);
    ASSERT_FALSE(s);
    // The relayed sessions differ: their read_hello_reply turns a HelloReject into Rejected with
    // code 0, while the QUIC session reports a handshake error.
    EXPECT_EQ(s.error().to_string(), "net: handshake: bad hello");
  }
  {
    FakeAgent agent;
    // With a limit of zero seconds the open times out even though this agent would answer.
    auto s = ClientSession::open(agent.pairing(), "n", 1, 1, 0, std::nullopt, 1.0f, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "timeout");
  }
  {
    SCOPED_TRACE("a certificate other than the pinned one");
    // The second agent lends nothing but its fingerprint. The pairing still leads to the first
    // one, whose certificate then fails to match the pin.
    FakeAgent agent, other;
    vurn_proto::Pairing p = *vurn_proto::Pairing::parse(agent.pairing());
    p.fingerprint = other.fingerprint();
    auto s = ClientSession::open(p.to_string(), "n", 1, 1, 10, std::nullopt, 1.0f, 1);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<SessionError::Net>()) << s.error().to_string();
  }
}

// The script sends its whole sequence without waiting for the test. Of it, poll_event must give
// VideoConfig, Error, Kicked and Clipboard, in that order; the Ping and the two bad frames give no
// event, and the tile comes out through poll_loupe.
TEST(ClientSessionFlow, EventsInOrderPingsUnansweredBadFramesSkipped) {
  // Unbounded, because the result of try_push is ignored and a full queue would lose messages
  // unnoticed.
  BoundedQueue<ClientMsg> received{BoundedQueue<ClientMsg>::unbounded};
  // Declared before the agent, like the queue above, since the script holds both by reference and
  // locals are destroyed in reverse order.
  Gate gate;
  FakeAgent agent([&](Peer& p) -> asio::awaitable<void> {
    {
      // Named before the co_await because g++ 12 mishandles temporaries passed to coroutines; the
      // braces let each message reuse the name.
      const AgentMsg m_ = AgentMsg::Ping{5};
      co_await p.send(m_);
    }
    {
      const AgentMsg m_ = AgentMsg::VideoConfig{vurn_proto::Codec::H264, 1920, 1080};
      co_await p.send(m_);
    }
    // A control frame whose variant index is unknown, then one cut short: both skipped.
    auto bad = le32(1);
    bad.push_back(14);
    co_await p.raw(bad);
    // The prefix is right, as 2 covers both bytes that follow; the fault lies inside the body. The
    // viewer can therefore drop the frame and find the start of the next one.
    auto cut = le32(2);
    cut.push_back(6);  // Clipboard
    cut.push_back(9);  // text length 9, but nothing follows
    co_await p.raw(cut);
    {
      const AgentMsg m_ = AgentMsg::Error{std::string("no picture came")};
      co_await p.send(m_);
    }
    std::vector<uint8_t> jpeg(3, 0xFF);
    jpeg[1] = 0xD8;
    {
      const AgentMsg m_ = AgentMsg::LoupeTile{jpeg};
      co_await p.send(m_);
    }
    {
      const AgentMsg m_ = AgentMsg::Kicked{std::string("enough")};
      co_await p.send(m_);
    }
    {
      const AgentMsg m_ = AgentMsg::Clipboard{std::string("after kick")};
      co_await p.send(m_);
    }
    // Whatever the viewer sends until the test is done.
    for (;;) {
      auto m = co_await vurn_net::read_frame<ClientMsg>(p.ctrl_rx);
      if (!m) break;
      received.try_push(std::move(*m));
    }
    co_await gate.wait();
  });
  auto s = open_ok(agent.pairing());
  ASSERT_TRUE(s);
  auto e1 = s->poll_event(kWait);
  ASSERT_TRUE(e1);
  EXPECT_EQ(*e1, SessionEvent(SessionEvent::VideoConfig{1920, 1080}));
  // Getting Error next shows that neither bad frame produced an event or ended the session.
  auto error = s->poll_event(kWait);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, SessionEvent(SessionEvent::Error{"no picture came"}));
  auto e2 = s->poll_event(kWait);
  ASSERT_TRUE(e2);
  // In the relayed sessions, by contrast, RelayedCore::poll_event sets the closed flag on Kicked.
  EXPECT_EQ(*e2, SessionEvent(SessionEvent::Kicked{"enough"}));
  EXPECT_FALSE(s->is_closed());  // a kick alone does not end a QUIC session
  auto e3 = s->poll_event(kWait);
  ASSERT_TRUE(e3);
  EXPECT_EQ(*e3, SessionEvent(SessionEvent::Clipboard{"after kick"}));
  // No wait is needed: the tile went out before the last Clipboard on the same control stream, so
  // it is already queued.
  auto tile = s->poll_loupe(0);
  ASSERT_TRUE(tile);
  EXPECT_EQ(*tile, (std::vector<uint8_t>{0xFF, 0xD8, 0xFF}));
  EXPECT_FALSE(s->poll_event(0));
  EXPECT_FALSE(s->poll_audio(0));

  s->send_set_quality(3, true);
  s->send_request_keyframe();
  auto m1 = received.pop_wait(10s);
  ASSERT_TRUE(m1);
  // No Pong went out for the Ping: the first message the agent sees is ours.
  EXPECT_EQ(*m1, send::set_quality(3, true));
  auto m2 = received.pop_wait(10s);
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, send::request_keyframe());
  gate.release();
}

TEST(ClientSessionFlow, ControlFrameSizeLimit) {
  Gate gate;
  FakeAgent agent([&](Peer& p) -> asio::awaitable<void> {
    // Exactly 8 MiB: a Clipboard whose text fills the frame.
    const size_t body = vurn_proto::kMaxFrameBody;
    // The variant index takes 1 byte and the text length, a varint, takes 4, since 8388603 needs
    // more than 21 bits and fits in 28. So 1 + 4 + 8388603 = 8388608 bytes, which the encoded size
    // below confirms.
    vurn_proto::AgentMsg big = AgentMsg::Clipboard{std::string(body - 1 - 4, 'x')};
    auto encoded = vurn_proto::encode(big);
    EXPECT_EQ(encoded.size(), body);
    {
      const AgentMsg m_ = big;
      co_await p.send(m_);
    }
    {
      // A small message after the largest one shows that the reader is still in step with the
      // frames.
      const AgentMsg m_ = AgentMsg::Clipboard{std::string("small")};
      co_await p.send(m_);
    }
    // The prefix goes out with no body, so the session has to end on the length alone. A bad body
    // of acceptable length is merely skipped, as the test above shows.
    const auto too_long = le32(vurn_proto::kMaxFrameBody + 1);
    co_await p.raw(too_long);
    co_await gate.wait();
  });
  auto s = open_ok(agent.pairing());
  ASSERT_TRUE(s);
  // 8 MiB through QUIC in the sanitizer build: a few seconds alone, above ten on a busy
  // machine; the bound only guards against a hang.
  auto e1 = s->poll_event(6 * kWait);
  ASSERT_TRUE(e1 && e1->is<SessionEvent::Clipboard>());
  EXPECT_EQ(e1->get_if<SessionEvent::Clipboard>()->text.size(), vurn_proto::kMaxFrameBody - 5);
  auto e2 = s->poll_event(kWait);
  ASSERT_TRUE(e2);
  EXPECT_EQ(*e2, SessionEvent(SessionEvent::Clipboard{"small"}));
  // Closed is reported once; later polls give nothing.
  auto e3 = s->poll_event(kWait);
  ASSERT_TRUE(e3);
  EXPECT_EQ(*e3, SessionEvent(SessionEvent::Closed{}));
  EXPECT_TRUE(s->is_closed());
  EXPECT_FALSE(s->poll_event(kWait));  // at once: the queue has ended
  EXPECT_FALSE(s->poll_loupe(kWait));
  gate.release();
}

TEST(ClientSessionFlow, VideoQueueKeepsTheFirst64AndAudioFollowsVideo) {
  Gate gate;
  FakeAgent agent([&](Peer& p) -> asio::awaitable<void> {
    auto video = co_await p.conn.open_uni();
    auto audio = co_await p.conn.open_uni();
    if (!video || !audio) co_return;
    // Frames 0 to 63 fill the viewer's queue while nobody polls it, and the 65th, with pts 64, is
    // the one dropped.
    for (uint64_t i = 0; i < 65; ++i)
    {
      const VideoFrame frame{i, i == 0, std::vector<uint8_t>(1000, uint8_t(i)), 1};
      co_await vurn_net::write_frame(*video, frame);
    }
    // Streams reach the viewer as their first bytes do: video first.
    vurn_proto::AudioFrame sound{7, std::vector<uint8_t>(3, 1)};
    co_await vurn_net::write_frame(*audio, sound);
    video->finish();
    co_await gate.wait();
  });
  auto s = open_ok(agent.pairing());
  ASSERT_TRUE(s);
  auto a = s->poll_audio(kWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pts, 7u);
  // The video stream's end closes the session; the queue then drains and ends.
  for (int i = 0; i < 200 && !s->is_closed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(s->is_closed());
  for (uint64_t i = 0; i < 64; ++i) {
    auto f = s->poll_frame(0);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->pts, i);
    EXPECT_EQ(f->keyframe, i == 0);
    EXPECT_EQ(f->display, 1u);
  }
  // Had the queue kept the 65th frame, it would turn up here.
  EXPECT_FALSE(s->poll_frame(kWait));
  gate.release();
}

TEST(ClientSessionFlow, UndecodableVideoFrameEndsTheSession) {
  Gate gate;
  FakeAgent agent([&](Peer& p) -> asio::awaitable<void> {
    auto video = co_await p.conn.open_uni();
    if (!video) co_return;
    auto bad = le32(1);
    // The high bit of 0x80 says that another byte follows, but the body is one byte long. On the
    // control stream such a frame is skipped; on the video stream it ends the session.
    bad.push_back(0x80);  // a varint that never ends
    co_await video->write_all(bad);
    co_await gate.wait();
  });
  auto s = open_ok(agent.pairing());
  ASSERT_TRUE(s);
  for (int i = 0; i < 200 && !s->is_closed(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(s->is_closed());
  EXPECT_FALSE(s->poll_frame(kWait));
  gate.release();
}

TEST(ClientSessionClose, SaysByeOnceAndLaterSendsGoNowhere) {
  BoundedQueue<vurn_net::CloseInfo> ends{4};
  BoundedQueue<ClientMsg> received{BoundedQueue<ClientMsg>::unbounded};
  FakeAgent agent([&](Peer& p) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await vurn_net::read_frame<ClientMsg>(p.ctrl_rx);
      if (!m) break;
      received.try_push(std::move(*m));
    }
    // Reached once the viewer's side has gone and the read fails; the close reason is then passed
    // to the test.
    ends.try_push(co_await p.conn.closed());
  });
  auto s = open_ok(agent.pairing());
  ASSERT_TRUE(s);
  // One message that arrives before the close proves the path works, so the silence checked after
  // it means something.
  s->send_set_audio(true);
  auto m = received.pop_wait(10s);
  ASSERT_TRUE(m);
  s->close();
  EXPECT_TRUE(s->is_closed());
  auto end = ends.pop_wait(10s);
  ASSERT_TRUE(end);
  // Seen from the agent, the viewer is the peer, and its close carries code 0 and the reason
  // "bye".
  EXPECT_EQ(end->kind, vurn_net::CloseInfo::Kind::PeerApplication);
  EXPECT_EQ(end->code, 0u);
  EXPECT_EQ(end->reason, "bye");
  s->close();  // returns at once
  s->send_set_mic(true);
  EXPECT_FALSE(received.pop_wait(300ms));
  // Closing from this side still leaves a Closed event for whoever polls.
  auto last = s->poll_event(kWait);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, SessionEvent(SessionEvent::Closed{}));
}

TEST(ClientSessionClose, AfterTheAgentEndedNoByeIsSent) {
  FakeAgent agent([&](Peer& p) -> asio::awaitable<void> {
    {
      const AgentMsg m_ = AgentMsg::Clipboard{std::string("last")};
      co_await p.send(m_);
    }
    // A QUIC close discards whatever is not yet on the wire, so a host lets its last
    // message be acknowledged before it closes, as the runtime does for a kick.
    (void)co_await p.ctrl_tx.flushed();
    p.conn.close(3, "host leaving");
    co_return;
  });
  auto s = open_ok(agent.pairing());
  ASSERT_TRUE(s);
  auto e1 = s->poll_event(kWait);
  ASSERT_TRUE(e1);
  EXPECT_EQ(*e1, SessionEvent(SessionEvent::Clipboard{"last"}));
  auto e2 = s->poll_event(kWait);
  ASSERT_TRUE(e2);
  // The agent's own close code and reason do not show in the event; it is a plain Closed, after
  // the last message.
  EXPECT_EQ(*e2, SessionEvent(SessionEvent::Closed{}));
  EXPECT_FALSE(s->poll_event(kWait));
  EXPECT_TRUE(s->is_closed());
  s->close();  // nothing to say any more; returns at once
}

// Releasing a session while the agent is still streaming video and audio leaves nothing
// of the connection behind.
TEST(ClientSessionClose, ReleasedWhileStreamingLeavesNothingBehind) {
  FakeAgent agent([&](Peer& p) -> asio::awaitable<void> {
    auto video = co_await p.conn.open_uni();
    auto audio = co_await p.conn.open_uni();
    if (!video || !audio) co_return;
    // 2000 rounds with a 2 ms pause last at least 4 s, so the session is released in mid-stream;
    // the failing write then ends the loop.
    for (uint64_t i = 0; i < 2000; ++i) {
      const VideoFrame frame{i, i == 0, std::vector<uint8_t>(2000, uint8_t(i)), 1};
      if (!co_await vurn_net::write_frame(*video, frame)) break;
      vurn_proto::AudioFrame sound{i, std::vector<uint8_t>(20, 1)};
      if (!co_await vurn_net::write_frame(*audio, sound)) break;
      co_await sleep_for(2ms);
    }
  });
  {
    // The inner block destroys the session before the leak check runs, while the agent is still
    // alive.
    auto s = open_ok(agent.pairing());
    ASSERT_TRUE(s);
    // Receiving both kinds first makes sure that the two streams are running when the session
    // goes.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->poll_frame(kWait)) << i;
    ASSERT_TRUE(s->poll_audio(kWait));
  }
  EXPECT_EQ(leak_check(), 0);
}

}  // namespace
