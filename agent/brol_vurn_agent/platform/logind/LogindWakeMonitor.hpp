#pragma once
// Wake from sleep, as logind announces it: the signal PrepareForSleep(false) of
// org.freedesktop.login1.Manager on the system bus, read through sd-bus in the main loop.
#include <functional>
#include <memory>
#include <string>

#include "platform/network/NetworkPathMonitor.hpp"

class LogindWakeMonitor final : public WakeMonitor {
 public:
  // `busAddress`: a D-Bus address to use as the system bus (tests); empty: the system bus.
  explicit LogindWakeMonitor(std::string busAddress = {});
  ~LogindWakeMonitor() override;

  // Without a bus nothing is ever reported (logged once).
  void start(std::function<void()> onWake) override;

  struct Impl;

 private:
  std::string address_;
  std::unique_ptr<Impl> impl_;
};
