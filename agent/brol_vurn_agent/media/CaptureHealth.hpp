#pragma once
// The bookkeeping of a capture encoder that decides without touching capture or
// codec: the frame-rate gate, the encode-error streak, the stall watchdog and the
// encoder rate for a quality tier.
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
