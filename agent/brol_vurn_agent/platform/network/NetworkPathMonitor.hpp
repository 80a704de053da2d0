#pragma once
// Observers of the machine's network situation, reporting on the main thread.
#include <functional>

// Reports every change of the network path (links, addresses, routes).
class NetworkPathMonitor {
 public:
  virtual ~NetworkPathMonitor() = default;
  // Starts observing; `onChange` runs on the main thread for every change. Called once.
  virtual void start(std::function<void()> onChange) = 0;
};

// Reports every wake from system sleep.
class WakeMonitor {
 public:
  virtual ~WakeMonitor() = default;
  // Starts observing; `onWake` runs on the main thread after every wake. Called once.
  virtual void start(std::function<void()> onWake) = 0;
};
