// The session controller's audio and microphone rows, with fake capture and feed.
#include <gtest/gtest.h>

#include <mutex>

#include "media/SessionController.hpp"

namespace {
using namespace AgentEvent;

// Offers a single display with id 7, which is also the main one. The content is public so that a
// test can take the display away; no encoder is made, as these tests stream no video.
class OneDisplayPlatform : public MediaPlatform {
 public:
  ShareableContent content{{{7, "A", 0, 0, 800, 600}}, 7};
  std::expected<ShareableContent, std::string> shareableContent() override { return content; }
  std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback) override { return nullptr; }
};

// Records what the controller publishes. The spans are copied because they are only views of the
// caller's bytes, and the mutex allows pushes from another thread.
struct AudioPushes : AudioPublisher {
  std::mutex mutex;
  std::vector<std::tuple<uint8_t, uint32_t, uint8_t, std::vector<uint8_t>>> configs;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> frames;
  void pushAudioConfig(uint8_t codec, uint32_t rate, uint8_t channels, std::span<const uint8_t> config) override {
    std::lock_guard l(mutex);
    configs.emplace_back(codec, rate, channels, std::vector<uint8_t>(config.begin(), config.end()));
  }
  void pushAudioFrame(std::span<const uint8_t> frame, uint64_t pts) override {
    std::lock_guard l(mutex);
    frames.emplace_back(std::vector<uint8_t>(frame.begin(), frame.end()), pts);
  }
};

// A capture that produces nothing by itself: tests call the stored callbacks to play the part of
// the audio source.
struct ScriptedAudio : SystemAudioCapture {
  bool useOpus = false;
  ConfigCallback onConfig;
  EncodedCallback onEncoded;
  std::string failStart;
  uint32_t display = 0;
  int starts = 0, stops = 0;
  std::expected<void, std::string> start(const CaptureDisplay& d) override {
    // Counted before the failure check, so a failed start counts as well, while the display is
    // noted only on success.
    ++starts;
    if (!failStart.empty()) return std::unexpected(failStart);
    display = d.id;
    return {};
  }
  void stop() override { ++stops; }
};

struct ScriptedFeed : MicFeed {
  std::vector<std::tuple<int, int, std::vector<uint8_t>>> starts;
  std::vector<std::vector<uint8_t>> packets;
  int stops = 0;
  void start(int rate, int channels, std::vector<uint8_t> asc) override { starts.emplace_back(rate, channels, asc); }
  void feed(std::vector<uint8_t> packet) override { packets.push_back(std::move(packet)); }
  void stop() override { ++stops; }
};

struct SessionControllerAudioTest : ::testing::Test {
  std::shared_ptr<OneDisplayPlatform> platform = std::make_shared<OneDisplayPlatform>();
  std::shared_ptr<AudioPushes> pushes = std::make_shared<AudioPushes>();
  // Shared with the controller, so a capture or feed can still be examined after the controller
  // has let go of it.
  std::vector<std::shared_ptr<ScriptedAudio>> captures;
  std::vector<std::shared_ptr<ScriptedFeed>> feeds;
  std::string nextCaptureFails;
  bool feedsCanBeMade = true;
  std::vector<std::string> logs;
  // Declared last and so released first, before the lists and logs that the service callbacks
  // reach through the fixture.
  std::shared_ptr<SessionController> controller;

  void SetUp() override {
    SessionController::Services s;
    s.platform = platform;
    s.audioPublisher = pushes;
    s.makeAudioCapture = [this](bool opus, SystemAudioCapture::ConfigCallback c, SystemAudioCapture::EncodedCallback e) {
      auto capture = std::make_shared<ScriptedAudio>();
      capture->useOpus = opus;
      capture->onConfig = std::move(c);
      capture->onEncoded = std::move(e);
      // The failure text is used up by one capture, so the one made after it starts normally.
      capture->failStart = std::exchange(nextCaptureFails, {});
      captures.push_back(capture);
      return capture;
    };
    s.makeMicFeed = [this]() -> std::shared_ptr<MicFeed> {
      if (!feedsCanBeMade) return nullptr;
      feeds.push_back(std::make_shared<ScriptedFeed>());
      return feeds.back();
    };
    s.log = [this](const std::string& line) { logs.push_back(line); };
    controller = SessionController::create(std::move(s), /*injectInput=*/true, false);
  }
  // Drains after each event, so that its effects can be checked as soon as this returns.
  void send(const Event& e) {
    controller->handle(e);
    controller->drain();
  }
};

TEST_F(SessionControllerAudioTest, StartAudioRunsOneCaptureWhateverTheCodecOfLaterRequests) {
  send(StartAudio{true});
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_TRUE(captures[0]->useOpus);
  EXPECT_EQ(captures[0]->display, 7u);
  EXPECT_TRUE(controller->audioRunning());
  // While a capture runs, further requests are ignored, even with another codec. The codec can
  // change only after a stop, when a new capture is made.
  send(StartAudio{false});
  send(StartAudio{true});
  EXPECT_EQ(captures.size(), 1u);

  send(StopAudio{});
  EXPECT_EQ(captures[0]->stops, 1);
  EXPECT_FALSE(controller->audioRunning());
  send(StartAudio{false});
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_FALSE(captures[1]->useOpus);
}

TEST_F(SessionControllerAudioTest, ConfigurationAndPacketsArePushedPacketsOnlyThroughTheStreamingGate) {
  send(StartAudio{false});
  ASSERT_EQ(captures.size(), 1u);
  const uint8_t asc[] = {0x11, 0x90};
  captures[0]->onConfig(0, 48000, 2, asc);
  const uint8_t packet[] = {1, 2, 3};
  captures[0]->onEncoded(packet, 1000);
  // The gate is closed around the packet stamped 1021, so just 1000 and 1042 may come out. Both
  // configurations arrive, since a viewer could not decode later packets without one.
  controller->setStreamingAllowed(false);
  captures[0]->onEncoded(packet, 1021);
  captures[0]->onConfig(0, 48000, 2, asc);  // the configuration is not gated
  controller->setStreamingAllowed(true);
  captures[0]->onEncoded(packet, 1042);

  std::lock_guard l(pushes->mutex);
  ASSERT_EQ(pushes->configs.size(), 2u);
  EXPECT_EQ(pushes->configs[0], std::make_tuple(uint8_t{0}, 48000u, uint8_t{2}, std::vector<uint8_t>{0x11, 0x90}));
  ASSERT_EQ(pushes->frames.size(), 2u);
  EXPECT_EQ(pushes->frames[0].second, 1000u);
  EXPECT_EQ(pushes->frames[1].second, 1042u);
}

TEST_F(SessionControllerAudioTest, FailedStartIsLoggedAndTheNextRequestTriesAgain) {
  nextCaptureFails = "Connection refused";
  send(StartAudio{false});
  EXPECT_FALSE(controller->audioRunning());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "audio capture failed to start: Connection refused"), logs.end());
  // Must be harmless after a failed start and must not keep the next request from making a second
  // capture.
  send(StopAudio{});  // nothing to stop
  send(StartAudio{false});
  EXPECT_TRUE(controller->audioRunning());
  EXPECT_EQ(captures.size(), 2u);
}

TEST_F(SessionControllerAudioTest, NoDisplayMeansNoAudio) {
  platform->content = {};
  send(StartAudio{false});
  EXPECT_FALSE(controller->audioRunning());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "no display available for audio capture"), logs.end());
  // The capture object is made before the display is looked up, so one exists here, but it must
  // never have been started.
  EXPECT_EQ(captures[0]->starts, 0);
}

TEST_F(SessionControllerAudioTest, MicConfigReplacesTheFeedAndFramesReachTheCurrentOne) {
  send(MicFrame{{9}, 0});  // no feed yet: dropped
  send(SetMic{true});      // starts nothing
  EXPECT_TRUE(feeds.empty());

  // A configuration is what creates a feed; switching the microphone on does not. The rate,
  // channels and configuration bytes are handed to the feed unchanged.
  send(MicConfig{44100, 1, {0x12, 0x08}});
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_EQ(feeds[0]->starts, (std::vector<std::tuple<int, int, std::vector<uint8_t>>>{{44100, 1, {0x12, 0x08}}}));
  send(MicFrame{{1, 2}, 5});
  send(MicConfig{48000, 2, {}});
  ASSERT_EQ(feeds.size(), 2u);
  // The old feed is stopped when it is replaced. Packet {1, 2} stays with it and {3} goes to the
  // new feed alone.
  EXPECT_EQ(feeds[0]->stops, 1);
  send(MicFrame{{3}, 6});
  EXPECT_EQ(feeds[0]->packets, (std::vector<std::vector<uint8_t>>{{1, 2}}));
  EXPECT_EQ(feeds[1]->packets, (std::vector<std::vector<uint8_t>>{{3}}));
  EXPECT_EQ(controller->micFeed(), feeds[1].get());

  send(SetMic{false});
  EXPECT_EQ(feeds[1]->stops, 1);
  EXPECT_EQ(controller->micFeed(), nullptr);
  // Dropped, since switching the microphone off released the feed: its packet count stays at 1.
  send(MicFrame{{4}, 7});
  EXPECT_EQ(feeds[1]->packets.size(), 1u);
}

TEST_F(SessionControllerAudioTest, MicFramesAreDroppedWhileTheInputGateIsClosed) {
  send(MicConfig{48000, 1, {}});
  // Closing the gate drops frames but keeps the feed, so the second frame reaches the same one
  // without a new configuration.
  controller->setInjectInput(false);
  send(MicFrame{{1}, 0});
  controller->setInjectInput(true);
  send(MicFrame{{2}, 0});
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_EQ(feeds[0]->packets, (std::vector<std::vector<uint8_t>>{{2}}));
}

TEST_F(SessionControllerAudioTest, AFeedThatCannotBeMadeLeavesNone) {
  send(MicConfig{48000, 1, {}});
  feedsCanBeMade = false;
  send(MicConfig{48000, 1, {}});
  // The old feed is stopped even though no new one could be made, and it does not stay on as the
  // current feed.
  EXPECT_EQ(feeds[0]->stops, 1);
  EXPECT_EQ(controller->micFeed(), nullptr);
}

TEST_F(SessionControllerAudioTest, ShutdownStopsAudioAndTheFeed) {
  send(StartAudio{false});
  send(MicConfig{48000, 1, {}});
  // Called directly rather than as an event. The running capture and the feed are each stopped
  // exactly once, and the controller reports neither afterwards.
  controller->shutdown();
  EXPECT_EQ(captures[0]->stops, 1);
  EXPECT_EQ(feeds[0]->stops, 1);
  EXPECT_FALSE(controller->audioRunning());
  EXPECT_EQ(controller->micFeed(), nullptr);
}
}  // namespace
