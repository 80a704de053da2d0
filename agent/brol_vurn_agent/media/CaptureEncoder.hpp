#pragma once
// One display captured and encoded as H.264: a capture thread ("brol-vurn.grab") grabs
// the display when it changes, at most at the stream's frame rate, and converts each
// changed picture to I420; between changes it sleeps. The encoder queue
// "brol-vurn.capture" gates, encodes and delivers Annex-B access units, runs the stall
// watchdog and applies quality changes. Never restarts: once stopped or once it has
// reported a failure, its owner replaces it. A new output size keeps the capture: the
// capture thread scales into pictures of that size, and a new encoder session takes them.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/CaptureHealth.hpp"
#include "media/CaptureWakeup.hpp"
#include "media/H264Encoder.hpp"
#include "media/I420Converter.hpp"
#include "media/MediaTypes.hpp"
#include "runtime/SerialQueue.hpp"

class CaptureEncoder final : public StreamEncoder, public std::enable_shared_from_this<CaptureEncoder> {
 public:
  static std::shared_ptr<CaptureEncoder> create(EncodedCallback onEncoded, ScreenGrabberFactory grabberFactory);
  ~CaptureEncoder() override;

  void setOnStreamStopped(std::function<void()> callback) override;
  void setOnUserStopped(std::function<void()> callback) override;
  std::expected<void, std::string> start(const CaptureDisplay& display, int width, int height,
                                         bool showsCursor) override;
  void stop() override;
  void applyQuality(double bitrateScale, int fps) override;
  std::expected<void, std::string> resize(int width, int height) override;
  void forceKeyframe() override;

  // Read on the encoder queue; for tests and diagnostics.
  int currentBitrate();
  int currentFrameRate();

 private:
  struct Sample {
    std::unique_ptr<I420Buffer> picture;  // none: the display showed no change
    uint64_t ptsMs = 0;
    ChangedArea changes;  // since the picture of the last sample that had one
  };

  CaptureEncoder(EncodedCallback onEncoded, ScreenGrabberFactory grabberFactory);
  void captureLoop(std::unique_ptr<ScreenGrabber> grabber);
  void handleSample(Sample sample);              // on queue_
  void handleEncodeError();                      // on queue_
  void scheduleWatchdog();                       // on queue_
  void captureEnded(const std::string& error, bool byDesktop);  // on queue_
  std::unique_ptr<I420Buffer> takeBuffer(int width, int height);
  void returnBuffer(std::unique_ptr<I420Buffer> buffer);

  EncodedCallback onEncoded_;
  ScreenGrabberFactory grabberFactory_;
  std::function<void()> onStreamStopped_;
  std::function<void()> onUserStopped_;

  // Capture thread.
  std::thread captureThread_;
  CaptureWakeup wakeup_;  // nudged by stop(), a key frame asked for and a picture turned away
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> captureIntervalNs_{1'000'000'000 / 60};
  std::atomic<bool> keyframeWanted_{true};
  // The frame gate turned a picture away: the loop takes the next one whatever changes,
  // or what that picture showed would wait for the screen's next change.
  std::atomic<bool> retakeWanted_{false};
  // The pictures' size, width in the high half: set by start() and resize().
  std::atomic<uint64_t> outputSize_{0};
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<I420Buffer>> pool_;
  int poolOutstanding_ = 0;

  // Encoder queue state.
  std::unique_ptr<H264Encoder> session_;
  // Where the screen changed since the last picture the encoder was given.
  ChangedArea sinceEncoded_;
  FrameGate gate_;
  CaptureHealth health_;
  SerialQueue::Delayed watchdog_;
  SerialQueue queue_{"brol-vurn.capture"};  // last: goes first when destroyed
};
