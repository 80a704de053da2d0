// The capture encoder with a scripted screen: delivery, key frames, and the end of
// capture reported to the owner.
#include "media/CaptureEncoder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {
using namespace std::chrono_literals;

// Fails after `failAfter` grabs (never when negative), as ended by the desktop's user
// when `byDesktop`.
class ScriptedGrabber : public ScreenGrabber {
 public:
  ScriptedGrabber(int failAfter, bool byDesktop)
      : failAfter_(failAfter), byDesktop_(byDesktop), pixels_(64 * 48 * 4, 0x80) {}
  std::expected<Frame, std::string> grab() override {
    if (failAfter_ >= 0 && grabs_++ >= failAfter_) return std::unexpected(std::string("display is gone"));
    pixels_[static_cast<size_t>(grabs_ * 4) % pixels_.size()] ^= 0xFF;
    return Frame{pixels_.data(), 64 * 4, 64, 48};
  }
  bool endedByDesktop() override { return byDesktop_; }

 private:
  int failAfter_;
  bool byDesktop_;
  int grabs_ = 0;
  std::vector<uint8_t> pixels_;
};

ScreenGrabberFactory scripted(int failAfter, bool byDesktop = false) {
  return [failAfter, byDesktop](const CaptureDisplay&, bool) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    return std::make_unique<ScriptedGrabber>(failAfter, byDesktop);
  };
}

struct Frames {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<uint8_t>, bool>> got;
  StreamEncoder::EncodedCallback callback() {
    return [this](std::span<const uint8_t> b, uint64_t, bool key) {
      std::lock_guard l(m);
      got.emplace_back(std::vector<uint8_t>(b.begin(), b.end()), key);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return got.size() >= n; });
  }
};

TEST(CaptureEncoder, DeliversAnnexBStartingWithAKeyFrame) {
  Frames frames;
  auto encoder = CaptureEncoder::create(frames.callback(), scripted(-1));
  ASSERT_TRUE(encoder->start({1, "s", 0, 0, 64, 48}, 64, 48, false));
  ASSERT_TRUE(frames.waitFor(3));
  encoder->stop();
  std::lock_guard l(frames.m);
  EXPECT_TRUE(frames.got[0].second);
  const auto& first = frames.got[0].first;
  ASSERT_GT(first.size(), 5u);
  EXPECT_EQ((std::vector<uint8_t>(first.begin(), first.begin() + 5)), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  EXPECT_FALSE(frames.got[1].second);
}

TEST(CaptureEncoder, LostDisplayIsReportedOnceAndNotAfterStop) {
  Frames frames;
  auto encoder = CaptureEncoder::create(frames.callback(), scripted(2));
  std::promise<void> stopped;
  std::atomic<int> reports{0};
  encoder->setOnStreamStopped([&] {
    if (reports++ == 0) stopped.set_value();
  });
  ASSERT_TRUE(encoder->start({1, "s", 0, 0, 64, 48}, 64, 48, false));
  EXPECT_EQ(stopped.get_future().wait_for(20s), std::future_status::ready);
  encoder->stop();
  EXPECT_EQ(reports, 1);

  auto quiet = CaptureEncoder::create(frames.callback(), scripted(0));
  std::atomic<int> late{0};
  quiet->setOnStreamStopped([&] { ++late; });
  ASSERT_TRUE(quiet->start({1, "s", 0, 0, 64, 48}, 64, 48, false));
  quiet->stop();
  EXPECT_LE(late, 1);  // at most the report that came before stop()
}

// A capture the desktop's user stopped is reported as their stop (the session ends), one
// that ended otherwise as a lost stream (it is opened again).
TEST(CaptureEncoder, ACaptureStoppedOnTheDesktopIsTheUsersStop) {
  for (const bool byDesktop : {false, true}) {
    SCOPED_TRACE(byDesktop ? "stopped on the desktop" : "lost");
    Frames frames;
    auto encoder = CaptureEncoder::create(frames.callback(), scripted(2, byDesktop));
    std::promise<void> reported;
    std::atomic<int> lost{0}, userStopped{0};
    encoder->setOnStreamStopped([&] {
      if (lost++ + userStopped == 0) reported.set_value();
    });
    encoder->setOnUserStopped([&] {
      if (userStopped++ + lost == 0) reported.set_value();
    });
    ASSERT_TRUE(encoder->start({1, "s", 0, 0, 64, 48}, 64, 48, false));
    EXPECT_EQ(reported.get_future().wait_for(20s), std::future_status::ready);
    encoder->stop();
    EXPECT_EQ(lost, byDesktop ? 0 : 1);
    EXPECT_EQ(userStopped, byDesktop ? 1 : 0);
  }
}

TEST(CaptureEncoder, StartFailsWithoutCaptureAndQualityWithoutSessionDoesNothing) {
  Frames frames;
  auto encoder = CaptureEncoder::create(frames.callback(), nullptr);
  EXPECT_FALSE(encoder->start({1, "s", 0, 0, 64, 48}, 64, 48, false));
  encoder->applyQuality(0.5, 30);
  EXPECT_EQ(encoder->currentBitrate(), 0);
  auto tiny = CaptureEncoder::create(frames.callback(), scripted(-1));
  EXPECT_FALSE(tiny->start({1, "s", 0, 0, 64, 48}, 1, 1, false));
}

// A grabber whose change descriptor (a pipe) wakes the capture loop; the screen changes
// only when the test says so. Its news is taken off the pipe when the loop looks for
// changes (unless `keepsNews`). Counts how often it was asked.
class NewsGrabber : public ScreenGrabber {
 public:
  NewsGrabber() : pixels_(64 * 48 * 4, 0x40) {
    if (::pipe2(pipe_, O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  }
  ~NewsGrabber() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::expected<Frame, std::string> grab() override {
    ++grabs;
    return Frame{pixels_.data(), 64 * 4, 64, 48};
  }
  bool changedSinceLastGrab() override {
    ++looks;
    if (!keepsNews) {
      char taken[64];
      while (::read(pipe_[0], taken, sizeof taken) > 0) {
      }
    }
    return changed.exchange(false);
  }
  int changeDescriptor() override { return pipe_[0]; }
  void sendNews() { [[maybe_unused]] auto n = ::write(pipe_[1], "x", 1); }
  std::atomic<bool> changed{false}, keepsNews{false};
  std::atomic<int> looks{0}, grabs{0};

 private:
  int pipe_[2];
  std::vector<uint8_t> pixels_;
};

// An encoder whose stream, once started, reads a NewsGrabber; `grabber` then points to it.
std::shared_ptr<CaptureEncoder> encoderOverNews(Frames& frames, NewsGrabber*& grabber) {
  return CaptureEncoder::create(frames.callback(), [&grabber](const CaptureDisplay&, bool) {
    auto g = std::make_unique<NewsGrabber>();
    grabber = g.get();
    return std::expected<std::unique_ptr<ScreenGrabber>, std::string>(std::move(g));
  });
}

// On a still screen the loop sleeps on its grabber's news: it looks for changes once a
// second (its keep-alive), not every few milliseconds; news, a key frame asked for and
// stop() wake it.
TEST(CaptureEncoder, AStillScreenLetsTheLoopSleepUntilNewsOrAKeyFrame) {
  Frames frames;
  NewsGrabber* grabber = nullptr;
  auto encoder = encoderOverNews(frames, grabber);
  encoder->applyQuality(1.0, 5);  // no session yet: nothing changes
  ASSERT_TRUE(encoder->start({1, "s", 0, 0, 64, 48}, 64, 48, false));
  ASSERT_TRUE(frames.waitFor(1));  // the first picture
  // Sleeping, the loop cannot look more often than its keep-alive: a slow machine only
  // makes it look less.
  int looksBefore = grabber->looks;
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(grabber->looks - looksBefore, 2) << "the capture loop keeps waking on a still screen";
  // A change with its news is taken.
  int grabsBefore = grabber->grabs;
  grabber->changed = true;
  grabber->sendNews();
  ASSERT_TRUE(frames.waitFor(2));
  EXPECT_GT(grabber->grabs, grabsBefore);
  // So is a key frame asked for while nothing changes.
  encoder->forceKeyframe();
  ASSERT_TRUE(frames.waitFor(3));
  {
    std::lock_guard l(frames.m);
    EXPECT_TRUE(frames.got[2].second);
  }
  // A descriptor that stays readable must not turn the wait into a busy loop: the loop
  // looks for changes at its own cadence (every 2 ms at most), not thousands of times.
  grabber->keepsNews = true;
  grabber->sendNews();
  looksBefore = grabber->looks;
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(grabber->looks - looksBefore, 1000);
  grabsBefore = grabber->grabs;
  grabber->changed = true;
  ASSERT_TRUE(frames.waitFor(4));
  EXPECT_GT(grabber->grabs, grabsBefore);
  encoder->stop();  // returns although the loop sleeps on the descriptor
}

// The frame gate admits pictures at the encoder's rate; a picture it turns away (taken
// on the old, shorter interval just after the rate fell) must be taken again, or a change
// followed by a still screen would never reach the viewer.
TEST(CaptureEncoder, AChangeTurnedAwayByTheFrameGateIsTakenAgain) {
  Frames frames;
  NewsGrabber* grabber = nullptr;
  auto encoder = encoderOverNews(frames, grabber);
  ASSERT_TRUE(encoder->start({1, "s", 0, 0, 64, 48}, 64, 48, false));
  ASSERT_TRUE(frames.waitFor(1));  // the first picture, on the starting 60 Hz grid
  encoder->applyQuality(1.0, 5);   // the rate falls to 5 a second
  ASSERT_EQ(encoder->currentFrameRate(), 5);
  // The change comes at once: taken on the old grid, before the gate's 200 ms are over.
  grabber->changed = true;
  grabber->sendNews();
  ASSERT_TRUE(frames.waitFor(2)) << "the change never reached the stream";
  EXPECT_GE(grabber->grabs, 2);
  encoder->stop();
}

TEST(H264EncoderRates, BaseBitrateTable) {
  const std::tuple<int, int, int> cases[] = {
      {1920, 1080, 8'000'000}, {1280, 800, 4'000'000}, {2560, 1024, 8'000'000}, {2560, 1600, 12'000'000}};
  for (auto [w, h, want] : cases) EXPECT_EQ(H264Encoder::baseBitrateFor(w, h), want) << w << "x" << h;
}
}  // namespace
