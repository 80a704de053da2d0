#include "media/CaptureHealth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
using Clock = CaptureHealth::Clock;
using namespace std::chrono_literals;

std::chrono::microseconds interval_us(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

TEST(EncoderRate, Table) {
  struct Case {
    int base;
    double scale;
    int fps;
    EncoderRate want;
  };
  const Case cases[] = {
      {4'000'000, 0.05, 2, {400'000, 50'000, 5, 0.2}},
      {4'000'000, 3.0, 30, {4'000'000, 500'000, 30, 1.0 / 30}},
      {8'000'000, 0.5, 24, {4'000'000, 500'000, 24, 1.0 / 24}},
      {1'000'000, 0.1, 120, {200'000, 25'000, 60, 1.0 / 60}},  // at least 200 kbit/s, at most 60 fps
  };
  for (const auto& c : cases) {
    auto r = encoderRateFor(c.base, c.scale, c.fps);
    EXPECT_EQ(r.bitrate, c.want.bitrate);
    EXPECT_EQ(r.maxBytesPerSecond, c.want.maxBytesPerSecond);
    EXPECT_EQ(r.fps, c.want.fps);
    EXPECT_DOUBLE_EQ(r.minFrameIntervalSeconds, c.want.minFrameIntervalSeconds);
  }
}

TEST(FrameGate, ThirtyFramesPerSecondTakesEveryOtherSixtiethAndForcedFramesPass) {
  FrameGate gate;
  gate.minFrameIntervalSeconds = 1.0 / 30;
  auto first = gate.admit(10.0);
  EXPECT_TRUE(first.encode);
  EXPECT_TRUE(first.forceKey);  // a new session starts with a key frame
  int encoded = 0;
  for (int i = 1; i <= 10; ++i) encoded += gate.admit(10.0 + i / 60.0).encode;
  EXPECT_EQ(encoded, 5);
  // Millisecond time stamps of a 30 fps cadence (33 or 34 ms apart) all pass.
  FrameGate ms;
  ms.minFrameIntervalSeconds = 1.0 / 30;
  int taken = 0;
  for (int i = 0; i < 30; ++i) taken += ms.admit(static_cast<int>(i * 1000.0 / 30) / 1000.0).encode;
  EXPECT_EQ(taken, 30);
  EXPECT_TRUE(gate.admit(5.0).encode);  // earlier than the last: always encoded
  gate.forceNextKeyframe = true;
  auto forced = gate.admit(5.001);
  EXPECT_TRUE(forced.encode);
  EXPECT_TRUE(forced.forceKey);
  EXPECT_FALSE(gate.admit(5.002).encode);
  EXPECT_TRUE(gate.admit(std::numeric_limits<double>::quiet_NaN()).encode);
}

TEST(CaptureCadence, LateGrabsKeepTheGridButNeverCrowdTheGate) {
  const auto t0 = Clock::time_point{} + 100s;
  const auto interval = std::chrono::nanoseconds(1s) / 60;  // 16.67 ms
  struct Case {
    std::chrono::microseconds late;  // grabbed this long after it was allowed
    std::chrono::microseconds next;  // next allowed, after the last allowed time
  };
  const Case cases[] = {
      {0us, interval_us(interval)},                    // on time: the next tick
      {900us, interval_us(interval)},                  // a little late: still the next tick
      {3000us, interval_us(interval) + 2000us},        // much late: a whole interval less the slack
      {10s, 10s + interval_us(interval) - 1000us},     // after an idle spell: a new grid
  };
  for (const auto& c : cases) {
    const auto next = nextGrabAllowed(t0, t0 + c.late, interval);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(next - t0), c.next) << c.late.count();
    // Two pictures are always far enough apart for the 60 fps gate, in whole milliseconds.
    FrameGate gate;
    gate.minFrameIntervalSeconds = 1.0 / 60;
    gate.forceNextKeyframe = false;
    const auto ms = [](Clock::time_point t) {
      return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) / 1000;
    };
    EXPECT_TRUE(gate.admit(ms(t0 + c.late)).encode);
    EXPECT_TRUE(gate.admit(ms(next)).encode) << c.late.count();
  }
}

TEST(CaptureHealth, FifteenErrorsSignalOnceAndSuccessResets) {
  CaptureHealth h;
  h.arm(Clock::now());
  for (int i = 0; i < 14; ++i) EXPECT_EQ(h.encodeFailed(), CaptureHealth::ErrorOutcome::Quiet);
  h.encodeSucceeded();
  for (int i = 0; i < 14; ++i) EXPECT_EQ(h.encodeFailed(), CaptureHealth::ErrorOutcome::Quiet);
  EXPECT_EQ(h.encodeFailed(), CaptureHealth::ErrorOutcome::ReportAndSignal);
  EXPECT_EQ(h.encodeFailed(), CaptureHealth::ErrorOutcome::Report);
  EXPECT_TRUE(h.stallSignaled());
  // A signalled encoder reports no stall on top.
  EXPECT_FALSE(h.watchdogFired(Clock::now() + 1h, false));
}

TEST(CaptureHealth, StallAfterMoreThanFiveSecondsWithoutSamples) {
  CaptureHealth h;
  const auto t0 = Clock::now();
  h.arm(t0);
  EXPECT_FALSE(h.watchdogFired(t0 + 4s, false));
  h.sampleArrived(t0 + 4s);
  EXPECT_FALSE(h.watchdogFired(t0 + 9s, false));  // exactly 5 s: not yet
  EXPECT_FALSE(h.watchdogFired(t0 + 11s, true));  // stopping: quiet
  EXPECT_TRUE(h.watchdogFired(t0 + 9s + 1ms, false));
  EXPECT_FALSE(h.watchdogFired(t0 + 20s, false));  // reported once
  h.arm(t0 + 20s);
  EXPECT_FALSE(h.stallSignaled());
}
}  // namespace
