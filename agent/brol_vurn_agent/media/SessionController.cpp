/*
 * Runs a viewing session: viewer events come in through handle() and become input, screen streams,
 * a magnifier, audio and microphone playback. Input and clipboard text are applied on the calling
 * thread under applying_, while nearly everything else is posted to pipelineQueue_. Methods ending
 * in Locked belong on that queue, which is what guards captures_, quality_ and the magnifier and
 * audio state. A stream needs a target size from Connected or Resize before it can start; after
 * that, quality changes and resizes adjust its encoder in place or rebuild it. Once end() has set
 * ended_, posted work is dropped.
 */
#include "media/SessionController.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "brolvane/common/encoding.hpp"

// The number in a name is the position in the whole list, main display included: if the main
// display comes first, the next one is number 2.
std::string displaysJson(const ShareableContent& content, uint32_t active) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < content.displays.size(); ++i) {
    const auto& d = content.displays[i];
    list.push_back({{"id", d.id},
                    {"name", d.id == content.mainDisplayID ? std::string("主屏") : fmt::format("屏 {}", i + 1)},
                    {"width", d.width},
                    {"height", d.height}});
  }
  try {
    return nlohmann::json{{"displays", std::move(list)}, {"active", active}}.dump();
  } catch (const nlohmann::json::exception&) {
    // An empty string counts as no list given yet, which is how refreshDisplaysIfChanged reads it.
    return {};
  }
}

// The object has to be owned by a shared_ptr, because post() and the encoder callbacks reach it
// through weak_from_this().
std::shared_ptr<SessionController> SessionController::create(Services services, bool injectInput, bool showCursor) {
  return std::shared_ptr<SessionController>(new SessionController(std::move(services), injectInput, showCursor));
}

SessionController::SessionController(Services services, bool injectInput, bool showCursor)
    : services_(std::move(services)),
      injectInput_(injectInput),
      streamingAllowed_(std::make_shared<LockedFlag>(true)),
      showCursor_(showCursor) {
  if (services_.input) injector_.emplace(*services_.input);
  // What the desktop could not type is told, never dropped in silence: in the log, and
  // to the viewer.
  if (injector_)
    injector_->onTextNotTyped = [this](const std::u32string& untyped) {
      const std::string text = brolvane::common::encode_utf8(untyped);
      log(fmt::format("text not typed: \"{}\" has no key on this desktop's keyboard", text));
      if (services_.publisher) services_.publisher->pushTextNotTyped(text);
    };
}

SessionController::~SessionController() = default;

void SessionController::log(const std::string& line) {
  if (services_.log) {
    services_.log(line);
    return;
  }
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Queued work holds only a weak reference, so it does not keep the controller alive. ended_ is
// tested when the work runs, not when it is posted, so work already waiting at end() is dropped
// too.
void SessionController::post(std::function<void(SessionController&)> work) {
  std::weak_ptr<SessionController> weak = weak_from_this();
  pipelineQueue_.post([weak, work = std::move(work)] {
    if (auto self = weak.lock(); self && !self->ended_) work(*self);
  });
}

void SessionController::end() {
  // handle() applies input under this same lock and tests ended_ inside it. An event in progress
  // therefore finishes before releaseAll(), and no later one can press a key again.
  std::lock_guard lock(applying_);
  // Nothing a viewer holds down stays held once no release of it can come through.
  if (!ended_ && injector_) injector_->releaseAll();
  ended_ = true;
}

void SessionController::drain() {
  pipelineQueue_.sync([] {});
}

// Copies the state on the queue so the caller gets a consistent picture. The encoder pointer is
// not owning and may dangle once the stream is stopped or rebuilt.
std::map<uint32_t, SessionController::StreamInfo> SessionController::streams() {
  std::map<uint32_t, StreamInfo> out;
  pipelineQueue_.sync([&] {
    for (const auto& [id, c] : captures_)
      out[id] = StreamInfo{c.displayID, c.teardown.has_value(), c.encoder.get()};
  });
  return out;
}

QualityState SessionController::quality() {
  QualityState q;
  pipelineQueue_.sync([&] { q = quality_; });
  return q;
}

uint32_t SessionController::inputTargetDisplay() const { return injector_ ? injector_->targetDisplay() : 0; }

bool SessionController::audioRunning() {
  bool running = false;
  pipelineQueue_.sync([&] { running = audioCapture_ != nullptr; });
  return running;
}

// The pointer is not owning: the next MicConfig, a microphone stop or the end of the session
// releases the feed.
const MicFeed* SessionController::micFeed() {
  const MicFeed* feed = nullptr;
  pipelineQueue_.sync([&] { feed = micFeed_.get(); });
  return feed;
}

// ---- owner's operations ----

void SessionController::setStreamingAllowed(bool allowed) {
  const bool was = streamingAllowed_->set(allowed);
  // Encoders keep running while streaming is off and only their output is dropped. When it comes
  // back on, the viewer has missed frames that later ones build on, so a key frame is needed.
  if (!was && allowed) post([](SessionController& c) { c.keyframeAllLocked(); });
}

void SessionController::setShowCursor(bool show) {
  if (showCursor_.set(show) == show) return;
  // The cursor setting is handed over only when an encoder starts, so a change needs a rebuild;
  // resizing in place would not apply it.
  post([](SessionController& c) {
    if (!c.captures_.empty()) c.rebuildAllLocked(c.lastTargetWidth_, c.lastTargetHeight_);
  });
}

void SessionController::forceKeyframe() {
  post([](SessionController& c) { c.keyframeAllLocked(); });
}

void SessionController::setInjectInput(bool inject) {
  // The flag goes off before the lock is taken. An event that already passed the test in handle()
  // finishes first and is then released, and later ones see the flag off.
  if (injectInput_.set(inject) && !inject) {
    // The viewers' releases are not applied from now on: what they hold is let go now.
    std::lock_guard lock(applying_);
    if (!ended_ && injector_) injector_->releaseAll();
  }
}

// end() comes first so that queued work cannot start new captures. The teardown then uses sync,
// since post() would drop it once ended_ is set, and it is complete when this method returns.
void SessionController::shutdown() {
  end();
  if (services_.clipboard) services_.clipboard->stop();
  pipelineQueue_.sync([this] { stopAllCapturesLocked(); });
}

void SessionController::refreshDisplays() {
  post([](SessionController& c) { c.refreshDisplaysLocked(/*onlyWhenChanged=*/false); });
}

void SessionController::refreshDisplaysIfChanged() {
  post([](SessionController& c) {
    // Nobody has been given a list yet: the first stream gives it.
    if (!c.lastDisplaysJson_.empty()) c.refreshDisplaysLocked(/*onlyWhenChanged=*/true);
  });
}

void SessionController::noticeStoppedSharing() {
  post([](SessionController& c) {
    if (c.services_.sharingStopped && c.services_.sharingStopped()) c.handleUserStopped();
  });
}

void SessionController::refreshDisplaysLocked(bool onlyWhenChanged) {
  if (!services_.platform) return;
  auto content = services_.platform->shareableContent();
  if (!content) return;
  uint32_t active = content->mainDisplayID;
  if (!captures_.empty()) {
    // The map is ordered, so its first entry, the lowest stream id, is the primary stream. Its
    // display is the active one while it is still listed; otherwise the main display is.
    auto& primary = *captures_.begin();
    if (content->find(primary.second.displayID)) active = primary.second.displayID;
  }
  if (onlyWhenChanged && displaysJson(*content, active) == lastDisplaysJson_) return;
  pushDisplayListLocked(*content, active);
}

// ---- events ----

void SessionController::handle(const AgentEvent::Event& event) {
  using namespace AgentEvent;
  // An early way out only: end() may still come right after it, so input and clipboard test ended_
  // again under the lock.
  if (ended_) return;
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Connected>) {
          log(fmt::format("viewer connected: {} ({}x{})", e.name, e.width, e.height));
          post([w = e.width, h = e.height](SessionController& c) {
            c.lastTargetWidth_ = w;
            c.lastTargetHeight_ = h;
            // The tier goes back to the ceiling only when nothing is streaming, so a further
            // viewer does not disturb a tier adapted for running streams.
            if (c.captures_.empty()) c.quality_.resetToCeiling();
          });
          const bool first = viewers_.empty();
          viewers_.insert(e.sessionKey);
          if (first) post([](SessionController& c) { c.openDesktopSessionsLocked(); });
          if (first && services_.clipboard) services_.clipboard->start();
        } else if constexpr (std::is_same_v<T, Disconnected>) {
          log("viewer disconnected");
          // Clipboard polling serves every viewer: it ends with the last one.
          const bool any = !viewers_.empty();
          // A key that is not known still removes one entry, so the set empties and the clipboard
          // and desktop sessions can close.
          if (auto it = viewers_.find(e.sessionKey); it != viewers_.end()) viewers_.erase(it);
          else if (!viewers_.empty()) viewers_.erase(viewers_.begin());
          if (viewers_.empty() && services_.clipboard) services_.clipboard->stop();
          if (any && viewers_.empty()) post([](SessionController& c) { c.closeDesktopSessionsLater(); });
        } else if constexpr (std::is_same_v<T, Resize>) {
          post([w = e.width, h = e.height](SessionController& c) { c.resizeAllLocked(w, h); });
        } else if constexpr (std::is_same_v<T, Input>) {
          {
            // Input skips the pipeline queue, so a slow capture start there does not delay it.
            std::lock_guard lock(applying_);
            if (!ended_ && injectInput_.get() && injector_) injector_->apply(e.input);
          }
          // The magnifier follows the pointer even when input injection is off.
          if (auto* move = std::get_if<RemoteInput::MouseMove>(&e.input)) updateLoupeCursor(move->x, move->y);
        } else if constexpr (std::is_same_v<T, StartDisplay>) {
          post([id = e.id](SessionController& c) { c.startDisplayLocked(id); });
        } else if constexpr (std::is_same_v<T, StopDisplay>) {
          post([id = e.id, now = e.now](SessionController& c) { c.stopDisplayLocked(id, now); });
        } else if constexpr (std::is_same_v<T, SetInputDisplay>) {
          post([id = e.id](SessionController& c) {
            if (!c.injector_) return;
            uint32_t target = id;
            // Id 0 stands for the main display. If the displays cannot be listed, 0 itself is
            // passed on.
            if (target == 0 && c.services_.platform) {
              if (auto content = c.services_.platform->shareableContent()) target = content->mainDisplayID;
            }
            c.injector_->setTargetDisplay(target);
          });
        } else if constexpr (std::is_same_v<T, Clipboard>) {
          std::lock_guard lock(applying_);
          // Turning input injection off also stops viewers from writing the clipboard.
          if (!ended_ && injectInput_.get() && services_.clipboard) services_.clipboard->applyRemote(e.text);
        } else if constexpr (std::is_same_v<T, NetworkStats>) {
          post([fps = e.fps, gap = e.gapMs](SessionController& c) {
            c.applyQualityActionLocked(adaptQuality(c.quality_, fps, gap, QualityState::Clock::now()));
          });
        } else if constexpr (std::is_same_v<T, SetQuality>) {
          post([level = e.level, autoAdapt = e.autoAdapt](SessionController& c) {
            c.applyQualityActionLocked(applyQualityPreference(c.quality_, level, autoAdapt));
          });
        } else if constexpr (std::is_same_v<T, SetLoupe>) {
          // Unlike the other pipeline events, this one makes the caller wait until the magnifier
          // has been switched. It bypasses post(), so it has to test ended_ itself.
          pipelineQueue_.sync([this, on = e.on, region = e.region] {
            if (!ended_) setLoupeLocked(on, region);
          });
        } else if constexpr (std::is_same_v<T, StartAudio>) {
          post([useOpus = e.useOpus](SessionController& c) { c.startAudioLocked(useOpus); });
        } else if constexpr (std::is_same_v<T, SetMic>) {
          // Switching on does nothing here: the feed is made when MicConfig brings the sample
          // rate, channels and codec data.
          if (!e.on) post([](SessionController& c) { c.stopMicFeedLocked(); });
        } else if constexpr (std::is_same_v<T, MicConfig>) {
          post([rate = e.sampleRate, channels = e.channels, asc = e.asc](SessionController& c) {
            // A new configuration replaces the feed, so the old one is stopped first. Frames that
            // arrive while there is no feed are dropped.
            c.stopMicFeedLocked();
            c.micFeed_ = c.services_.makeMicFeed ? c.services_.makeMicFeed() : nullptr;
            if (c.micFeed_) c.micFeed_->start(rate, channels, asc);
          });
        } else if constexpr (std::is_same_v<T, MicFrame>) {
          if (injectInput_.get()) {
            post([data = e.data](SessionController& c) mutable {
              if (c.micFeed_) c.micFeed_->feed(std::move(data));
            });
          }
        } else if constexpr (std::is_same_v<T, RequestKeyframe>) {
          post([](SessionController& c) { c.keyframeAllLocked(); });
        } else if constexpr (std::is_same_v<T, StopAudio>) {
          post([](SessionController& c) { c.stopAudioLocked(); });
        }
      },
      event);
}

// ---- magnifier ----

SerialQueue::Clock::time_point SessionController::now() const {
  return services_.now ? services_.now() : SerialQueue::Clock::now();
}

void SessionController::setLoupeLocked(bool on, double region) {
  loupeOn_ = on;
  // NaN keeps the previous region. Other values are held to 0.02 to 1.0, so 1.5 becomes 1.0.
  if (!std::isnan(region)) loupeRegion_ = std::max(std::min(region, 1.0), 0.02);
  if (on) {
    loupeDisplayID_ = 0;  // switching on always makes a fresh capture
    startLoupeLocked();
  } else {
    stopLoupeLocked();
  }
}

void SessionController::startLoupeLocked() {
  // Without an active display the request is only remembered in loupeOn_;
  // refreshLoupeForActiveLocked starts the magnifier once a primary stream runs.
  if (!loupeOn_ || !activeDisplay_ || !services_.makeLoupe) return;
  const LoupeRect rect = loupeSourceRect(*activeDisplay_);
  auto old = std::move(loupe_);
  auto publisher = services_.publisher;
  auto streaming = streamingAllowed_;
  // The callback holds the publisher and the shared flag instead of the controller, so a late tile
  // never touches a controller that is gone.
  loupe_ = services_.makeLoupe([publisher, streaming](std::span<const uint8_t> jpeg) {
    if (publisher && streaming->get()) publisher->pushLoupeTile(jpeg);
  });
  loupeDisplayID_ = activeDisplay_->id;
  if (old) old->stop();
  if (!loupe_) return;
  // A capture that failed to start stays until the magnifier is switched or moves display.
  if (auto started = loupe_->start(*activeDisplay_, rect); !started)
    log("loupe capture failed: " + started.error());
}

// loupeOn_ is left as it is, so the magnifier can come back when the primary stream returns.
void SessionController::stopLoupeLocked() {
  auto taken = std::exchange(loupe_, nullptr);
  loupeDisplayID_ = 0;
  if (taken) taken->stop();
}

// Keeps the magnifier on the primary stream's display: it stops when that stream is gone or shows
// another display than activeDisplay_, and restarts only when there is none or the display
// changed.
void SessionController::refreshLoupeForActiveLocked() {
  const bool follows = loupeOn_ && activeDisplay_ && !captures_.empty() &&
                       captures_.begin()->second.displayID == activeDisplay_->id;
  if (!follows) {
    stopLoupeLocked();
    return;
  }
  if (!loupe_ || loupeDisplayID_ != activeDisplay_->id) startLoupeLocked();
}

LoupeRect SessionController::loupeSourceRect(const CaptureDisplay& display) const {
  const double w = display.width, h = display.height;
  // The side is a fraction of the display's width, at least 40 pixels and at most the shorter
  // side. On 1920x1080 with region 0.25 it is 480; with the pointer in the centre the square
  // starts at 720,300, and with the pointer at the right edge x is held at 1440.
  const double side = std::min(std::min(w, h), std::max(loupeRegion_ * w, 40.0));
  // Written so that a position that is not a number lands at the top left.
  double x = lastCursor_.x * w - side / 2;
  if (!(x >= 0)) x = 0;
  if (x > w - side) x = w - side;
  double y = lastCursor_.y * h - side / 2;
  if (!(y >= 0)) y = 0;
  if (y > h - side) y = h - side;
  return {x, y, side, side};
}

// Callers must have checked that loupe_ and activeDisplay_ are set.
void SessionController::moveLoupeLocked() {
  lastLoupeRectUpdate_ = now();
  loupe_->updateSourceRect(loupeSourceRect(*activeDisplay_));
}

void SessionController::updateLoupeCursor(double x, double y) {
  post([x, y](SessionController& c) {
    c.lastCursor_.x = x;
    c.lastCursor_.y = y;
    if (!c.loupeOn_ || !c.loupe_ || !c.activeDisplay_) return;
    constexpr auto kMinInterval = std::chrono::milliseconds(50);
    // Moves are at least 50 ms apart. With the last one 20 ms ago, a single move is scheduled 30
    // ms ahead; with no earlier move, max() lets this one through at once.
    const auto elapsed = c.lastLoupeRectUpdate_ ? c.now() - *c.lastLoupeRectUpdate_ : SerialQueue::Clock::duration::max();
    if (elapsed >= kMinInterval) {
      c.moveLoupeLocked();
      return;
    }
    if (c.loupeTrailingScheduled_) return;  // the pending move takes the latest position
    c.loupeTrailingScheduled_ = true;
    std::weak_ptr<SessionController> weak = c.weak_from_this();
    // Without this trailing move the magnifier would stay short of where the pointer came to rest.
    c.pipelineQueue_.postAfter(kMinInterval - elapsed, [weak] {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before the checks, so later pointer moves can schedule again even if the magnifier
      // is gone by now.
      self->loupeTrailingScheduled_ = false;
      if (self->loupeOn_ && self->loupe_ && self->activeDisplay_) self->moveLoupeLocked();
    });
  });
}

// ---- pipeline queue ----

void SessionController::keyframeAllLocked() {
  for (auto& [id, c] : captures_) c.encoder->forceKeyframe();
}

// The applied size settings stay untouched because the picture size does not change; sameSize()
// goes on comparing against what the encoders were built with.
void SessionController::retuneAllLocked() {
  const QualityTier& row = quality_.tier();
  for (auto& [id, c] : captures_) c.encoder->applyQuality(row.bitrate, row.fps);
}

void SessionController::applyQualityActionLocked(QualityAction action) {
  switch (action) {
    case QualityAction::None:
      return;
    case QualityAction::Retune:
      retuneAllLocked();
      return;
    case QualityAction::Rebuild:
      // Despite the action's name, encoders are resized in place where possible; resizeAllLocked
      // rebuilds a stream only if its display is gone or the resize fails.
      resizeAllLocked(lastTargetWidth_, lastTargetHeight_);
      return;
  }
}

void SessionController::startDisplayLocked(uint32_t streamID) {
  if (auto it = captures_.find(streamID); it != captures_.end()) {
    // A stop waiting out its grace delay is called off and the capture carries on. The key frame
    // gives the returning viewer a point to start decoding from.
    if (it->second.teardown) it->second.teardown->cancel();
    it->second.teardown.reset();
    it->second.encoder->forceKeyframe();
    log(fmt::format("display stream {} warm reattach", streamID));
    return;
  }
  // The first stream starts at the viewer's ceiling and forgets what adaptation had lowered for
  // earlier streams.
  if (captures_.empty()) quality_.resetToCeiling();
  rebuildDisplayLocked(streamID);
}

void SessionController::rebuildDisplayLocked(uint32_t streamID) {
  if (auto it = captures_.find(streamID); it != captures_.end()) {
    // The old capture is removed and stopped before anything else is tried, so if a later step
    // fails the stream has no entry left.
    DisplayCapture old = std::move(it->second);
    captures_.erase(it);
    if (old.teardown) old.teardown->cancel();
    old.encoder->stop();
  }
  if (lastTargetWidth_ < 1 || lastTargetHeight_ < 1) return;
  const QualityTier& row = quality_.tier();
  // Records the size settings this build uses, which sameSize() later compares to choose between
  // Retune and Rebuild.
  quality_.appliedResScale = row.res;
  quality_.appliedNative = row.native;
  const bool cursor = showCursor_.get();

  // Why no picture comes is logged, and the viewers are told (a capture that runs again
  // tells them that it is over).
  auto failed = [&](const std::string& why) {
    log(fmt::format("capture failed for stream {}: {}", streamID, why));
    if (services_.publisher) services_.publisher->pushPictureTrouble(why);
  };
  // Called on the spot, so that its early returns still lead to the magnifier refresh at the end.
  [&] {
    if (!services_.platform) return;
    auto content = services_.platform->shareableContent();
    if (!content) {
      failed(content.error());
      return;
    }
    // Stream 0 means the main display. A display that is not listed falls back to the main one,
    // then to the first in the list.
    const uint32_t wanted = streamID == 0 ? content->mainDisplayID : streamID;
    const CaptureDisplay* display = content->find(wanted);
    if (!display) display = content->mainDisplay();
    if (!display && !content->displays.empty()) display = &content->displays.front();
    if (!display) {
      log(fmt::format("no display available to capture for stream {}", streamID));
      if (services_.publisher) services_.publisher->pushPictureTrouble("no display available to capture");
      return;
    }
    const PixelSize source{display->width, display->height};
    const PixelSize out = streamOutputSize(row, lastTargetWidth_, lastTargetHeight_, source);

    auto publisher = services_.publisher;
    auto streaming = streamingAllowed_;
    auto encoder = services_.platform->makeEncoder(
        [publisher, streaming, streamID](std::span<const uint8_t> bytes, uint64_t ptsMs, bool key) {
          if (publisher && streaming->get()) publisher->pushVideoFrame(streamID, bytes, ptsMs, key);
        });
    if (!encoder) {
      failed("no encoder");
      return;
    }
    std::weak_ptr<SessionController> weak = weak_from_this();
    // Lets handleStreamStopped tell this encoder from a later one under the same stream id. It is
    // weak because an encoder that owned itself through its callback would never be freed.
    std::weak_ptr<StreamEncoder> identity = encoder;
    encoder->setOnStreamStopped([weak, streamID, identity] {
      if (auto self = weak.lock()) self->handleStreamStopped(streamID, identity);
    });
    encoder->setOnUserStopped([weak] {
      // The report may come from the encoder's own thread, so the session is ended from the queue.
      if (auto self = weak.lock()) self->post([](SessionController& c) { c.handleUserStopped(); });
    });
    if (auto started = encoder->start(*display, out.width, out.height, cursor); !started) {
      failed(started.error());
      return;
    }
    // An empty text clears the trouble that viewers were told of earlier.
    if (publisher) publisher->pushPictureTrouble({});
    encoder->applyQuality(row.bitrate, row.fps);
    // Stored only after a successful start, so captures_ never holds an encoder that failed to
    // start.
    captures_[streamID] = DisplayCapture{encoder, display->id, std::nullopt};
    if (publisher)
      publisher->pushVideoConfig(streamID, static_cast<uint32_t>(out.width), static_cast<uint32_t>(out.height));
    // Only the primary stream decides the display list and the active display.
    if (captures_.begin()->first == streamID) {
      pushDisplayListLocked(*content, display->id);
      activeDisplay_ = *display;
      // Input follows the display while this is the only stream; with several, the target chosen
      // through SetInputDisplay stays.
      if (captures_.size() <= 1 && injector_) injector_->setTargetDisplay(display->id);
    }
    log(fmt::format("capturing stream {} native {}x{} → {}x{} (tier {}, native={})", streamID, source.width,
                    source.height, out.width, out.height, quality_.tierIndex, row.native ? "true" : "false"));
  }();
  refreshLoupeForActiveLocked();  // the magnifier follows the primary stream's display
}

void SessionController::rebuildAllLocked(int targetWidth, int targetHeight) {
  if (targetWidth <= 0 || targetHeight <= 0) return;
  lastTargetWidth_ = targetWidth;
  lastTargetHeight_ = targetHeight;
  // The ids are collected first because each rebuild erases and inserts entries in captures_.
  std::vector<uint32_t> ids;
  for (const auto& [id, c] : captures_) ids.push_back(id);
  for (uint32_t id : ids) rebuildDisplayLocked(id);
}

void SessionController::resizeAllLocked(int targetWidth, int targetHeight) {
  if (targetWidth <= 0 || targetHeight <= 0) return;
  // Kept even when nothing is streaming, so the next stream starts at this size.
  lastTargetWidth_ = targetWidth;
  lastTargetHeight_ = targetHeight;
  if (captures_.empty() || !services_.platform) return;
  const QualityTier& row = quality_.tier();
  quality_.appliedResScale = row.res;
  quality_.appliedNative = row.native;
  auto content = services_.platform->shareableContent();
  std::vector<uint32_t> ids;
  for (const auto& [id, c] : captures_) ids.push_back(id);
  for (uint32_t id : ids) {
    // The reference dies when rebuildDisplayLocked erases the entry, which is why both rebuild
    // branches go straight to the next id. at() still finds the remaining ids, since a rebuild
    // removes only its own.
    DisplayCapture& c = captures_.at(id);
    // A stream given up for a moment stays, as a new capture would.
    if (c.teardown) c.teardown->cancel();
    c.teardown.reset();
    // If the list cannot be read at all, no display is found and each stream takes the rebuild
    // path.
    const CaptureDisplay* display = content ? content->find(c.displayID) : nullptr;
    if (!display) {
      rebuildDisplayLocked(id);  // its display went: the capture starts anew on another
      continue;
    }
    const PixelSize source{display->width, display->height};
    const PixelSize out = streamOutputSize(row, lastTargetWidth_, lastTargetHeight_, source);
    if (auto resized = c.encoder->resize(out.width, out.height); !resized) {
      log(fmt::format("resizing stream {} failed: {}; rebuilding", id, resized.error()));
      rebuildDisplayLocked(id);
      continue;
    }
    c.encoder->applyQuality(row.bitrate, row.fps);
    if (services_.publisher)
      services_.publisher->pushVideoConfig(id, static_cast<uint32_t>(out.width), static_cast<uint32_t>(out.height));
    log(fmt::format("resizing stream {} native {}x{} → {}x{} (tier {}, native={})", id, source.width, source.height,
                    out.width, out.height, quality_.tierIndex, row.native ? "true" : "false"));
  }
}

void SessionController::stopDisplayLocked(uint32_t streamID, bool immediate) {
  auto it = captures_.find(streamID);
  if (it == captures_.end()) return;
  // A repeated stop replaces the pending one, so the grace delay starts over.
  if (it->second.teardown) it->second.teardown->cancel();
  it->second.teardown.reset();
  if (immediate) {
    // The copy keeps the encoder alive after its entry is erased, so it can still be stopped.
    auto encoder = it->second.encoder;
    captures_.erase(it);
    encoder->stop();
    log(fmt::format("display stream {} capture stopped (deliberate disconnect)", streamID));
    refreshLoupeForActiveLocked();
    return;
  }
  std::weak_ptr<SessionController> weak = weak_from_this();
  // During the grace delay the capture goes on running, so a viewer that returns in time gets its
  // picture back without a new capture.
  it->second.teardown = pipelineQueue_.postAfter(services_.graceDelay, [weak, streamID] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->captures_.find(streamID);
    // A reattach or rebuild in the meantime cancelled this stop and cleared the entry's teardown.
    if (found == self->captures_.end() || !found->second.teardown) return;
    auto encoder = found->second.encoder;
    self->captures_.erase(found);
    encoder->stop();
    self->log(fmt::format("display stream {} capture stopped (grace expired)", streamID));
    self->refreshLoupeForActiveLocked();
  });
}

void SessionController::stopAllCapturesLocked() {
  std::vector<std::shared_ptr<StreamEncoder>> encoders;
  for (auto& [id, c] : captures_) {
    if (c.teardown) c.teardown->cancel();
    encoders.push_back(c.encoder);
  }
  // The map is emptied before the encoders stop, so a stop report from one of them finds no entry
  // and starts no rebuild.
  captures_.clear();
  for (auto& e : encoders) e->stop();
  // Cleared so that a later refresh does not bring the magnifier back.
  loupeOn_ = false;
  stopLoupeLocked();
  stopAudioLocked();
  stopMicFeedLocked();
}

// The report is handled later on the queue, when the stream may already have a new encoder. Only a
// report from the encoder still in the entry leads to a rebuild, so a late one cannot tear down
// its successor.
void SessionController::handleStreamStopped(uint32_t streamID, std::weak_ptr<StreamEncoder> encoder) {
  post([streamID, encoder](SessionController& c) {
    auto it = c.captures_.find(streamID);
    auto reporter = encoder.lock();
    if (it == c.captures_.end() || !reporter || it->second.encoder != reporter) return;
    c.log(fmt::format("capture stopped (stream {}; display reconfigure / transient); rebuilding", streamID));
    c.rebuildDisplayLocked(streamID);
  });
}

// Must run on the queue, as it stops the captures directly. end() comes first, so held keys are
// released and queued work is void before the owner is told.
void SessionController::handleUserStopped() {
  end();
  stopAllCapturesLocked();
  log("user stopped screen sharing; ending session");
  if (onSessionEndRequested) onSessionEndRequested();
}

void SessionController::pushDisplayListLocked(const ShareableContent& content, uint32_t active) {
  lastDisplaysJson_ = displaysJson(content, active);
  if (services_.publisher) services_.publisher->pushDisplays(lastDisplaysJson_);
}

// ---- the desktop's sessions ----

void SessionController::openDesktopSessionsLocked() {
  // A viewer arriving within the linger time calls off the close, so openDesktopSessions may be
  // called while the earlier sessions are still open.
  if (desktopSessionsClose_) desktopSessionsClose_->cancel();
  desktopSessionsClose_.reset();
  if (services_.openDesktopSessions) services_.openDesktopSessions(showCursor_.get());
}

void SessionController::closeDesktopSessionsLater() {
  if (!services_.closeDesktopSessions) return;
  if (desktopSessionsClose_) desktopSessionsClose_->cancel();
  std::weak_ptr<SessionController> weak = weak_from_this();
  // The linger spares a viewer that soon reconnects a fresh opening of the sessions. postAfter
  // bypasses post(), so the work has to test ended_ itself.
  desktopSessionsClose_ = pipelineQueue_.postAfter(services_.desktopSessionsLinger, [weak] {
    auto self = weak.lock();
    // A viewer that came meanwhile cancelled this close.
    if (!self || self->ended_ || !self->desktopSessionsClose_ || self->desktopSessionsClose_->cancelled()) return;
    self->desktopSessionsClose_.reset();
    // Nothing reads the desktop through its sessions any more when they close.
    self->stopAllCapturesLocked();
    self->services_.closeDesktopSessions();
    self->log("no viewer: the desktop's sharing sessions closed");
  });
}

// ---- audio and microphone ----

void SessionController::startAudioLocked(bool useOpus) {
  // A second request, also for the other codec, changes nothing.
  if (audioCapture_ || !services_.makeAudioCapture) return;
  auto publisher = services_.audioPublisher;
  auto streaming = streamingAllowed_;
  // The configuration passes even while streaming is off and only packets are held back, so the
  // viewer already knows the format when packets resume.
  auto capture = services_.makeAudioCapture(
      useOpus,
      [publisher](uint8_t codec, int rate, int channels, std::span<const uint8_t> config) {
        if (publisher)
          publisher->pushAudioConfig(codec, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels), config);
      },
      [publisher, streaming](std::span<const uint8_t> packet, uint64_t ptsMs) {
        if (publisher && streaming->get()) publisher->pushAudioFrame(packet, ptsMs);
      });
  if (!capture) return;
  if (!services_.platform) return;
  auto content = services_.platform->shareableContent();
  if (!content) {
    log(fmt::format("audio capture failed to start: {}", content.error()));
    return;
  }
  // Audio capture is started on a display too: the main one, or the first listed if there is no
  // main one.
  const CaptureDisplay* display = content->mainDisplay();
  if (!display && !content->displays.empty()) display = &content->displays.front();
  if (!display) {
    log("no display available for audio capture");
    return;
  }
  if (auto started = capture->start(*display); !started) {
    // Left off: the next request tries again.
    log(fmt::format("audio capture failed to start: {}", started.error()));
    return;
  }
  audioCapture_ = std::move(capture);
}

void SessionController::stopAudioLocked() {
  // The member is emptied before stop() runs, so a second call finds nothing to stop and a new
  // request can start audio again.
  if (auto capture = std::exchange(audioCapture_, nullptr)) capture->stop();
}

void SessionController::stopMicFeedLocked() {
  if (auto feed = std::exchange(micFeed_, nullptr)) feed->stop();
}
