#pragma once
// The host's media controller, one per started host agent: turns the runtime's events
// into display streams (capture + H.264 per requested display), quality tiers and
// injected input, and pushes what it produces into the runtime.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>

#include "runtime/AgentEvent.hpp"
#include "media/AudioTypes.hpp"
#include "media/ClipboardSync.hpp"
#include "media/InputInjector.hpp"
#include "media/LoupeCapture.hpp"
#include "media/MediaTypes.hpp"
#include "media/QualityTier.hpp"
#include "runtime/SerialQueue.hpp"

// A Boolean shared between threads; every access takes the lock for just that access.
class LockedFlag {
 public:
  explicit LockedFlag(bool v) : value_(v) {}
  bool get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Returns the previous value.
  bool set(bool v) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, v);
  }

 private:
  mutable std::mutex mutex_;
  bool value_;
};

class SessionController : public std::enable_shared_from_this<SessionController> {
 public:
  using QualityTier = ::QualityTier;

  struct Services {
    std::shared_ptr<VideoPublisher> publisher;
    std::shared_ptr<MediaPlatform> platform;
    std::shared_ptr<InputBackend> input;           // none: remote input is dropped
    std::shared_ptr<ClipboardPolling> clipboard;   // none: clipboard events are ignored
    std::function<void(const std::string&)> log;   // none: lines go to standard output
    std::chrono::milliseconds graceDelay{5000};    // delayed stop of a released stream
    // Makes magnifier captures; none: the magnifier stays off.
    std::function<std::shared_ptr<LoupeSource>(LoupeSource::JPEGCallback)> makeLoupe;
    // The clock of the magnifier's pointer throttle; none: the steady clock.
    std::function<SerialQueue::Clock::time_point()> now;
    // Audio for the viewers and the viewer's microphone.
    std::shared_ptr<AudioPublisher> audioPublisher;  // none: audio is not pushed
    SystemAudioFactory makeAudioCapture;             // none: audio never starts
    MicFeedFactory makeMicFeed;                      // none: microphone audio is dropped
    // Whether the desktop's user stopped the sharing (the compositor ended the host's
    // session), asked now and then; none: the desktop never does.
    std::function<bool()> sharingStopped;
    // The desktop's own sessions, which it shows its user as a sharing (the compositor's
    // remote-desktop and screen-cast sessions; the portal's, with its dialog): opened on
    // the pipeline queue as the first viewer comes (a dialog is not waited for there),
    // closed there `desktopSessionsLinger` after the last viewer left unless one came
    // meanwhile, the captures (which no viewer needs then) stopped first. The first
    // capture's pointer setting goes with the opening. None: the desktop has no such
    // sessions.
    std::function<void(bool showsCursor)> openDesktopSessions;
    std::function<void()> closeDesktopSessions;
    std::chrono::milliseconds desktopSessionsLinger{10000};
  };

  struct DisplayCapture {
    std::shared_ptr<StreamEncoder> encoder;
    uint32_t displayID = 0;
    std::optional<SerialQueue::Delayed> teardown;
  };

  static std::shared_ptr<SessionController> create(Services services, bool injectInput, bool showCursor);
  ~SessionController();

  // Called on the event thread, one event at a time. Once the media ended (shutdown(), or
  // the sharing stopped on the desktop) every event is dropped: nothing is injected and
  // nothing captured or opened again.
  void handle(const AgentEvent::Event& event);

  void setStreamingAllowed(bool allowed);
  void setShowCursor(bool show);
  void forceKeyframe();
  // Switched off, it lets go of every key and button the viewers hold on the desktop.
  void setInjectInput(bool inject);
  // Ends the media: no event is applied once it returns (one being applied meanwhile is
  // waited for), and every key and button held on the desktop is let go; stops clipboard
  // polling and every capture and returns when they have stopped. Not to be called on the
  // pipeline queue.
  void shutdown();
  void refreshDisplays();
  // Pushes the display list again when the displays differ from the list pushed last
  // (monitors added or removed by another program); nothing before the first list.
  void refreshDisplaysIfChanged();
  // Ends the media as a capture that sees the sharing stopped on the desktop does, when
  // the desktop says so though no capture saw it (none ran). Asked now and then.
  void noticeStoppedSharing();

  // Set once by the owner after creation; called on the pipeline queue after the user
  // ended screen sharing.
  std::function<void()> onSessionEndRequested;

  // Views of the pipeline state, taken on the pipeline queue (tests, diagnostics).
  struct StreamInfo {
    uint32_t displayID = 0;
    bool inGrace = false;
    const StreamEncoder* encoder = nullptr;
  };
  std::map<uint32_t, StreamInfo> streams();
  QualityState quality();
  uint32_t inputTargetDisplay() const;
  bool audioRunning();
  const MicFeed* micFeed();
  // Runs everything posted so far.
  void drain();

 private:
  SessionController(Services services, bool injectInput, bool showCursor);

  void post(std::function<void(SessionController&)> work);
  void log(const std::string& line);
  // Lets go of what is held and drops every event and every pipeline task from now on
  // (see handle()).
  void end();

  void startDisplayLocked(uint32_t streamID);
  void rebuildDisplayLocked(uint32_t streamID);
  void rebuildAllLocked(int targetWidth, int targetHeight);
  // A new output size (the viewer's window, the quality tier) for every stream: each
  // encoder scales its capture to it, and what is captured stays.
  void resizeAllLocked(int targetWidth, int targetHeight);
  void stopDisplayLocked(uint32_t streamID, bool immediate);
  void stopAllCapturesLocked();
  void keyframeAllLocked();
  void retuneAllLocked();
  void applyQualityActionLocked(QualityAction action);
  void handleStreamStopped(uint32_t streamID, std::weak_ptr<StreamEncoder> encoder);
  void handleUserStopped();
  void pushDisplayListLocked(const ShareableContent& content, uint32_t active);
  void refreshDisplaysLocked(bool onlyWhenChanged);
  void startAudioLocked(bool useOpus);
  void stopAudioLocked();
  void stopMicFeedLocked();
  // The desktop's sessions as viewers come and go, on the pipeline queue.
  void openDesktopSessionsLocked();
  void closeDesktopSessionsLater();
  // The magnifier, on the pipeline queue.
  void setLoupeLocked(bool on, double region);
  void startLoupeLocked();
  void stopLoupeLocked();
  void refreshLoupeForActiveLocked();
  LoupeRect loupeSourceRect(const CaptureDisplay& display) const;
  void moveLoupeLocked();
  SerialQueue::Clock::time_point now() const;
  void updateLoupeCursor(double x, double y);

  Services services_;
  QualityState quality_;
  std::optional<InputInjector> injector_;
  // Set once the media ended; set and read under `applying_` where input and the remote
  // clipboard are applied, so that none lands after end() returned.
  std::atomic<bool> ended_{false};
  std::mutex applying_;
  LockedFlag injectInput_;
  std::shared_ptr<LockedFlag> streamingAllowed_;
  LockedFlag showCursor_;
  std::map<uint32_t, DisplayCapture> captures_;
  std::string lastDisplaysJson_;  // the display list pushed last
  int lastTargetWidth_ = 0;
  int lastTargetHeight_ = 0;
  std::optional<CaptureDisplay> activeDisplay_;
  std::shared_ptr<LoupeSource> loupe_;
  bool loupeOn_ = false;
  double loupeRegion_ = 0.15;
  uint32_t loupeDisplayID_ = 0;
  struct {
    double x = 0.5, y = 0.5;
  } lastCursor_;
  std::optional<SerialQueue::Clock::time_point> lastLoupeRectUpdate_;  // none: never moved
  bool loupeTrailingScheduled_ = false;
  // Connected viewers, so that clipboard polling ends only when the last one leaves.
  std::multiset<uint64_t> viewers_;
  std::shared_ptr<SystemAudioCapture> audioCapture_;
  std::shared_ptr<MicFeed> micFeed_;
  // The close of the desktop's sessions after the last viewer left, while it waits.
  std::optional<SerialQueue::Delayed> desktopSessionsClose_;
  SerialQueue pipelineQueue_{"brol-vurn.pipeline"};  // last: destroyed first
};

// The display-list JSON pushed to the runtime.
std::string displaysJson(const ShareableContent& content, uint32_t active);
