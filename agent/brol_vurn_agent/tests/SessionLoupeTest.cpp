// The session controller's magnifier: switching, following the primary stream's
// display, the square's size and place, and the pointer throttle.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "media/SessionController.hpp"

namespace {
using namespace std::chrono_literals;
using namespace AgentEvent;

// Accepts everything and produces nothing. The magnifier needs a primary stream that runs, and a
// start that succeeds is enough for that.
class StillEncoder : public StreamEncoder {
 public:
  void setOnStreamStopped(std::function<void()>) override {}
  void setOnUserStopped(std::function<void()>) override {}
  std::expected<void, std::string> start(const CaptureDisplay&, int, int, bool) override { return {}; }
  void stop() override {}
  void applyQuality(double, int) override {}
  std::expected<void, std::string> resize(int, int) override { return {}; }
  void forceKeyframe() override {}
};

class TwoDisplays : public MediaPlatform {
 public:
  ShareableContent content{{{101, "A", 0, 0, 1920, 1080}, {202, "B", 1920, 0, 1280, 720}}, 101};
  std::expected<ShareableContent, std::string> shareableContent() override { return content; }
  std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback) override {
    return std::make_shared<StillEncoder>();
  }
};

class TileSink : public VideoPublisher {
 public:
  std::atomic<int> tiles{0};
  void pushDisplays(const std::string&) override {}
  void pushVideoConfig(uint32_t, uint32_t, uint32_t) override {}
  void pushVideoFrame(uint32_t, std::span<const uint8_t>, uint64_t, bool) override {}
  void pushLoupeTile(std::span<const uint8_t> jpeg) override {
    // Empty tiles are left out, so the count is of tiles that carry data.
    if (!jpeg.empty()) ++tiles;
  }
};

// Stands for one run of the magnifier's capture: start() notes the display and the first square,
// later squares are appended to moves, and calling onJPEG delivers a tile as the capture would.
class RecordingLoupe : public LoupeSource {
 public:
  explicit RecordingLoupe(JPEGCallback cb) : onJPEG(std::move(cb)) {}
  JPEGCallback onJPEG;
  std::mutex mutex;
  CaptureDisplay display;
  LoupeRect startRect;
  std::vector<LoupeRect> moves;
  bool started = false, stopped = false;
  std::string failStart;

  std::expected<void, std::string> start(const CaptureDisplay& d, const LoupeRect& r) override {
    // Leaves started false, so running() passes over a loupe that failed.
    if (!failStart.empty()) return std::unexpected(failStart);
    display = d;
    startRect = r;
    started = true;
    return {};
  }
  void updateSourceRect(const LoupeRect& r) override {
    // The delayed last move of a burst can arrive while the test is polling, so this and
    // movesNow() both lock, and movesNow() returns a copy.
    std::lock_guard l(mutex);
    moves.push_back(r);
  }
  void stop() override { stopped = true; }
  std::vector<LoupeRect> movesNow() {
    std::lock_guard l(mutex);
    return moves;
  }
};

// Sets no input or clipboard service, so in these tests a pointer move shows only in the
// magnifier.
struct SessionLoupeTest : ::testing::Test {
  std::shared_ptr<TwoDisplays> platform = std::make_shared<TwoDisplays>();
  std::shared_ptr<TileSink> publisher = std::make_shared<TileSink>();
  std::vector<std::shared_ptr<RecordingLoupe>> loupes;
  std::string failNextLoupe;
  std::mutex logMutex;
  std::vector<std::string> logs;
  // The throttle's clock, moved by hand.
  std::shared_ptr<std::atomic<int64_t>> clockMs = std::make_shared<std::atomic<int64_t>>(1'000'000);
  // Declared last and so destroyed first, while the members that the service callbacks reach
  // through this still exist.
  std::shared_ptr<SessionController> controller;

  void SetUp() override {
    SessionController::Services s;
    s.platform = platform;
    s.publisher = publisher;
    s.makeLoupe = [this](LoupeSource::JPEGCallback cb) {
      auto l = std::make_shared<RecordingLoupe>(std::move(cb));
      l->failStart = std::exchange(failNextLoupe, {});
      loupes.push_back(l);
      return l;
    };
    // Holds the shared pointer by value, so the clock lives as long as this function does, even
    // beyond the fixture.
    s.now = [clock = clockMs] { return SerialQueue::Clock::time_point(std::chrono::milliseconds(clock->load())); };
    s.log = [this](const std::string& line) {
      std::lock_guard l(logMutex);
      logs.push_back(line);
    };
    controller = SessionController::create(std::move(s), true, false);
  }
  void send(const Event& e) {
    controller->handle(e);
    controller->drain();
  }
  void move(double x, double y) { send(Input{RemoteInput::MouseMove{x, y}}); }
  // Connects the viewer first, because a start without a target size would be dropped.
  void startStream(uint32_t id = 0) {
    send(Connected{"phone", 2000, 1000, 1.0, 1, {}});
    send(StartDisplay{id});
  }
  std::shared_ptr<RecordingLoupe> running() {
    // Searches from the newest, as stopped and failed loupes stay in the list. The result is null
    // when no loupe runs, which tests use to check that the magnifier is off.
    for (auto it = loupes.rbegin(); it != loupes.rend(); ++it)
      if ((*it)->started && !(*it)->stopped) return *it;
    return nullptr;
  }
};

TEST_F(SessionLoupeTest, OnWithoutStreamWaitsForThePrimaryStream) {
  // The wish is kept while nothing streams and carried out when the stream starts. Waiting is no
  // error, so no log line may mention the magnifier.
  send(SetLoupe{true, 0.15});
  EXPECT_TRUE(loupes.empty());
  startStream();
  auto l = running();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->display.id, 101u);
  // 0.15 x 1920 = 288, centred: the pointer starts in the middle.
  EXPECT_EQ(l->startRect, (LoupeRect{816, 396, 288, 288}));
  std::lock_guard lock(logMutex);
  for (const auto& line : logs) EXPECT_EQ(line.find("magnifier"), std::string::npos) << line;
}

TEST_F(SessionLoupeTest, SquareSizeAndPlaceStayInsideTheDisplay) {
  struct Row {
    const char* name;
    int width, height;
    double region, x, y;
    LoupeRect expected;
  };
  // A pointer that is not a number ends at 0, whatever its sign, while an infinite one goes to the
  // edge on its side: x = 1920 - 288 = 1632.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The side is the region, held to 0.02 to 1, times the display's width, then at least 40 and at
  // most what fits the height. The square is centred on the pointer and pushed back inside. First
  // row: 0.15 x 1512 = 226.8, x = 756 - 113.4 = 642.6, y = 491 - 113.4 = 377.6. Region 7 gives
  // 1920, cut to 1080, so x = 420.
  const Row rows[] = {
      {"default on 1512x982", 1512, 982, 0.15, 0.5, 0.5, {642.6, 377.6, 226.8, 226.8}},
      {"narrow display: at least 40", 200, 150, 0.15, 0.5, 0.5, {80, 55, 40, 40}},
      {"region above 1 acts as 1", 1920, 1080, 7.0, 0.5, 0.5, {420, 0, 1080, 1080}},
      {"region below 0.02 acts as 0.02", 4000, 1080, -3.0, 0.5, 0.5, {1960, 500, 80, 80}},
      {"region 1e300", 1920, 1080, 1e300, 0.5, 0.5, {420, 0, 1080, 1080}},
      {"pointer top left", 1920, 1080, 0.15, 0.0, 0.0, {0, 0, 288, 288}},
      {"pointer bottom right", 1920, 1080, 0.15, 1.0, 1.0, {1632, 792, 288, 288}},
      {"pointer far outside", 1920, 1080, 0.15, -5.0, 1e300, {0, 792, 288, 288}},
      {"pointer not a number", 1920, 1080, 0.15, nan, -nan, {0, 0, 288, 288}},
      {"pointer infinite", 1920, 1080, 0.15, std::numeric_limits<double>::infinity(), 0.5, {1632, 396, 288, 288}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new controller per row, since the remembered pointer and the magnifier's switch would
    // otherwise carry over. The list is cleared so that running() cannot find a loupe of the row
    // before.
    SetUp();
    loupes.clear();
    platform->content.displays[0].width = row.width;
    platform->content.displays[0].height = row.height;
    move(row.x, row.y);  // while off: only remembered
    EXPECT_TRUE(loupes.empty());
    startStream();
    send(SetLoupe{true, row.region});
    auto l = running();
    ASSERT_NE(l, nullptr);
    EXPECT_NEAR(l->startRect.x, row.expected.x, 1e-9);
    EXPECT_NEAR(l->startRect.y, row.expected.y, 1e-9);
    EXPECT_NEAR(l->startRect.width, row.expected.width, 1e-9);
    EXPECT_NEAR(l->startRect.height, row.expected.height, 1e-9);
  }
}

TEST_F(SessionLoupeTest, RegionThatIsNotANumberKeepsThePreviousOne) {
  startStream();
  send(SetLoupe{true, 0.5});
  send(SetLoupe{true, std::numeric_limits<double>::quiet_NaN()});
  // 0.5 x 1920 = 960; falling back to 0.15 would give 288.
  EXPECT_EQ(running()->startRect.width, 960);
}

TEST_F(SessionLoupeTest, PointerMovesAtMostEvery50msAndEndWhereThePointerStopped) {
  startStream();
  send(SetLoupe{true, 0.15});
  auto l = running();
  ASSERT_NE(l, nullptr);
  move(0.0, 0.0);  // the first move goes at once
  ASSERT_EQ(l->movesNow().size(), 1u);
  EXPECT_EQ(l->movesNow()[0], (LoupeRect{0, 0, 288, 288}));
  // A burst every 10 ms: nothing more until one trailing move with the last position.
  for (int i = 1; i <= 4; ++i) {
    *clockMs += 10;
    // The moves come 10, 20, 30 and 40 ms after the first one, all inside the 50 ms.
    move(0.1 * i, 0.5);
  }
  EXPECT_EQ(l->movesNow().size(), 1u);
  // The trailing move is waited for in real time, about 1 s at most, while the clock set by hand
  // stands still.
  for (int i = 0; i < 100 && l->movesNow().size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    controller->drain();
  }
  ASSERT_EQ(l->movesNow().size(), 2u);
  // The centre is 0.4 x 1920 = 768 and half the side is 144, so x is 624: the last position of the
  // burst, with those before it skipped.
  EXPECT_EQ(l->movesNow()[1], (LoupeRect{768 - 144, 396, 288, 288}));
  std::this_thread::sleep_for(120ms);
  controller->drain();
  EXPECT_EQ(l->movesNow().size(), 2u) << "one trailing move per burst";
  *clockMs += 50;
  move(1.0, 1.0);  // 50 ms after the trailing move: at once
  ASSERT_EQ(l->movesNow().size(), 3u);
  EXPECT_EQ(l->movesNow()[2], (LoupeRect{1632, 792, 288, 288}));
}

TEST_F(SessionLoupeTest, TilesPassOnlyWhileTheStreamingGateIsOpen) {
  startStream();
  send(SetLoupe{true, 0.15});
  auto l = running();
  ASSERT_NE(l, nullptr);
  const uint8_t jpeg[4] = {0xFF, 0xD8, 0xFF, 0xD9};
  // Three tiles are delivered and the middle one meets the closed gate. It is dropped, not held
  // back for the reopening, so the count is 2.
  l->onJPEG(jpeg);
  controller->setStreamingAllowed(false);
  l->onJPEG(jpeg);
  controller->setStreamingAllowed(true);
  l->onJPEG(jpeg);
  EXPECT_EQ(publisher->tiles, 2);
}

TEST_F(SessionLoupeTest, FollowsThePrimaryStreamAndStopsWithIt) {
  // The only stream is the primary one, whatever its id, so the magnifier looks at 202.
  startStream(202);
  send(SetLoupe{true, 0.15});
  auto first = running();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->display.id, 202u);
  send(StartDisplay{0});  // stream 0 becomes primary: the magnifier moves there
  EXPECT_TRUE(first->stopped);
  auto second = running();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->display.id, 101u);
  // Stopping the primary stream while another runs stops the magnifier.
  send(StopDisplay{0, true});
  EXPECT_TRUE(second->stopped);
  // Stream 202 still runs, but the magnifier does not fall back to it.
  EXPECT_EQ(running(), nullptr);
  // The next build of the primary stream starts it again.
  send(StartDisplay{0});
  ASSERT_NE(running(), nullptr);
  EXPECT_EQ(running()->display.id, 101u);
  // Off stops it; stopping everything clears the wish.
  send(SetLoupe{false, 0.15});
  EXPECT_EQ(running(), nullptr);
  send(SetLoupe{true, 0.15});
  ASSERT_NE(running(), nullptr);
  controller->shutdown();
  EXPECT_EQ(running(), nullptr);
  send(Connected{"phone", 2000, 1000, 1.0, 2, {}});
  send(StartDisplay{0});
  EXPECT_EQ(running(), nullptr);
}

TEST_F(SessionLoupeTest, FailedStartIsLoggedAndKeptUntilSwitchedAgain) {
  startStream();
  failNextLoupe = "no shared memory";
  send(SetLoupe{true, 0.15});
  {
    std::lock_guard lock(logMutex);
    EXPECT_NE(std::find(logs.begin(), logs.end(), "loupe capture failed: no shared memory"), logs.end());
  }
  ASSERT_EQ(loupes.size(), 1u);
  send(Resize{1000, 500, 1.0});  // a rebuild on the same display keeps the failed capture
  // The failed loupe keeps its place, so a rebuild neither tries again nor makes a second one.
  EXPECT_EQ(loupes.size(), 1u);
  send(SetLoupe{true, 0.15});  // switching on again tries afresh
  ASSERT_EQ(loupes.size(), 2u);
  EXPECT_NE(running(), nullptr);
}
}  // namespace
