#include "media/CaptureEncoder.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <cstdio>

namespace {
constexpr int kMaxBuffersInFlight = 3;

void writeStderr(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

uint64_t packSize(int width, int height) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
}

uint64_t steadyMs(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
}  // namespace

std::shared_ptr<CaptureEncoder> CaptureEncoder::create(EncodedCallback onEncoded, ScreenGrabberFactory factory) {
  return std::shared_ptr<CaptureEncoder>(new CaptureEncoder(std::move(onEncoded), std::move(factory)));
}

CaptureEncoder::CaptureEncoder(EncodedCallback onEncoded, ScreenGrabberFactory factory)
    : onEncoded_(std::move(onEncoded)), grabberFactory_(std::move(factory)) {}

CaptureEncoder::~CaptureEncoder() { stop(); }

void CaptureEncoder::setOnStreamStopped(std::function<void()> callback) {
  queue_.sync([&] { onStreamStopped_ = std::move(callback); });
}

void CaptureEncoder::setOnUserStopped(std::function<void()> callback) {
  queue_.sync([&] { onUserStopped_ = std::move(callback); });
}

std::expected<void, std::string> CaptureEncoder::start(const CaptureDisplay& display, int width, int height,
                                                       bool showsCursor) {
  if (stopping_ || captureThread_.joinable()) return std::unexpected(std::string("capture encoder already used"));
  if (!wakeup_.ok()) return std::unexpected(std::string("no event descriptor for the capture thread"));
  auto session = H264Encoder::create(width, height);
  if (!session) return std::unexpected(session.error());
  auto grabber = grabberFactory_ ? grabberFactory_(display, showsCursor)
                                 : std::unexpected(std::string("no screen capture available"));
  if (!grabber) return std::unexpected(grabber.error());
  queue_.sync([&] {
    session_ = std::move(*session);
    sinceEncoded_.setEverywhere();
    gate_ = FrameGate{};
    gate_.forceNextKeyframe = true;
  });
  keyframeWanted_ = true;
  outputSize_ = packSize(width, height);
  captureThread_ = std::thread([this, g = std::move(*grabber)]() mutable {
    pthread_setname_np(pthread_self(), SerialQueue::threadNameFor("brol-vurn.grab").c_str());
    captureLoop(std::move(g));
  });
  queue_.sync([this] {
    health_.arm(CaptureHealth::Clock::now());
    scheduleWatchdog();
  });
  return {};
}

void CaptureEncoder::stop() {
  if (stopping_.exchange(true)) return;
  wakeup_.nudge();
  if (captureThread_.joinable()) captureThread_.join();
  queue_.sync([this] {
    watchdog_.cancel();
    session_.reset();
  });
}

void CaptureEncoder::applyQuality(double bitrateScale, int fps) {
  std::weak_ptr<CaptureEncoder> weak = weak_from_this();
  queue_.post([weak, bitrateScale, fps] {
    auto self = weak.lock();
    if (!self || !self->session_) return;
    EncoderRate rate = encoderRateFor(self->session_->baseBitrate(), bitrateScale, fps);
    self->session_->reconfigure(rate.bitrate, rate.fps);
    self->gate_.minFrameIntervalSeconds = rate.minFrameIntervalSeconds;
    self->captureIntervalNs_ = 1'000'000'000 / rate.fps;
  });
}

std::expected<void, std::string> CaptureEncoder::resize(int width, int height) {
  if (stopping_) return std::unexpected(std::string("capture encoder stopped"));
  auto session = H264Encoder::create(width, height);
  if (!session) return std::unexpected(session.error());
  queue_.sync([&] {
    // Pictures of the old size still on their way are dropped by handleSample().
    session_ = std::move(*session);
    sinceEncoded_.setEverywhere();
    gate_.forceNextKeyframe = true;
  });
  outputSize_ = packSize(width, height);
  keyframeWanted_ = true;
  wakeup_.nudge();
  return {};
}

void CaptureEncoder::forceKeyframe() {
  std::weak_ptr<CaptureEncoder> weak = weak_from_this();
  queue_.post([weak] {
    if (auto self = weak.lock()) self->gate_.forceNextKeyframe = true;
  });
  // After the flag: the picture taken for it reaches the queue behind it.
  keyframeWanted_ = true;
  wakeup_.nudge();
}

int CaptureEncoder::currentBitrate() {
  int v = 0;
  queue_.sync([&] { v = session_ ? session_->bitrate() : 0; });
  return v;
}

int CaptureEncoder::currentFrameRate() {
  int v = 0;
  queue_.sync([&] { v = session_ ? session_->frameRate() : 0; });
  return v;
}

std::unique_ptr<I420Buffer> CaptureEncoder::takeBuffer(int width, int height) {
  std::lock_guard lock(poolMutex_);
  if (poolOutstanding_ >= kMaxBuffersInFlight) return nullptr;
  ++poolOutstanding_;
  // Buffers of an earlier output size are of no more use.
  std::erase_if(pool_, [&](const auto& b) { return b->width != width || b->height != height; });
  if (!pool_.empty()) {
    auto b = std::move(pool_.back());
    pool_.pop_back();
    return b;
  }
  return std::make_unique<I420Buffer>(width, height);
}

void CaptureEncoder::returnBuffer(std::unique_ptr<I420Buffer> buffer) {
  std::lock_guard lock(poolMutex_);
  --poolOutstanding_;
  if (buffer) pool_.push_back(std::move(buffer));
}

void CaptureEncoder::captureLoop(std::unique_ptr<ScreenGrabber> grabber) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<I420Converter> converter;
  int convertedFromW = 0, convertedFromH = 0;
  int width = 0, height = 0;
  std::weak_ptr<CaptureEncoder> weak = weak_from_this();
  // A picture is taken as soon as the screen changes, but at most once per frame
  // interval, on a grid of intervals (late wake-ups do not lower the rate). Between
  // pictures the loop sleeps: until the grabber's news of a change, until it is nudged
  // (a key frame asked for, a picture turned away by the frame gate, the stop) or until
  // the next keep-alive, an idle sample that keeps the watchdog quiet; the keep-alive
  // also looks for changes that came without news. Before the interval is over news
  // cannot be acted on: the loop sleeps through it without watching. A grabber without
  // news is looked at every kLookEvery. Only what changed is converted into the
  // picture buffers, which keep their contents between pictures. Each picture goes with
  // where the screen changed since the previous one sent, so that the encoder can take
  // the rest over (only for pictures of the screen's size).
  constexpr auto kLookEvery = std::chrono::milliseconds(2);
  constexpr auto kKeepAlive = CaptureHealth::kKeepAlive;
  auto grabAllowedAt = Clock::now();
  auto nextKeepAlive = grabAllowedAt + kKeepAlive;
  bool retake = false;  // the last picture was dropped: take the next one whatever changes
  ChangeWatch changes(*grabber, kLookEvery);
  ChangedArea unsent;   // changes since the last picture sent
  while (!stopping_) {
    const auto interval = std::chrono::nanoseconds(captureIntervalNs_.load());
    CaptureWakeup::Wake wake = CaptureWakeup::Wake::Nudged;
    if (Clock::now() < grabAllowedAt)
      wake = wakeup_.sleep(grabAllowedAt, -1);
    else if (!(retake || keyframeWanted_ || retakeWanted_))
      wake = changes.sleep(wakeup_, nextKeepAlive);
    if (stopping_) break;
    const auto now = Clock::now();
    if (now < grabAllowedAt) continue;  // nudged early: the picture waits for its interval
    const auto pts = steadyMs(now);
    const bool changed = changes.changed(wake);
    const bool forced = keyframeWanted_.exchange(false);
    const bool turnedAway = retakeWanted_.exchange(false);
    if (!(changed || forced || retake || turnedAway)) {
      if (now >= nextKeepAlive) {
        nextKeepAlive = now + kKeepAlive;
        queue_.post([weak, pts] {
          if (auto self = weak.lock()) self->handleSample(Sample{nullptr, pts, ChangedArea::nowhere()});
        });
      }
      continue;
    }
    grabAllowedAt = nextGrabAllowed(grabAllowedAt, now, interval);
    nextKeepAlive = now + kKeepAlive;
    if (forced) grabber->refreshAll();
    auto frame = grabber->grab();
    if (!frame) {
      std::string error = frame.error();
      const bool byDesktop = grabber->endedByDesktop();
      queue_.post([weak, error, byDesktop] {
        if (auto self = weak.lock()) self->captureEnded(error, byDesktop);
      });
      return;
    }
    // A new converter knows no buffer: after a change of size (the screen's or the
    // pictures') every picture is converted whole once. So is the picture of a forced
    // key frame.
    bool whole = forced || frame->allChanged;
    const uint64_t size = outputSize_;
    const bool resized = static_cast<int>(size >> 32) != width || static_cast<int>(size & 0xffffffffu) != height;
    if (resized) {
      width = static_cast<int>(size >> 32);
      height = static_cast<int>(size & 0xffffffffu);
    }
    if (!converter || resized || convertedFromW != frame->width || convertedFromH != frame->height) {
      converter = std::make_unique<I420Converter>(frame->width, frame->height, width, height);
      convertedFromW = frame->width;
      convertedFromH = frame->height;
      whole = true;
    }
    if (whole)
      converter->sourceChangedEverywhere();
    else
      converter->sourceChanged(frame->changed);
    if (whole || frame->width != width || frame->height != height)
      unsent.setEverywhere();
    else
      unsent.add(frame->changed);
    auto buffer = takeBuffer(width, height);
    if (buffer && !converter->update(frame->bgrx, frame->stride, *buffer)) {
      returnBuffer(std::move(buffer));
      buffer = nullptr;
    }
    retake = !buffer;
    ChangedArea changes = ChangedArea::nowhere();
    if (buffer) std::swap(changes, unsent);
    queue_.post([weak, pts, b = std::move(buffer), c = std::move(changes)]() mutable {
      if (auto self = weak.lock()) self->handleSample(Sample{std::move(b), pts, std::move(c)});
    });
  }
}

void CaptureEncoder::handleSample(Sample sample) {
  health_.sampleArrived(CaptureHealth::Clock::now());
  if (!sample.picture) return;
  struct Return {
    CaptureEncoder* self;
    std::unique_ptr<I420Buffer>& b;
    ~Return() { self->returnBuffer(std::move(b)); }
  } giveBack{this, sample.picture};
  sinceEncoded_.add(sample.changes);
  if (!session_ || stopping_) return;
  if (sample.picture->width != session_->width() || sample.picture->height != session_->height()) {
    // Taken before a resize: the next picture comes at the new size.
    sinceEncoded_.setEverywhere();
    retakeWanted_ = true;
    wakeup_.nudge();
    return;
  }
  auto decision = gate_.admit(static_cast<double>(sample.ptsMs) / 1000.0);
  if (!decision.encode) {
    retakeWanted_ = true;
    wakeup_.nudge();
    return;
  }
  auto result =
      session_->encode(*sample.picture, static_cast<int64_t>(sample.ptsMs), decision.forceKey, sinceEncoded_);
  if (!result) {
    sinceEncoded_.setEverywhere();  // what the encoder holds as the last picture is unknown
    handleEncodeError();
    return;
  }
  sinceEncoded_ = ChangedArea::nowhere();
  health_.encodeSucceeded();
  if (*result && onEncoded_) onEncoded_((*result)->annexB, sample.ptsMs, (*result)->key);
}

void CaptureEncoder::handleEncodeError() {
  switch (health_.encodeFailed()) {
    case CaptureHealth::ErrorOutcome::Quiet:
      return;
    case CaptureHealth::ErrorOutcome::Report:
      writeStderr("encoder errors; rebuilding");
      return;
    case CaptureHealth::ErrorOutcome::ReportAndSignal:
      writeStderr("encoder errors; rebuilding");
      if (onStreamStopped_) onStreamStopped_();
      return;
  }
}

void CaptureEncoder::scheduleWatchdog() {
  std::weak_ptr<CaptureEncoder> weak = weak_from_this();
  watchdog_ = queue_.postAfter(CaptureHealth::kWatchdogPeriod, [weak] {
    auto self = weak.lock();
    if (!self || self->stopping_) return;
    if (self->health_.watchdogFired(CaptureHealth::Clock::now(), self->stopping_)) {
      writeStderr("capture stalled; rebuilding");
      if (self->onStreamStopped_) self->onStreamStopped_();
    }
    self->scheduleWatchdog();
  });
}

void CaptureEncoder::captureEnded(const std::string& error, bool byDesktop) {
  writeStderr(fmt::format("capture stopped: {}", error));
  if (stopping_) return;
  // The desktop's user stopped the sharing: not opened again behind their back.
  if (byDesktop && onUserStopped_) return onUserStopped_();
  if (onStreamStopped_) onStreamStopped_();
}
