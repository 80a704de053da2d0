/*
 * Checks how media reaches viewers. Frames pushed to DisplayStreams fan out to each
 * ViewerSubscriptions, whose forwarder fills that viewer's own queue, while start, stop and key
 * frame requests come out as JSON in one shared event queue. Handlers run only inside settle, so a
 * test decides when forwarding happens and can let a viewer fall behind on purpose. The last tests
 * cover approval, share limits and quality options without the fixture.
 */
#include "media.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <set>

namespace vurn_agent_ffi {
namespace {

// Empties the queue as it reads, so the next check sees only events that came later.
std::vector<std::string> drain(EventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.try_pop()) out.push_back(*e);
  return out;
}

// The pts doubles as the frame's identity in the checks; the payload stays empty.
FramePtr frame(std::uint64_t pts, bool key, std::uint32_t display = 0) {
  auto f = std::make_shared<vurn_proto::VideoFrame>();
  f->pts = pts;
  f->keyframe = key;
  f->display = display;
  return f;
}

struct MediaFixture : ::testing::Test {
  // Declared first and so destroyed last, after the members that use its executor.
  asio::io_context io;
  EventQueue events{kEventCapacity};
  std::shared_ptr<DisplayStreams> displays = std::make_shared<DisplayStreams>(events);
  std::shared_ptr<std::atomic<bool>> tearing_down = std::make_shared<std::atomic<bool>>(false);
  asio::strand<asio::any_io_executor> strand{asio::make_strand(io.get_executor())};

  std::unique_ptr<ViewerSubscriptions> viewer() {
    return std::make_unique<ViewerSubscriptions>(displays, events, strand, tearing_down);
  }
  // Runs every handler that is ready, and those they make ready, until none is left.
  void settle() {
    // A poll that runs out of work leaves the context stopped, and later polls would run nothing
    // without this.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // Taking the frames out also makes room, which is what lets a stalled forwarder go on in the lag
  // test.
  std::vector<std::uint64_t> queued(ViewerSubscriptions& v) {
    std::vector<std::uint64_t> out;
    while (auto f = v.queue().try_pop()) out.push_back((*f)->pts);
    return out;
  }
};

// Events mark only the change from no subscriber to one and back: the second viewer of display 2
// adds no start, and the first to leave causes no stop.
TEST_F(MediaFixture, StartAndStopDisplayMarkFirstAndLastSubscriber) {
  auto a = viewer();
  auto b = viewer();
  a->subscribe(2);
  b->subscribe(2);
  a->subscribe(2);  // already subscribed: nothing
  EXPECT_EQ(drain(events), (std::vector<std::string>{R"({"type":"startDisplay","id":2})"}));
  a->unsubscribe(2);
  EXPECT_TRUE(drain(events).empty());
  b->unsubscribe(2);
  EXPECT_EQ(drain(events), (std::vector<std::string>{R"({"type":"stopDisplay","id":2,"now":false})"}));
  b->subscribe(5);
  // Selecting replaces the subscription: display 5 is stopped before 7 is started.
  b->select(7);
  EXPECT_EQ(drain(events), (std::vector<std::string>{R"({"type":"startDisplay","id":5})",
                                                       R"({"type":"stopDisplay","id":5,"now":false})",
                                                       R"({"type":"startDisplay","id":7})"}));
  b->set_stop_now(true);
  // Destroying a viewer ends its remaining subscription, here with the now flag set just before.
  b.reset();
  EXPECT_EQ(drain(events), (std::vector<std::string>{R"({"type":"stopDisplay","id":7,"now":true})"}));
  settle();
}

TEST_F(MediaFixture, FramesFlowFromTheFirstKeyFrame) {
  auto v = viewer();
  v->subscribe(0);
  settle();
  displays->push(0, frame(1, false));
  displays->push(0, frame(2, true));
  displays->push(0, frame(3, false));
  displays->push(9, frame(4, true));  // nobody watches display 9
  settle();
  // Frame 1 came before any key frame and is dropped; key frame 2 opens the way and 3 follows it.
  EXPECT_EQ(queued(*v), (std::vector<std::uint64_t>{2, 3}));
  // The viewer goes first, so that whatever its end makes ready still runs while the context and
  // queues exist.
  v.reset();
  settle();
}

TEST_F(MediaFixture, LagRearmsKeyFrameGateAndAsksForKeyFrame) {
  auto v = viewer();
  v->subscribe(0);
  settle();
  // Throws away the startDisplay event, so that later checks see only what the lag causes.
  drain(events);
  displays->push(0, frame(0, true));
  settle();
  // Fill the session queue (64) so the forwarder stalls, then overrun its fan-out (64).
  for (std::uint64_t i = 1; i <= 64; ++i) displays->push(0, frame(i, false));
  settle();
  // Frames 0 to 63 fill the queue and the forwarder holds 64. These are 74 more, 65 to 138, so the
  // fan-out of 64 is overrun by 10.
  for (std::uint64_t i = 65; i <= 64 + 64 + 10; ++i) displays->push(0, frame(i, false));
  settle();
  // The forwarder is still waiting for room and has not met the lag, so nothing is asked for yet.
  EXPECT_TRUE(drain(events).empty());
  auto first = queued(*v);  // frees the queue; the forwarder meets the lag
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.back(), 63u);
  settle();
  EXPECT_EQ(drain(events), (std::vector<std::string>{R"({"type":"requestKeyframe"})"}));
  // Only the frame the forwarder held while it waited for room; none after the lag.
  EXPECT_EQ(queued(*v), (std::vector<std::uint64_t>{64}));
  // The gate is closed again: 500 is dropped, key frame 501 opens it and 502 passes.
  displays->push(0, frame(500, false));
  displays->push(0, frame(501, true));
  displays->push(0, frame(502, false));
  settle();
  auto after = queued(*v);
  EXPECT_EQ(after, (std::vector<std::uint64_t>{501, 502}));
  v.reset();
  settle();
}

// Copied frames reuse the buffers of frames every holder let go of, never one still held.
TEST_F(MediaFixture, CopiedFramesReuseOnlyReleasedBuffers) {
  auto v = viewer();
  v->subscribe(0);
  settle();
  std::vector<FramePtr> held;            // kept by "a slow viewer" for the whole test
  std::set<const std::uint8_t*> seen;    // buffers of frames already released
  bool reused = false;
  for (std::uint64_t i = 0; i < 3 * kPooledFrames; ++i) {
    // Size and fill byte both follow from i, such as 1000 bytes of 0 and then 1037 bytes of 1, so
    // the contents can be worked out again later from the pts alone.
    const std::vector<std::uint8_t> bytes(1000 + (i * 37) % 3000, static_cast<std::uint8_t>(i));
    displays->push_copy(0, i, true, bytes.data(), bytes.size());
    displays->push_copy(9, i, true, bytes.data(), bytes.size());  // nobody watches display 9
    settle();
    auto f = v->queue().try_pop();
    ASSERT_TRUE(f);
    ASSERT_EQ((*f)->pts, i);
    ASSERT_EQ((*f)->data, bytes);
    EXPECT_EQ((*f)->display, 0u);
    // An address met before belongs to a frame already let go of, so its buffer was used again.
    if (seen.count((*f)->data.data())) reused = true;
    // Every tenth frame is kept; the others are released when f goes out of scope, before the next
    // push.
    if (i % 10 == 0) {
      held.push_back(*f);
    } else {
      seen.insert((*f)->data.data());
    }
    EXPECT_FALSE(v->queue().try_pop());
  }
  EXPECT_TRUE(reused);
  // Had a held buffer been reused, its bytes would no longer match those worked out from its own
  // pts.
  for (const auto& f : held)
    EXPECT_EQ(f->data, std::vector<std::uint8_t>(1000 + (f->pts * 37) % 3000, static_cast<std::uint8_t>(f->pts)));
  // A null pointer is accepted with length 0. The frame passes without being a key frame because
  // earlier ones opened the gate.
  displays->push_copy(0, 7777, false, nullptr, 0);
  settle();
  auto empty = v->queue().try_pop();
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->pts, 7777u);
  EXPECT_TRUE((*empty)->data.empty());
  v.reset();
  settle();
}

TEST_F(MediaFixture, AudioStartStopAndCodecOfFirstSubscriber) {
  auto audio = std::make_shared<AudioStream>(events);
  auto a = audio->acquire(true);
  // The stream is already running with the first subscriber's codec, so this different wish causes
  // no event. Only the last release stops it.
  auto b = audio->acquire(false);
  EXPECT_EQ(drain(events), (std::vector<std::string>{R"({"type":"startAudio","codec":"opus"})"}));
  a.reset();
  EXPECT_TRUE(drain(events).empty());
  b.reset();
  EXPECT_EQ(drain(events), (std::vector<std::string>{R"({"type":"stopAudio"})"}));
}

TEST(Approval, PendingOnlyWhileRequiredAndUnapproved) {
  Approval ap(false);
  EXPECT_TRUE(ap.may_stream(5));
  EXPECT_FALSE(ap.is_pending(5));
  ap.set_require(true);
  EXPECT_TRUE(ap.is_pending(5));
  ap.approve(5);
  EXPECT_TRUE(ap.may_stream(5));
  // Takes back an approval already given, so the session may no longer stream while approval is
  // required.
  ap.revoke(5);
  EXPECT_FALSE(ap.may_stream(5));
}

// check returns nothing when the guest may join and otherwise a code: 10 for too many sessions, 9
// for a revoked link.
TEST(SharePolicy, RevokedAndConcurrencyLimits) {
  auto table = std::make_shared<SessionTable>();
  SharePolicy sp(table);
  vurn_proto::GuestTicketClaims c;
  c.link_id = 7;
  c.max_concurrent = 2;
  EXPECT_FALSE(sp.check(c));
  table->map[1] = SessionInfo{7};
  table->map[2] = SessionInfo{7};
  table->map[3] = SessionInfo{8};
  table->map[4] = SessionInfo{std::nullopt};
  // Two sessions already use link 7, which reaches the limit of 2. Those of link 8 and of no link
  // are not counted.
  EXPECT_EQ(sp.check(c), std::optional<std::uint16_t>(10));
  c.max_concurrent = 3;
  EXPECT_FALSE(sp.check(c));
  // A limit of 0 admits nobody, even on link 99, which has no sessions.
  c.max_concurrent = 0;
  c.link_id = 99;
  EXPECT_EQ(sp.check(c), std::optional<std::uint16_t>(10));
  sp.revoke(7);
  c.link_id = 7;
  c.max_concurrent = 100;
  // Revocation decides even though 100 sessions would be allowed.
  EXPECT_EQ(sp.check(c), std::optional<std::uint16_t>(9));
}

TEST(Quality, OptionTableAndOpusSwitch) {
  // The order is part of the check: the ids run 3, 0, 1 and are not sorted.
  auto q = agent_quality_options();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], (vurn_proto::QualityOption{3, "xHD"}));
  EXPECT_EQ(q[1], (vurn_proto::QualityOption{0, "HD"}));
  EXPECT_EQ(q[2], (vurn_proto::QualityOption{1, "SD"}));
  // The variable may be set in the environment the tests run in, so it is cleared first, and again
  // at the end for the tests that follow in this process.
  unsetenv("BROLVANE_VURN_OPUS");
  EXPECT_FALSE(opus_negotiation_enabled());
  setenv("BROLVANE_VURN_OPUS", "", 1);
  EXPECT_TRUE(opus_negotiation_enabled());
  unsetenv("BROLVANE_VURN_OPUS");
}

}  // namespace
}  // namespace vurn_agent_ffi
