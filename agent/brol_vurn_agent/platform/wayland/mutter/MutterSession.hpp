#pragma once
// GNOME's remote-desktop interfaces on the session bus (what its own remote-desktop
// server uses; no permission dialog): the host's one remote-desktop session with a
// screen-cast session tied to it, whose streams record monitors into PipeWire nodes.
// Input goes through the remote-desktop session without waiting for mutter's replies (a
// thread of the session processes them and the session's Closed signal); absolute pointer
// positions are in the pixels of a stream. Also mutter's display configuration as capturable displays, read once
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

// The host's one remote-desktop session with the screen-cast session tied to it, on a bus
// connection of its own (mutter answers a session's calls only from the connection that
// made it, and ends the sessions when that connection goes): input, the clipboard and
// every capture of a monitor go through it, so the desktop shows one sharing. It starts
// with no stream; each capture records a stream of its own into it (mutter keeps one
// screen-cast session per remote-desktop session, and starts a stream recorded after the
// session's start by that stream's Start). The bus, its mutex and its thread are shared by
// those who use the session; a session mutter ended is replaced at the next use.
class MutterHostSession {
 public:
  // The running one, or a new one when there is none or mutter ended it.
  static std::expected<std::shared_ptr<MutterHostSession>, std::string> get();
  ~MutterHostSession();
  MutterHostSession(const MutterHostSession&) = delete;
  MutterHostSession& operator=(const MutterHostSession&) = delete;

  struct Stream {
    std::string path;
    uint32_t node = 0;
  };
  // A new stream of the monitor on `connector`, its pointer drawn in or not.
  std::expected<Stream, std::string> record(const std::string& connector, bool embedCursor);
  // Whether mutter ended the session (its Closed signal, or a reply saying it is no more).
  bool gone();
  // A remote-desktop call without waiting for its reply; false when it could not go.
  bool call(const char* member, const char* types, ...);

  // For those who speak to the session themselves: under `mutex()` only, and `wake()`
  // after queueing a message so that the bus thread sends it and handles what comes.
  sd_bus* bus() const { return bus_; }
  std::mutex& mutex() { return mutex_; }
  const std::string& remoteDesktopPath() const { return remoteDesktopPath_; }
  void wake();

 private:
  MutterHostSession() = default;
  static std::expected<std::shared_ptr<MutterHostSession>, std::string> open();
  std::mutex mutex_;  // guards the bus and `gone_`
  sd_bus* bus_ = nullptr;
  std::string remoteDesktopPath_;
  std::string screenCastPath_;
  bool gone_ = false;
  std::unique_ptr<session_bus::BusThread> thread_;
};

// One stream of a monitor with input onto it: a view of the host's session (see above),
// or a screen-cast session of its own recording a virtual monitor.
class MutterSession final : public RemoteInputSession {
 public:
  // A stream of the monitor on `connector` in the host's session, its pointer drawn into
  // the frames or not; absolute pointer positions go to this stream.
  static std::expected<std::shared_ptr<MutterSession>, std::string> open(const std::string& connector, bool embedCursor);
  // Records a monitor made for this stream (a screen-cast session alone, no input, apart
  // from the host's session since mutter removes a virtual monitor only with the session
  // that recorded it): the compositor adds it at the size the stream's consumer fixes.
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
  // Whether mutter ended the session.
  bool gone();

  bool keysym(uint32_t keysym, bool down) override;
  bool pointerAbsolute(double x, double y) override;
  bool pointerButton(int32_t button, bool down) override;
  bool pointerAxisDiscrete(uint32_t axis, int32_t steps) override;

 private:
  MutterSession() = default;
  std::shared_ptr<MutterHostSession> host_;
  std::string connector_;
  std::string streamPath_;
  uint32_t node_ = 0;
  // A virtual monitor's own screen-cast session.
  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  std::string screenCastPath_;
  bool gone_ = false;
  std::unique_ptr<session_bus::BusThread> thread_;
};
