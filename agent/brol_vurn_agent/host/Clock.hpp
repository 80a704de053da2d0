/*
 * Code that needs the time calls now() on a Clock; SystemClock answers from
 * std::chrono::system_clock.
 */
#pragma once
// The wall clock, replaceable in tests.
#include <chrono>

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};
