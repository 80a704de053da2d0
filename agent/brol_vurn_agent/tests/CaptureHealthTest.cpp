#include "media/CaptureHealth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
using Clock = CaptureHealth::Clock;
using namespace std::chrono_literals;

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
