#pragma once
// The bookkeeping of a capture encoder that decides without touching capture or
// codec: the frame-rate gate, the capture cadence, the encode-error streak, the stall watchdog and the
// encoder rate for a quality tier.
#include <algorithm>
#include <chrono>
#include <limits>

struct FrameGate {
  // Frames are taken at the gate's own cadence; a frame that comes this much early
  // (time-stamp rounding, scheduling jitter) still passes.
  static constexpr double kToleranceSeconds = 0.002;
  double minFrameIntervalSeconds = 0;  // 0 = no gate
  double lastEncodedSeconds = std::numeric_limits<double>::lowest();
  bool forceNextKeyframe = true;

  struct Decision {
    bool encode = false;
    bool forceKey = false;
  };
  // Decides for a frame presented at `seconds`; a passing frame is recorded.
  Decision admit(double seconds);
};

// When the capture loop may take its next picture, after taking one at `grabbedAt`
// with `allowedAt` the time it was allowed: on the grid of frame intervals, so that a
// late wake-up does not slow the rate, but never sooner than `kCadenceSlack` before a
// whole interval after `grabbedAt` (the frame gate passes frames up to 2 ms early, and
// time stamps are whole milliseconds); after an idle spell the grid starts anew.
constexpr auto kCadenceSlack = std::chrono::milliseconds(1);
inline std::chrono::steady_clock::time_point nextGrabAllowed(std::chrono::steady_clock::time_point allowedAt,
                                                              std::chrono::steady_clock::time_point grabbedAt,
                                                              std::chrono::nanoseconds interval) {
  return std::max(allowedAt + interval, grabbedAt + interval - std::chrono::nanoseconds(kCadenceSlack));
}

struct EncoderRate {
  int bitrate = 0;           // bit/s
  int maxBytesPerSecond = 0; // data-rate limit over one second
  int fps = 0;
  double minFrameIntervalSeconds = 0;
};
// Bitrate = base x scale (scale clamped to 0.1..1.0), at least 200,000 bit/s; frame
// rate clamped to 5..60.
EncoderRate encoderRateFor(int baseBitrate, double bitrateScale, int fps);

class CaptureHealth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kStallThresholdSeconds = 5.0;
  static constexpr int kEncodeErrorLimit = 15;
  static constexpr auto kWatchdogPeriod = std::chrono::seconds(2);
  // How often a capture with nothing to take tells that it is alive (an idle sample):
  // well within the stall threshold, also on a busy machine.
  static constexpr auto kKeepAlive = std::chrono::seconds(1);

  enum class ErrorOutcome { Quiet, Report, ReportAndSignal };

  // Called when the watchdog is armed after a successful start.
  void arm(Clock::time_point now);
  void sampleArrived(Clock::time_point now) { lastSampleWall_ = now; }
  void encodeSucceeded() { errorStreak_ = 0; }
  ErrorOutcome encodeFailed();
  // One watchdog firing: true when a stall is to be reported now.
  bool watchdogFired(Clock::time_point now, bool stopping);

  bool stallSignaled() const { return stallSignaled_; }
  int errorStreak() const { return errorStreak_; }

 private:
  Clock::time_point lastSampleWall_ = Clock::now();
  int errorStreak_ = 0;
  bool stallSignaled_ = false;
};
