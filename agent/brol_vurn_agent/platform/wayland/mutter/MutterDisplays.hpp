#pragma once
// mutter's display configuration (DisplayConfig on the session bus) as capturable
// displays, read once or kept up to date. Every call is bounded in time.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "media/MediaTypes.hpp"

struct sd_bus;
namespace session_bus {
class BusThread;
}

// The monitors mutter shows now (DisplayConfig.GetCurrentState): one display per
// logical monitor, named by its first monitor's connector, in desktop pixels, with the
// size of its stream (the monitor's mode) beside.
std::expected<ShareableContent, std::string> mutterDisplays();

// mutter's monitors as above, read at the start and again after each MonitorsChanged on a
// thread of its own: displays() answers at once.
class MutterDisplayWatch {
 public:
  static std::shared_ptr<MutterDisplayWatch> start();
  ~MutterDisplayWatch();
  MutterDisplayWatch(const MutterDisplayWatch&) = delete;
  MutterDisplayWatch& operator=(const MutterDisplayWatch&) = delete;
  std::expected<ShareableContent, std::string> displays();

 private:
  MutterDisplayWatch() = default;
  sd_bus* bus_ = nullptr;
  std::mutex busMutex_;
  std::atomic<bool> stale_{false};
  std::mutex mutex_;
  std::expected<ShareableContent, std::string> current_;
  std::unique_ptr<session_bus::BusThread> thread_;
};

