/*
 * Drives a SessionController through fake services and checks what it does with captures, input,
 * clipboard and the desktop's sessions. The tests play both sides: send() brings in a viewer's
 * event and drains the queued work, while calling an encoder's stored callbacks stands for reports
 * from the capture. The checks then read the fakes, the log lines and controller->streams(). Work
 * must be drained before it is checked, and what runs on a timer, such as the end of the grace
 * period, has to be waited for. The last test checks the JSON of displaysJson on its own.
 */
#include "media/SessionController.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace {
using namespace std::chrono_literals;
using namespace AgentEvent;

// Notes what the controller asks of a capture and keeps the callbacks it was given, so a test can
// act as the capture: onEncoded hands over a frame, onStreamStopped reports a lost capture,
// onUserStopped a stop by the user. They run on the thread of the test that calls them, so their
// effects may stay queued until drain().
class FakeEncoder : public StreamEncoder {
 public:
  explicit FakeEncoder(EncodedCallback cb) : onEncoded(std::move(cb)) {}
  EncodedCallback onEncoded;
  std::function<void()> onStreamStopped, onUserStopped;
  CaptureDisplay display;
  int width = 0, height = 0;
  bool cursor = false;
  std::vector<std::pair<double, int>> qualities;
  std::atomic<int> keyframes{0};
  int resizes = 0;
  // Atomic because eventually() polls it from the test's thread while the stop at the end of a
  // grace period may come from another.
  std::atomic<bool> stopped{false};
  std::string failStart;

  void setOnStreamStopped(std::function<void()> cb) override { onStreamStopped = std::move(cb); }
  void setOnUserStopped(std::function<void()> cb) override { onUserStopped = std::move(cb); }
  std::expected<void, std::string> start(const CaptureDisplay& d, int w, int h, bool c) override {
    // Fails before anything is recorded, so after a failed start width and height are still 0.
    if (!failStart.empty()) return std::unexpected(failStart);
    display = d;
    width = w;
    height = h;
    cursor = c;
    return {};
  }
  void stop() override { stopped = true; }
  void applyQuality(double scale, int fps) override { qualities.emplace_back(scale, fps); }
  std::expected<void, std::string> resize(int w, int h) override {
    width = w;
    height = h;
    ++resizes;
    return {};
  }
  void forceKeyframe() override { ++keyframes; }
};

class FakePlatform : public MediaPlatform {
 public:
  // Two displays side by side: the main one, 101, covers x 0 to 1920 and 202 begins at 1920. Tests
  // edit this list to add or remove monitors; shareableContent() hands out its current state.
  ShareableContent content{{{101, "A", 0, 0, 1920, 1080}, {202, "B", 1920, 0, 1280, 720}}, 101};
  // In the order they were made, and kept alive after the controller let go of them, so a test can
  // inspect a stopped encoder or send a late report from it. The size counts every encoder ever
  // made, which is how tests prove that a running capture was reused.
  std::vector<std::shared_ptr<FakeEncoder>> encoders;
  std::string failNextStart;
  std::expected<ShareableContent, std::string> shareableContent() override { return content; }
  std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback cb) override {
    auto e = std::make_shared<FakeEncoder>(std::move(cb));
    // Takes the message and clears it, so one encoder fails and the next one starts normally.
    e->failStart = std::exchange(failNextStart, {});
    encoders.push_back(e);
    return e;
  }
};

// Keeps what would go to the viewers, in order of arrival. The mutex is there because a frame is
// pushed from whichever thread calls onEncoded, while other pushes can come from the controller's
// own work.
class FakePublisher : public VideoPublisher {
 public:
  std::mutex mutex;
  std::vector<std::string> displays;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> configs;
  // Stream id, size in bytes, pts and key flag. The bytes themselves are not copied, and no
  // pointer into the caller's buffer is kept beyond the call.
  std::vector<std::tuple<uint32_t, size_t, uint64_t, bool>> frames;
  std::vector<std::string> troubles;
  std::vector<std::string> notTyped;
  void pushPictureTrouble(const std::string& why) override {
    std::lock_guard l(mutex);
    troubles.push_back(why);
  }
  void pushTextNotTyped(const std::string& text) override {
    std::lock_guard l(mutex);
    notTyped.push_back(text);
  }
  void pushDisplays(const std::string& json) override {
    std::lock_guard l(mutex);
    displays.push_back(json);
  }
  void pushVideoConfig(uint32_t id, uint32_t w, uint32_t h) override {
    std::lock_guard l(mutex);
    configs.emplace_back(id, w, h);
  }
  void pushVideoFrame(uint32_t id, std::span<const uint8_t> b, uint64_t pts, bool key) override {
    std::lock_guard l(mutex);
    frames.emplace_back(id, b.size(), pts, key);
  }
};

class FakeInput : public InputBackend {
 public:
  std::vector<std::pair<double, double>> moves;
  std::optional<DisplayBounds> displayBounds(uint32_t) override { return std::nullopt; }
  DisplayBounds mainDisplayBounds() override { return {0, 0, 100, 100}; }
  void postPointerMove(double x, double y, PointerEventKind, const DisplayBounds&) override { moves.emplace_back(x, y); }
  void postMouseButton(int, bool, double, double, int) override {}
  void postScroll(int32_t, int32_t) override {}
  void postKey(uint16_t, bool, uint8_t) override {}
  // A keyboard that types ASCII alone.
  std::u32string postText(std::u32string_view chunk) override {
    // Returns what could not be typed, in order: the chunk "aé" gives "é", a chunk of ASCII gives
    // an empty string.
    std::u32string untyped;
    for (char32_t c : chunk)
      if (c > 0x7F) untyped += c;
    return untyped;
  }
  void releaseAll() override { ++releases; }
  // Counts calls, not keys: a test that holds a key and a button still expects 1.
  std::atomic<int> releases{0};
};

// Shows the two directions apart: starts and stops count the polling of the desktop's clipboard,
// remote lists the viewers' texts that the controller let through.
class FakeClipboard : public ClipboardPolling {
 public:
  int starts = 0, stops = 0;
  std::vector<std::string> remote;
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void applyRemote(const std::string& t) override { remote.push_back(t); }
};

// Builds a controller on the fakes before each test. A test that needs other settings calls make()
// again, which replaces the controller but keeps the fakes, so their counts and lists run on.
struct SessionControllerTest : ::testing::Test {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::mutex logMutex;
  std::vector<std::string> logs;
  std::shared_ptr<SessionController> controller;
  std::atomic<bool> desktopStopped{false};  // what the desktop says of its sharing

  // The desktop's sessions: how often they were opened and closed, and how many captures
  // still ran at each close.
  std::atomic<int> desktopOpens{0}, desktopCloses{0};
  std::vector<size_t> capturesAtClose;
  // Read by make(), so a change has no effect until make() is called again.
  std::chrono::milliseconds desktopLinger = 300ms;

  void SetUp() override { make(true, 200ms); }

  // The parameter inject sets whether input is let through from the start; grace is how long a
  // stream that was given up without the immediate flag keeps its capture.
  void make(bool inject, std::chrono::milliseconds grace) {
    SessionController::Services s;
    s.openDesktopSessions = [this](bool) { ++desktopOpens; };
    s.closeDesktopSessions = [this] {
      size_t running = 0;
      for (const auto& e : platform->encoders) running += e->stopped ? 0 : 1;
      capturesAtClose.push_back(running);
      // Raised after the push, so a test that has seen the new count through eventually() also
      // finds the entry in capturesAtClose.
      ++desktopCloses;
    };
    s.desktopSessionsLinger = desktopLinger;
    s.platform = platform;
    s.publisher = publisher;
    s.input = input;
    s.clipboard = clipboard;
    s.graceDelay = grace;
    // Tests set the flag first and then call noticeStoppedSharing(), which makes the controller
    // look at it.
    s.sharingStopped = [this] { return desktopStopped.load(); };
    s.log = [this](const std::string& line) {
      std::lock_guard l(logMutex);
      logs.push_back(line);
    };
    controller = SessionController::create(std::move(s), inject, true);
  }

  // The drain lets the queued work run, so the caller can check results at once. A delay that is
  // still running, such as the grace period, is not waited for.
  void send(const Event& e) {
    controller->handle(e);
    controller->drain();
  }
  // Compares whole lines, so the exact wording of a log message is part of what the tests pin
  // down.
  bool logged(const std::string& line) {
    std::lock_guard l(logMutex);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  // Waits (bounded) until the condition holds.
  template <typename F>
  bool eventually(F f) {
    // At most 1000 sleeps of 10 ms, about 10 s plus the time f takes. The f() after the loop
    // decides, so a condition that comes true during the last sleep still counts.
    for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(10ms);
    return f();
  }
  // The key tells viewers apart, and Disconnected carries the same number. The size is the
  // viewer's, from which the size of a stream is worked out.
  void connectViewer(uint64_t key = 1, int w = 2000, int h = 1000) { send(Connected{"phone", w, h, 2.0, key, {}}); }
  // What viewers send once the media ended (a viewer still there, or one that comes):
  // nothing is injected, synced or captured again.
  void viewersSendAfterTheEnd() {
    // Both counts are taken first, since captures and polling from before the end are legitimate.
    // Pointer moves and remote texts are compared with empty instead, so a test that calls this
    // must not have sent any before the end.
    const size_t encoders = platform->encoders.size();
    const int clipboardStarts = clipboard->starts;
    connectViewer(9);
    send(StartDisplay{0});
    send(Resize{1280, 720, 1.0});
    send(SetLoupe{true, 0.2});
    send(Input{RemoteInput::MouseMove{0.5, 0.5}});
    send(Clipboard{"after the end"});
    EXPECT_EQ(platform->encoders.size(), encoders) << "a capture was opened again";
    EXPECT_TRUE(controller->streams().empty());
    EXPECT_TRUE(input->moves.empty()) << "input was injected";
    EXPECT_TRUE(clipboard->remote.empty()) << "the viewer's clipboard was applied";
    EXPECT_EQ(clipboard->starts, clipboardStarts) << "clipboard polling started again";
  }
};

TEST_F(SessionControllerTest, StartBeforeAnyTargetSizeStartsNothing) {
  // No viewer has connected, so there is no target size and the start is dropped, not kept: the
  // size that comes with Resize does not bring the stream up.
  send(StartDisplay{0});
  EXPECT_TRUE(controller->streams().empty());
  send(Resize{2000, 1000, 1.0});  // rebuilds only streams that run
  EXPECT_TRUE(controller->streams().empty());
  EXPECT_TRUE(platform->encoders.empty());
}

TEST_F(SessionControllerTest, StreamZeroCapturesTheMainDisplayAtTierTwo) {
  connectViewer();
  EXPECT_TRUE(logged("viewer connected: phone (2000x1000)"));
  send(StartDisplay{0});
  ASSERT_EQ(platform->encoders.size(), 1u);
  auto& e = *platform->encoders[0];
  EXPECT_EQ(e.display.id, 101u);
  // 0.6 x 2000x1000 is 1200x600. The display is limited by the height, 600 / 1080, which makes it
  // 1066.67 wide, cut to the even 1066.
  EXPECT_EQ(e.width, 1066);  // 0.6 x viewer, aspect-fitted, even
  EXPECT_EQ(e.height, 600);
  EXPECT_TRUE(e.cursor);
  ASSERT_EQ(e.qualities.size(), 1u);
  EXPECT_EQ(e.qualities[0], (std::pair<double, int>{0.5, 24}));
  // The config carries stream id 0, as the viewer asked for it, while the display list and the
  // input target carry the real display, 101.
  EXPECT_EQ(publisher->configs.back(), (std::tuple<uint32_t, uint32_t, uint32_t>{0, 1066, 600}));
  auto list = nlohmann::json::parse(publisher->displays.back());
  EXPECT_EQ(list["active"], 101);
  // Names do not come from the platform's "A" and "B": the main display has a name of its own and
  // the others are numbered by their place in the list.
  EXPECT_EQ(list["displays"][0]["name"], "主屏");
  EXPECT_EQ(list["displays"][1]["name"], "屏 2");
  EXPECT_EQ(list["displays"][1]["width"], 1280);
  EXPECT_EQ(controller->inputTargetDisplay(), 101u);
  EXPECT_TRUE(logged("capturing stream 0 native 1920x1080 → 1066x600 (tier 2, native=false)"));
}

TEST_F(SessionControllerTest, WarmReattachWithinGraceKeepsTheEncoder) {
  connectViewer();
  send(StartDisplay{0});
  send(StopDisplay{0, false});
  // Given up, but within the 200 ms of grace: the stream is still listed and its capture runs on.
  EXPECT_TRUE(controller->streams().at(0).inGrace);
  send(StartDisplay{0});
  EXPECT_TRUE(logged("display stream 0 warm reattach"));
  ASSERT_EQ(platform->encoders.size(), 1u);
  // The returning viewer needs a picture that can be decoded without earlier ones, so the kept
  // encoder is asked for one key frame.
  EXPECT_EQ(platform->encoders[0]->keyframes, 1);
  std::this_thread::sleep_for(400ms);  // past the grace period: the cancelled stop must not run
  controller->drain();
  EXPECT_FALSE(platform->encoders[0]->stopped);
  EXPECT_EQ(controller->streams().size(), 1u);
}

TEST_F(SessionControllerTest, GraceExpiresAndImmediateStopIsAtOnce) {
  connectViewer();
  send(StartDisplay{0});
  send(StopDisplay{0, false});
  // The grace period ends on a timer after send() has returned, hence the polling.
  EXPECT_TRUE(eventually([&] { return platform->encoders[0]->stopped.load(); }));
  EXPECT_TRUE(eventually([&] { return logged("display stream 0 capture stopped (grace expired)"); }));
  EXPECT_TRUE(controller->streams().empty());
  send(StartDisplay{202});
  send(StopDisplay{202, true});
  // With the flag true the stop is complete when send() returns, so no polling is needed. Index 1,
  // because stream 202 got a new encoder after the first one had ended.
  EXPECT_TRUE(platform->encoders[1]->stopped);
  EXPECT_TRUE(logged("display stream 202 capture stopped (deliberate disconnect)"));
  send(StopDisplay{999, true});  // unknown stream: nothing
}

// A new window size scales the running capture (nothing is captured anew), and a stream
// given up for a moment stays.
TEST_F(SessionControllerTest, ResizeWithinGraceScalesTheCaptureAndCancelsTheStop) {
  connectViewer();
  send(StartDisplay{0});
  send(StopDisplay{0, false});
  send(Resize{1000, 500, 1.0});
  ASSERT_EQ(platform->encoders.size(), 1u);
  EXPECT_EQ(platform->encoders[0]->resizes, 1);
  // 0.6 x 1000x500 is 600x300. The width 1920 x 300 / 1080 is 533.33, and the even number below it
  // is 532.
  EXPECT_EQ(platform->encoders[0]->width, 532);
  // Twice the grace period, so a stop that the resize had failed to cancel would have run by now.
  std::this_thread::sleep_for(400ms);
  controller->drain();
  EXPECT_FALSE(platform->encoders[0]->stopped);
  EXPECT_FALSE(controller->streams().at(0).inGrace);
  std::lock_guard l(publisher->mutex);
  EXPECT_EQ(publisher->configs.back(), (std::tuple<uint32_t, uint32_t, uint32_t>{0, 532, 300}));
}

TEST_F(SessionControllerTest, StreamingGateHoldsFramesAndReopeningForcesKeyFrames) {
  connectViewer();
  send(StartDisplay{0});
  auto& e = *platform->encoders[0];
  const uint8_t bytes[3] = {0, 0, 1};
  // Frames are told apart by their pts: 5 passes, 6 meets the closed gate and is dropped for good,
  // 7 passes again. That leaves two frames, the second with pts 7.
  e.onEncoded(bytes, 5, true);
  controller->setStreamingAllowed(false);
  e.onEncoded(bytes, 6, false);
  controller->setStreamingAllowed(true);
  controller->drain();
  e.onEncoded(bytes, 7, false);
  ASSERT_EQ(publisher->frames.size(), 2u);
  EXPECT_EQ(std::get<2>(publisher->frames[1]), 7u);
  // One key frame for reopening the gate, since viewers missed a frame that later ones may build
  // on. The direct call and the viewer's request below add one apiece, which makes 3.
  EXPECT_EQ(e.keyframes, 1);
  controller->forceKeyframe();
  send(RequestKeyframe{});
  EXPECT_EQ(e.keyframes, 3);
}

TEST_F(SessionControllerTest, LostCaptureRebuildsAndStaleReportsAreIgnored) {
  connectViewer();
  send(StartDisplay{0});
  auto first = platform->encoders[0];
  first->onStreamStopped();
  controller->drain();
  EXPECT_TRUE(logged("capture stopped (stream 0; display reconfigure / transient); rebuilding"));
  ASSERT_EQ(platform->encoders.size(), 2u);
  EXPECT_TRUE(first->stopped);
  first->onStreamStopped();  // from the replaced encoder
  controller->drain();
  // If the stale report were taken for one from the running capture, the good capture would be
  // torn down and a third encoder made.
  EXPECT_EQ(platform->encoders.size(), 2u);
}

// A capture that cannot start leaves the stream absent, and the viewers are told why;
// one that starts later tells them that the picture comes again.
TEST_F(SessionControllerTest, StartFailureLeavesTheStreamAbsentAndIsToldToTheViewers) {
  connectViewer();
  platform->failNextStart = "boom";
  send(StartDisplay{0});
  EXPECT_TRUE(logged("capture failed for stream 0: boom"));
  EXPECT_TRUE(controller->streams().empty());
  const auto content = platform->content;
  // An empty list is the second way to fail: there is nothing to capture, whatever an encoder
  // would do.
  platform->content.displays.clear();
  send(StartDisplay{0});
  EXPECT_TRUE(logged("no display available to capture for stream 0"));
  platform->content = content;
  send(StartDisplay{0});
  EXPECT_FALSE(controller->streams().empty());
  std::lock_guard l(publisher->mutex);
  // One entry per StartDisplay, in order: two reasons, then the notice that goes with the start
  // that worked.
  EXPECT_EQ(publisher->troubles, (std::vector<std::string>{"boom", "no display available to capture", ""}));
}

// A tier of another size scales the running capture: one capture across tiers.
TEST_F(SessionControllerTest, QualityChangesResizeOrRetuneTheOneCapture) {
  connectViewer();
  send(StartDisplay{0});
  // The stream started at tier 2 with 1066x600, so going to tier 0 changes the size, and that has
  // to reach the running encoder as a resize.
  send(SetQuality{3, false});  // tier 0: native size
  ASSERT_EQ(platform->encoders.size(), 1u);
  auto& e = *platform->encoders[0];
  EXPECT_EQ(e.resizes, 1);
  EXPECT_EQ(e.width, 1920);
  EXPECT_EQ(e.height, 1080);
  EXPECT_EQ(e.qualities.back(), (std::pair<double, int>{1.0, 30}));
  send(SetQuality{1, true});  // ceiling 2: worse than current, at once
  EXPECT_EQ(e.resizes, 2);
  EXPECT_EQ(controller->quality().tierIndex, 2);
  send(NetworkStats{1, 100});  // step down 2 -> 3 resizes (first adaptation resize)
  EXPECT_EQ(e.resizes, 3);
  EXPECT_EQ(controller->quality().tierIndex, 3);
  EXPECT_EQ(platform->encoders.size(), 1u);
  EXPECT_FALSE(e.stopped);
}

// With adaptation on, the level chosen takes its tier at once (xHD: the display's own
// size), and adaptation steps down beneath it.
TEST_F(SessionControllerTest, AChosenLevelTakesItsTierAtOnceWithAdaptationOn) {
  connectViewer();
  send(StartDisplay{0});
  send(SetQuality{0, true});  // HD: tier 1
  EXPECT_EQ(controller->quality().tierIndex, 1);
  // One report of this kind costs one tier: here from 1 to 2, and after the next choice from 0 to
  // 1.
  send(NetworkStats{1, 100});
  EXPECT_EQ(controller->quality().tierIndex, 2);
  send(SetQuality{3, true});  // xHD
  EXPECT_EQ(controller->quality().tierIndex, 0);
  ASSERT_EQ(platform->encoders.size(), 1u);
  EXPECT_EQ(platform->encoders.back()->width, 1920);
  EXPECT_EQ(platform->encoders.back()->height, 1080);
  // The size is not enough: tier 0 must also reach the encoder as scale 1.0 and 30 fps, in place
  // of the 0.5 and 24 it started with.
  EXPECT_EQ(platform->encoders.back()->qualities.back(), (std::pair<double, int>{1.0, 30}));
  send(NetworkStats{1, 100});
  EXPECT_EQ(controller->quality().tierIndex, 1);
}

TEST_F(SessionControllerTest, ConnectedResetsTheTierOnlyWhileNothingRuns) {
  // Chosen before any viewer comes. A fresh controller streams at tier 2, so tier 0 after the
  // connect shows that the chosen level is kept and not replaced by that default.
  send(SetQuality{3, false});
  connectViewer();
  EXPECT_EQ(controller->quality().tierIndex, 0);
  send(StartDisplay{0});
  send(NetworkStats{1, 100});
  EXPECT_EQ(controller->quality().tierIndex, 0);  // adaptation off
}

TEST_F(SessionControllerTest, InputTargetWithTwoStreamsFollowsSetInputDisplay) {
  connectViewer();
  send(StartDisplay{202});
  // The only stream takes the input with it, though 101 is the main display.
  EXPECT_EQ(controller->inputTargetDisplay(), 202u);
  send(StartDisplay{0});  // stream 0 becomes primary; two streams: target unchanged
  EXPECT_EQ(controller->inputTargetDisplay(), 202u);
  // The active entry names the primary stream's display, which can differ from the input target:
  // it is 101 here while input still goes to 202.
  EXPECT_EQ(nlohmann::json::parse(publisher->displays.back())["active"], 101);
  send(SetInputDisplay{0});
  EXPECT_EQ(controller->inputTargetDisplay(), 101u);
  send(SetInputDisplay{202});
  EXPECT_EQ(controller->inputTargetDisplay(), 202u);
}

TEST_F(SessionControllerTest, InputGate) {
  // Replaces the controller from SetUp(), which lets input through, by one that holds it back from
  // the start.
  make(false, 200ms);
  send(Input{RemoteInput::MouseMove{0.5, 0.5}});
  send(Clipboard{"secret"});
  EXPECT_TRUE(input->moves.empty());
  EXPECT_TRUE(clipboard->remote.empty());
  controller->setInjectInput(true);
  send(Input{RemoteInput::MouseMove{0.5, 0.5}});
  send(Clipboard{"hello"});
  // One move, not two: what came while the gate was closed was dropped and is not delivered late.
  // The same goes for the first clipboard text.
  EXPECT_EQ(input->moves.size(), 1u);
  EXPECT_EQ(clipboard->remote, std::vector<std::string>{"hello"});
}

// Every way the media end, and input switched off, lets go of what the viewers hold on
// the desktop, once: no release of theirs is applied afterwards.
TEST_F(SessionControllerTest, WhatIsHeldIsLetGoWhenNoReleaseCanComeThrough) {
  struct Row {
    const char* name;
    std::function<void(SessionControllerTest&)> end;
  };
  // The rows for shutdown() and setInjectInput() do not drain, so their release has to be done by
  // the time those calls return.
  const Row rows[] = {
      {"shutdown", [](SessionControllerTest& t) { t.controller->shutdown(); }},
      {"sharing stopped, seen by a capture",
       [](SessionControllerTest& t) {
         t.send(StartDisplay{0});
         t.platform->encoders.back()->onUserStopped();
         t.controller->drain();
         t.controller->drain();
       }},
      {"sharing stopped, told by the desktop",
       [](SessionControllerTest& t) {
         t.desktopStopped = true;
         t.controller->noticeStoppedSharing();
         t.controller->drain();
       }},
      {"input switched off", [](SessionControllerTest& t) { t.controller->setInjectInput(false); }},
  };
  for (const auto& row : rows) {
    // A new fake per row starts the count at 0. It must be in place before make(), which hands it
    // to the new controller.
    input = std::make_shared<FakeInput>();
    desktopStopped = false;
    make(true, 200ms);
    connectViewer();
    send(Input{RemoteInput::KeyDown{0, 1}});
    send(Input{RemoteInput::MouseDown{0}});
    EXPECT_EQ(input->releases, 0) << row.name;
    row.end(*this);
    EXPECT_EQ(input->releases, 1) << row.name;
    controller->shutdown();
    controller->setInjectInput(true);
    controller->setInjectInput(false);
    // Once the media have ended, another shutdown and the input switch release nothing more. The
    // last row had only switched input off, so its shutdown is a first end and adds the second
    // release.
    EXPECT_EQ(input->releases, row.name == std::string("input switched off") ? 2 : 1) << row.name;
  }
}

// What the desktop could not type of a viewer's text (typed in chunks) is logged and told
// to the viewers at once, and nothing of a text it typed whole.
TEST_F(SessionControllerTest, TextTheDesktopCouldNotTypeIsLoggedAndToldToTheViewer) {
  // Of 62 characters, é is the 31st and € the last, so they can come back from different
  // postText() calls; they must still be joined into one report, "é€".
  send(Input{RemoteInput::Text{std::string(30, 'a') + "é" + std::string(30, 'b') + "€"}});
  send(Input{RemoteInput::Text{"plain"}});
  EXPECT_EQ(publisher->notTyped, std::vector<std::string>{"é€"});
  EXPECT_TRUE(logged("text not typed: \"é€\" has no key on this desktop's keyboard"));
}

TEST_F(SessionControllerTest, ClipboardPollingEndsWithTheLastViewer) {
  connectViewer(1);
  connectViewer(2);
  // The second viewer finds polling already on, so it is started once for both.
  EXPECT_EQ(clipboard->starts, 1);
  send(Disconnected{1});
  EXPECT_EQ(clipboard->stops, 0);
  send(Disconnected{2});
  EXPECT_EQ(clipboard->stops, 1);
  connectViewer(3);
  EXPECT_EQ(clipboard->starts, 2);
}

// The desktop's sessions are there while viewers are: opened as the first comes, closed a
// while after the last left (the captures stopped first), kept for one who comes back
// meanwhile, and opened again for the next viewer.
TEST_F(SessionControllerTest, TheDesktopsSessionsAreOpenOnlyWhileViewersAre) {
  desktopLinger = 300ms;
  make(true, 10s);  // captures kept longer than the sessions: the close stops them
  EXPECT_EQ(desktopOpens, 0) << "opened with nobody there";
  connectViewer(1);
  EXPECT_EQ(desktopOpens, 1);
  send(StartDisplay{0});
  connectViewer(2);
  send(Disconnected{1});
  EXPECT_EQ(desktopOpens, 1) << "opened again for a second viewer";
  // Twice the linger of 300 ms, so a close set off by the first departure would have shown.
  std::this_thread::sleep_for(600ms);
  controller->drain();
  EXPECT_EQ(desktopCloses, 0) << "closed while a viewer is there";

  // The last one leaves and another comes within the while: nothing closes.
  send(Disconnected{2});
  // Viewer 3 comes 100 ms into the 300 ms of linger. The longer sleep after it runs past the old
  // deadline, which must no longer count.
  std::this_thread::sleep_for(100ms);
  connectViewer(3);
  std::this_thread::sleep_for(600ms);
  controller->drain();
  EXPECT_EQ(desktopCloses, 0) << "closed though a viewer came back";

  // Puts the capture into its 10 s of grace, so it would still be running when the sessions close
  // about 300 ms after viewer 3 left. The 0 in capturesAtClose therefore comes from the close, not
  // from the capture's own timer.
  send(StopDisplay{0, false});
  send(Disconnected{3});
  EXPECT_TRUE(eventually([&] { return desktopCloses.load() == 1; }));
  controller->drain();
  EXPECT_EQ(capturesAtClose, std::vector<size_t>{0}) << "a capture still read the desktop as its sessions closed";
  EXPECT_TRUE(controller->streams().empty());
  EXPECT_TRUE(logged("no viewer: the desktop's sharing sessions closed"));

  const int opens = desktopOpens;
  connectViewer(4);
  EXPECT_EQ(desktopOpens, opens + 1) << "not opened again for the next viewer";
  send(Disconnected{4});
  EXPECT_TRUE(eventually([&] { return desktopCloses.load() == 2; }));
}

TEST_F(SessionControllerTest, UserStopEndsEverythingAndAsksTheOwner) {
  std::atomic<bool> asked{false};
  controller->onSessionEndRequested = [&] { asked = true; };
  connectViewer();
  send(StartDisplay{0});
  send(StartDisplay{202});
  // One capture reports the stop, but sharing has ended for the desktop as a whole, so stream 202
  // has to stop too.
  platform->encoders[0]->onUserStopped();
  controller->drain();
  // The second drain takes in work that was queued while the first one ran.
  controller->drain();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(controller->streams().empty());
  EXPECT_TRUE(platform->encoders[1]->stopped);
  EXPECT_TRUE(logged("user stopped screen sharing; ending session"));
  viewersSendAfterTheEnd();
}

// The desktop says that its sharing was stopped though no capture ran to see it: the
// media end as at a user stop, and the owner is asked once.
TEST_F(SessionControllerTest, ASharingStoppedWhileNothingWasCapturedEndsTheMediaToo) {
  std::atomic<int> asked{0};
  controller->onSessionEndRequested = [&] { ++asked; };
  connectViewer();
  // The flag is still false, so this call only makes the controller look, and nothing ends.
  controller->noticeStoppedSharing();
  controller->drain();
  EXPECT_EQ(asked, 0);
  desktopStopped = true;
  // The notice may come more than once; after the media have ended, the owner must not be asked
  // again.
  for (int i = 0; i < 2; ++i) {
    controller->noticeStoppedSharing();
    controller->drain();
  }
  EXPECT_EQ(asked, 1);
  viewersSendAfterTheEnd();
}

TEST_F(SessionControllerTest, ShutdownStopsEverythingAndWorkAfterDropIsHarmless) {
  connectViewer();
  send(StartDisplay{0});
  auto encoder = platform->encoders[0];
  controller->shutdown();
  EXPECT_TRUE(encoder->stopped);
  EXPECT_EQ(clipboard->stops, 1);
  viewersSendAfterTheEnd();
  // The encoder outlives the controller and still holds the callback it was given, which has to
  // cope with its target being gone.
  controller.reset();
  encoder->onStreamStopped();  // controller gone: nothing happens
}

// Monitors another program adds or removes (the application's virtual display, seen
// by the headless agent) reach the viewers once, and only once a list was given.
TEST_F(SessionControllerTest, ADisplayListChangedElsewhereIsPushedOnceItDiffers) {
  controller->refreshDisplaysIfChanged();
  controller->drain();
  EXPECT_TRUE(publisher->displays.empty()) << "a list before any stream";
  connectViewer();
  send(StartDisplay{0});
  // How many lists the start itself pushes is left open, so the later counts are relative to this
  // one.
  const size_t first = publisher->displays.size();
  ASSERT_GE(first, 1u);
  controller->refreshDisplaysIfChanged();
  controller->drain();
  EXPECT_EQ(publisher->displays.size(), first) << "the same list again";

  platform->content.displays.push_back({303, "Brolvane Vurn 1-1", 3200, 0, 1920, 1080});
  controller->refreshDisplaysIfChanged();
  controller->drain();
  ASSERT_EQ(publisher->displays.size(), first + 1);
  auto list = nlohmann::json::parse(publisher->displays.back());
  ASSERT_EQ(list["displays"].size(), 3u);
  EXPECT_EQ(list["displays"][2]["id"], 303);
  EXPECT_EQ(list["active"], 101);
  controller->refreshDisplaysIfChanged();
  controller->drain();
  EXPECT_EQ(publisher->displays.size(), first + 1);

  // Viewers have seen this shorter list before, but the comparison is with the list pushed last,
  // so it counts as changed and goes out.
  platform->content.displays.pop_back();
  controller->refreshDisplaysIfChanged();
  controller->drain();
  ASSERT_EQ(publisher->displays.size(), first + 2);
  EXPECT_EQ(nlohmann::json::parse(publisher->displays.back())["displays"].size(), 2u);
}

// Main display and active display are separate inputs, here 7 and 9. The third display is called 屏
// 3, not 屏 2, because the number is the place in the list with the main display counted.
TEST(DisplaysJson, MainDisplayNameAndActive) {
  ShareableContent c{{{5, "x", 0, 0, 1512, 982}, {7, "y", 0, 0, 800, 600}, {9, "z", 0, 0, 1, 1}}, 7};
  auto j = nlohmann::json::parse(displaysJson(c, 9));
  EXPECT_EQ(j["active"], 9);
  EXPECT_EQ(j["displays"][0]["name"], "屏 1");
  EXPECT_EQ(j["displays"][1]["name"], "主屏");
  EXPECT_EQ(j["displays"][2]["name"], "屏 3");
  EXPECT_EQ(j["displays"][0]["id"], 5);
  EXPECT_EQ(j["displays"][0]["height"], 982);
}
}  // namespace
