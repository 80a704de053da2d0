#pragma once
// GNOME's remote-desktop interfaces on the session bus (what its own remote-desktop
// server uses; no permission dialog): one remote-desktop session with a screen-cast
// session tied to it, recording one monitor into a PipeWire node, on a bus connection of
// its own (mutter ends the sessions when the connection goes). Input goes through the
// remote-desktop session without waiting for mutter's replies (a thread of the session
// processes them and the session's Closed signal); absolute pointer positions are in the
// stream's pixels. Also mutter's display configuration as capturable displays, read once
// or kept up to date. Every call is bounded in time.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "media/MediaTypes.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/wayland/RemoteInputSession.hpp"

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

class MutterSession final : public RemoteInputSession {
 public:
  // Records the monitor on `connector`, its pointer drawn into the frames or not.
  static std::expected<std::shared_ptr<MutterSession>, std::string> open(const std::string& connector, bool embedCursor);
  // Records a monitor made for this stream (a screen-cast session alone, no input): the
  // compositor adds it at the size the stream's consumer fixes, and removes it when the
  // session ends.
  static std::expected<std::shared_ptr<MutterSession>, std::string> openVirtual();
  ~MutterSession() override;
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  uint32_t pipewireNode() const { return node_; }
  // The session's stream for a screen grabber, which holds the session while it lives.
  static PipeWireNodeSource streamOf(std::shared_ptr<MutterSession> session) {
    const uint32_t node = session->node_;
    return PipeWireNodeSource{std::move(session), node};
  }
  const std::string& connector() const { return connector_; }
  // Whether mutter ended the session (its Closed signal, or a reply saying it is no more).
  bool gone();

  bool keysym(uint32_t keysym, bool down) override;
  bool pointerAbsolute(double x, double y) override;
  bool pointerButton(int32_t button, bool down) override;
  bool pointerAxisDiscrete(uint32_t axis, int32_t steps) override;

 private:
  MutterSession() = default;
  // `connector` empty: a virtual monitor.
  static std::expected<std::shared_ptr<MutterSession>, std::string> start(const std::string& connector,
                                                                          bool embedCursor);
  bool call(const char* member, const char* types, ...);
  // Guards the bus and `gone_`.
  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  std::string connector_;
  std::string remoteDesktopPath_;
  std::string screenCastPath_;
  std::string streamPath_;
  uint32_t node_ = 0;
  bool gone_ = false;
  std::unique_ptr<session_bus::BusThread> thread_;
};
