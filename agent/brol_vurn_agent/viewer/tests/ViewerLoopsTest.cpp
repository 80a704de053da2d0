// The frame and event loops of the viewer window against a scripted session and sink:
// the key-frame request cadence, the notices and the resets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "FakeViewerConnection.hpp"
#include "viewer/ViewerLoops.hpp"

namespace {
using namespace std::chrono_literals;

// A sink that fails on the frames it is told to.
class ScriptedSink final : public VideoSink {
 public:
  std::vector<uint64_t> failOnPts;
  int resetCalls = 0;
  int refreshes = 0;
  std::vector<uint64_t> rendered;
  void refresh() override { ++refreshes; }
  void render(std::span<const uint8_t>, uint64_t pts) override {
    rendered.push_back(pts);
    if (std::find(failOnPts.begin(), failOnPts.end(), pts) != failOnPts.end()) failed_ = true;
  }
  bool requiresFlush() const override { return failed_; }
  void reset() override {
    ++resetCalls;
    failed_ = false;
  }
  uint64_t resets() const override { return static_cast<uint64_t>(resetCalls); }

 private:
  bool failed_ = false;
};

// What a scripted poll hands out: one fixed access unit with this time stamp and kind.
struct ScriptedFrame {
  uint64_t pts = 0;
  bool key = false;
};

// A session of the frame loop's tests: no events, and sends that go nowhere.
class FrameSource : public ViewerConnection {
 public:
  std::optional<Event> pollEvent(int64_t) override { return std::nullopt; }
  void requestStop() override {}
  bool isStopRequested() const override { return false; }
  void sendKey(uint16_t, uint8_t, bool) override {}
  void sendText(const std::string&) override {}
  void sendMouseButton(uint8_t, bool) override {}
  void sendMouseMove(double, double) override {}
  void sendScroll(double, double) override {}
  void setQuality(int, bool) override {}
};

// A session that answers every poll at once and closes after `polls` frame polls; the
// frames are given by poll number (1-based).
class PollScript final : public FrameSource {
 public:
  PollScript(int polls, std::map<int, ScriptedFrame> frames) : polls_(polls), frames_(std::move(frames)) {}
  std::vector<int> keyframeRequests;  // the poll count when each request was made
  std::optional<Frame> pollFrame(int64_t) override {
    ++made_;
    if (auto it = frames_.find(made_); it != frames_.end()) {
      static constexpr uint8_t kUnit[] = {0, 0, 1, 0x41};
      return Frame{VurnViewer::FrameBytes::copyOf(kUnit), it->second.pts, it->second.key};
    }
    return std::nullopt;
  }
  bool isClosed() const override { return made_ >= polls_; }
  void requestKeyframe() override { keyframeRequests.push_back(made_); }

 private:
  int polls_;
  int made_ = 0;
  std::map<int, ScriptedFrame> frames_;
};

ScriptedFrame frameAt(uint64_t pts, bool key) { return {pts, key}; }

struct LoopRecord {
  std::vector<int64_t> notices;  // frames reported by each notice
  int keyframeHooks = 0;
};

LoopRecord runScript(PollScript& session, ScriptedSink& sink) {
  LoopRecord rec;
  ViewerLoops::FrameHooks hooks;
  hooks.keyframe = [&] { ++rec.keyframeHooks; };
  hooks.noKeyframeYet = [&](int64_t frames) { rec.notices.push_back(frames); };
  ViewerLoops::runFrames(session, sink, hooks);
  return rec;
}

TEST(ViewerFrameLoop, SilentStreamAsksEveryFifthPollAndNoticesFromTheFifteenth) {
  PollScript session(26, {});
  ScriptedSink sink;
  const auto rec = runScript(session, sink);
  // Before the first poll, right after it, then every 5 polls.
  EXPECT_EQ(session.keyframeRequests, (std::vector<int>{0, 1, 6, 11, 16, 21, 26}));
  EXPECT_EQ(rec.notices, (std::vector<int64_t>{0, 0, 0}));  // polls 15, 20, 25
}

TEST(ViewerFrameLoop, FramesWithoutKeyframeAreCountedInTheNotice) {
  std::map<int, ScriptedFrame> frames;
  for (int i = 1; i <= 20; i += 2) frames[i] = frameAt(i, false);
  PollScript session(20, frames);
  ScriptedSink sink;
  const auto rec = runScript(session, sink);
  EXPECT_EQ(rec.notices, (std::vector<int64_t>{8, 10}));
}

TEST(ViewerFrameLoop, AKeyframeStopsRequestsAndNotices) {
  PollScript session(30, {{1, frameAt(1, true)}, {2, frameAt(2, false)}});
  ScriptedSink sink;
  const auto rec = runScript(session, sink);
  EXPECT_EQ(session.keyframeRequests, (std::vector<int>{0}));
  EXPECT_TRUE(rec.notices.empty());
  EXPECT_EQ(rec.keyframeHooks, 1);
}

TEST(ViewerFrameLoop, ADecoderFailureResetsAtOnceAndAsksAgainAfterFivePolls) {
  // Key frame at poll 1; failures at polls 3 and 8 (the second more than 4 polls after
  // the request of the first), the next key frame at poll 12.
  PollScript session(30, {{1, frameAt(1, true)},
                          {3, frameAt(3, false)},
                          {4, frameAt(4, false)},
                          {8, frameAt(8, false)},
                          {12, frameAt(12, true)}});
  ScriptedSink sink;
  sink.failOnPts = {3, 4, 8};
  const auto rec = runScript(session, sink);
  EXPECT_EQ(sink.resetCalls, 3);
  // Poll 3: more than 4 polls since the request before poll 1 → ask; poll 4: reset only;
  // poll 8: 5 polls since → ask; the key frame of poll 12 ends the requests.
  EXPECT_EQ(session.keyframeRequests, (std::vector<int>{0, 3, 8}));
  EXPECT_TRUE(rec.notices.empty());
}

// A host whose screen stands still: it sends a key frame only in answer to a request,
// and answers at most one request per 500 ms (it drops the others). Time is its own: a
// poll that brings nothing takes the poll's 200 ms, one that brings a frame 20 ms.
class StillHost final : public FrameSource {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{std::chrono::seconds(1000)};
  std::function<void()> atPoll;  // runs before each poll (another thread's reset)
  std::vector<Clock::time_point> keyframesSent;
  int polls = 0;

  std::optional<Frame> pollFrame(int64_t timeoutMs) override {
    ++polls;
    if (atPoll) atPoll();
    if (pending_) {
      pending_ = false;
      now += std::chrono::milliseconds(20);
      keyframesSent.push_back(now);
      static constexpr uint8_t kUnit[] = {0, 0, 1, 0x65};
      return Frame{VurnViewer::FrameBytes::copyOf(kUnit), 0, true};
    }
    now += std::chrono::milliseconds(timeoutMs);
    return std::nullopt;
  }
  bool isClosed() const override { return polls >= 60; }
  void requestKeyframe() override {
    if (lastAnswered_ && now - *lastAnswered_ < std::chrono::milliseconds(500)) return;
    lastAnswered_ = now;
    pending_ = true;
  }

 private:
  std::optional<Clock::time_point> lastAnswered_;
  bool pending_ = false;
};

TEST(ViewerFrameLoop, AResetRightAfterAKeyFrameShowsAPictureWithinASecond) {
  StillHost host;
  ScriptedSink sink;
  std::optional<StillHost::Clock::time_point> resetAt;
  host.atPoll = [&] {
    // Just after the first key frame (the answer to the loop's first request), the
    // window comes to the front or the stream's configuration changes.
    if (!resetAt && host.keyframesSent.size() == 1) {
      sink.reset();
      resetAt = host.now;
    }
  };
  ViewerLoops::FrameHooks hooks;
  hooks.now = [&] { return host.now; };
  ViewerLoops::runFrames(host, sink, hooks);
  ASSERT_TRUE(resetAt);
  ASSERT_GE(host.keyframesSent.size(), 2u) << "no key frame after the reset";
  EXPECT_LE(host.keyframesSent[1] - *resetAt, std::chrono::seconds(1));
  // And no more than that one: once it came, the loop stopped asking.
  EXPECT_EQ(host.keyframesSent.size(), 2u);
}

// A still screen sends nothing: the sink still gets its turn after every poll (to show
// its last picture at a new window size).
TEST(ViewerFrameLoop, TheSinkIsRefreshedAfterEveryPollWithOrWithoutAFrame) {
  StillHost host;
  ScriptedSink sink;
  ViewerLoops::FrameHooks hooks;
  hooks.now = [&] { return host.now; };
  ViewerLoops::runFrames(host, sink, hooks);
  EXPECT_EQ(sink.rendered.size(), host.keyframesSent.size());
  EXPECT_LT(sink.rendered.size(), 10u);
  EXPECT_EQ(sink.refreshes, host.polls);
}

TEST(ViewerEventLoop, ResetsOnStreamConfigurationAndReportsTheHostsAnswersAndTheEnd) {
  FakeViewerConnection session(0ms);
  session.pushEvent(VurnViewer::VideoConfig{1280, 720});
  session.pushEvent(VurnViewer::PendingApproval{});
  session.pushEvent(VurnViewer::Clipboard{"copied"});
  session.pushEvent(VurnViewer::Displays{});
  session.pushEvent(VurnViewer::TextNotTyped{"é"});
  session.pushEvent(VurnViewer::Kicked{"bye"});
  ScriptedSink sink;
  std::vector<std::string> seen;
  ViewerLoops::EventHooks hooks;
  hooks.clipboard = [&](const std::string& t) { seen.push_back("clipboard " + t); };
  hooks.textNotTyped = [&](const std::string& t) { seen.push_back("not typed " + t); };
  hooks.pendingApproval = [&] { seen.push_back("approval asked"); };
  hooks.kicked = [&] {
    seen.push_back("kicked");
    session.setClosed();
  };
  hooks.ended = [&] { seen.push_back("ended"); };
  ViewerLoops::runEvents(session, sink, hooks);
  EXPECT_EQ(sink.resetCalls, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"approval asked", "clipboard copied", "not typed é", "kicked", "ended"}));

  // A stop requested before the first poll: no poll, and still the end.
  FakeViewerConnection stopped(0ms);
  stopped.requestStop();
  stopped.pushEvent(VurnViewer::VideoConfig{1, 1});
  seen.clear();
  ViewerLoops::runEvents(stopped, sink, hooks);
  EXPECT_EQ(seen, (std::vector<std::string>{"ended"}));
  EXPECT_EQ(sink.resetCalls, 1);
}
}  // namespace
