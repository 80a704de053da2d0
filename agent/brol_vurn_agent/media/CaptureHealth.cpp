/*
 * Turns times, counts and settings into decisions, holding plain unlocked state. A run of encode
 * failures and a silence of samples share one flag, so whichever comes first signals, and only
 * arm() clears it.
 */
#include "media/CaptureHealth.hpp"

#include <algorithm>
#include <cmath>

FrameGate::Decision FrameGate::admit(double s) {
  // A time that is not finite or runs backwards passes; at an interval of 1/60 s, 14.7 ms after
  // the last frame passes and 14.6 ms does not.
  const bool pass = forceNextKeyframe || !(minFrameIntervalSeconds > 0) || !std::isfinite(s) ||
                    s < lastEncodedSeconds || s - lastEncodedSeconds >= minFrameIntervalSeconds - kToleranceSeconds;
  if (!pass) return {};
  if (std::isfinite(s)) lastEncodedSeconds = s;
  Decision d{true, forceNextKeyframe};
  forceNextKeyframe = false;
  return d;
}

EncoderRate encoderRateFor(int baseBitrate, double bitrateScale, int fps) {
  // std::clamp would let NaN through, and converting NaN to int is undefined.
  double f = std::isnan(bitrateScale) ? 0.1 : std::clamp(bitrateScale, 0.1, 1.0);
  int bitrate = std::max(200'000, static_cast<int>(baseBitrate * f));
  int n = std::clamp(fps, 5, 60);
  return {bitrate, bitrate / 8, n, 1.0 / n};
}

void CaptureHealth::arm(Clock::time_point now) {
  lastSampleWall_ = now;
  errorStreak_ = 0;
  stallSignaled_ = false;
}

CaptureHealth::ErrorOutcome CaptureHealth::encodeFailed() {
  errorStreak_ += 1;
  if (errorStreak_ < kEncodeErrorLimit) return ErrorOutcome::Quiet;
  if (stallSignaled_) return ErrorOutcome::Report;
  stallSignaled_ = true;
  return ErrorOutcome::ReportAndSignal;
}

bool CaptureHealth::watchdogFired(Clock::time_point now, bool stopping) {
  if (stopping || stallSignaled_) return false;
  if (std::chrono::duration<double>(now - lastSampleWall_).count() > kStallThresholdSeconds) {
    stallSignaled_ = true;
    return true;
  }
  return false;
}
