#pragma once
// GNOME's remote-desktop interfaces on the session bus (what its own remote-desktop
// server uses; no permission dialog): the host's one remote-desktop session with a
// screen-cast session tied to it, whose streams record monitors into PipeWire nodes.
// Input goes through the remote-desktop session without waiting for mutter's replies (a
// thread of the session processes them and the session's Closed signal); absolute
// pointer positions are in the pixels of a stream (the monitors: MutterDisplays.hpp).
// Every call is bounded in time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "media/MediaTypes.hpp"
#include "platform/wayland/mutter/MutterDisplays.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/wayland/RemoteInputSession.hpp"

struct sd_bus;
struct sd_bus_message;
namespace session_bus {
class BusThread;
}

// The host's one remote-desktop session with the screen-cast session tied to it, on a bus
// connection of its own (mutter answers a session's calls only from the connection that
// made it, and ends the sessions when that connection goes): input, the clipboard and
// every capture of a monitor go through it, so the desktop shows one sharing. It starts
// with no stream; a stream recorded later starts by its own Start (mutter keeps one
// screen-cast session per remote-desktop session). mutter ends a stream only with its
// session, so a stream no capture reads any more is kept and handed to the next capture
// of its monitor and pointer setting: its PipeWire node takes the new consumer, and
// mutter sends it a first frame as it starts streaming again (a second consumer of a
// node that streams already would wait for the screen to change: each capture has a
// stream of its own). The streams are as many as the captures that ran at once.
// The bus, its mutex and its thread are shared by those who use the session; a session
// mutter ended (its Closed signal, an error that says so, the bus gone) is never handed
// out again: the next get() opens a new one.
class MutterHostSession {
 public:
  // The running one, or a new one when there is none or mutter ended it.
  static std::expected<std::shared_ptr<MutterHostSession>, std::string> get();
  // The running one, none when there is none or mutter ended it; opens nothing.
  static std::shared_ptr<MutterHostSession> running();
  // The same, none too while one is being opened: waits for nothing.
  static std::shared_ptr<MutterHostSession> runningNow();
  ~MutterHostSession();
  MutterHostSession(const MutterHostSession&) = delete;
  MutterHostSession& operator=(const MutterHostSession&) = delete;

  struct Stream {
    std::string path;
    uint32_t node = 0;
  };
  // A stream of the monitor on `connector`, its pointer drawn in or not, that no capture
  // reads (and none did just before), recorded when there is none; release() it after.
  std::expected<Stream, std::string> take(const std::string& connector, bool embedCursor);
  void release(const std::string& path);
  // Records the monitor on `connector`, its pointer drawn in or not, unless a stream of it
  // is there already: for the next take().
  std::expected<void, std::string> prepare(const std::string& connector, bool embedCursor);
  // A stream of the monitor on `connector` for its pixels alone (input's positions): any
  // there is, read or not, or a new one without the pointer.
  std::expected<Stream, std::string> anyOf(const std::string& connector);
  // The stream recorded of the monitor on `connector`, when there is one: waits for no
  // recording under way.
  std::optional<Stream> recorded(const std::string& connector);
  // The stream at `path` is of no more use (its node went): not handed out again.
  void forget(const std::string& path);
  // Whether a monitor this session recorded left the desktop or moved since: mutter ends
  // a monitor's stream then, and with it the session, which the user did not stop.
  bool recordedMonitorChanged();
  // Whether mutter ended the session (its Closed signal, or a reply saying it is no more),
  // or end() did.
  bool gone();
  // Ends the session here (mutter's Stop, not waited for): the desktop shows it no more,
  // and it is never handed out again.
  void end();
  // A remote-desktop call without waiting for its reply; false when it could not go.
  bool call(const char* member, const char* types, ...);
  // Calls `member` of `interface` at `path` (of mutter's `service`) with the arguments
  // `append` adds (may be empty) and waits for the reply within the call limit, the bus
  // not held meanwhile: input and the bus thread go on. `onReply` (may be empty) reads a
  // successful reply on the bus thread, under `mutex()`, in the order of mutter's other
  // messages. The error otherwise.
  std::expected<void, std::string> callAndWait(const char* service, const std::string& path, const char* interface,
                                               const char* member, const std::function<int(sd_bus_message*)>& append,
                                               const std::function<void(sd_bus_message*)>& onReply);

  // For those who speak to the session themselves: under `mutex()` only, and `wake()`
  // after queueing a message so that the bus thread sends it and handles what comes.
  sd_bus* bus() const { return bus_; }
  std::mutex& mutex() { return mutex_; }
  const std::string& remoteDesktopPath() const { return remoteDesktopPath_; }
  void wake();

 private:
  struct Recorded {
    Stream stream;
    bool embedCursor = false;
    CaptureDisplay monitor;  // where the monitor was when recorded
    int readers = 0;         // captures that read its node
    std::chrono::steady_clock::time_point idleSince{};
  };
  MutterHostSession() = default;
  static std::expected<std::shared_ptr<MutterHostSession>, std::string> open();
  bool goneLocked();
  // A new stream, kept with `readers` readers.
  std::expected<Stream, std::string> record(const std::string& connector, bool embedCursor, int readers);
  std::mutex mutex_;  // guards the bus, `gone_` and `streams_`; never held while mutter is waited for
  std::condition_variable replied_;  // a reply callAndWait() waits for came
  sd_bus* bus_ = nullptr;
  std::string remoteDesktopPath_;
  std::string screenCastPath_;
  bool gone_ = false;
  std::vector<Recorded> streams_;
  // Where each monitor recorded was then, the streams forgotten since too.
  std::vector<CaptureDisplay> monitors_;
  std::mutex recording_;  // one stream handed out at a time
  std::unique_ptr<session_bus::BusThread> thread_;
};

// The host's session as the media of one start of the service have it: the running one,
// or a new one when there is none yet, when close() ended the last one, or when mutter
// ended the last one as a monitor it recorded left or moved. Once mutter ended the last
// one otherwise (the desktop's user stopped the sharing, or mutter went), it opens none
// any more: the sharing stays stopped until the service starts anew, with a source of its
// own.
class MutterSessionSource {
 public:
  std::expected<std::shared_ptr<MutterHostSession>, std::string> get();
  // Ends the running session here (no viewer needs it): the next get() opens a new one.
  void close();
  // Whether the sharing was stopped on the desktop, which is still there (not as its
  // compositor went): asked now and then, also while nothing uses the session.
  bool stoppedHere();
  static constexpr const char* kStopped = "the sharing was stopped on this desktop";
  // The running session when the sharing was not stopped; opens nothing and waits for
  // no one who does (none while a session is being opened).
  std::shared_ptr<MutterHostSession> runningNow();

 private:
  bool stoppedLocked();
  std::mutex mutex_;
  std::shared_ptr<MutterHostSession> last_;
  bool stopped_ = false;
};

// The host's session from `sessions`; without a source, the running one or a new one.
std::expected<std::shared_ptr<MutterHostSession>, std::string> hostSessionOf(
    const std::shared_ptr<MutterSessionSource>& sessions);

// One stream of a monitor with input onto it: a view of the host's session (see above),
// or a screen-cast session of its own recording a virtual monitor.
class MutterSession final : public RemoteInputSession {
 public:
  // A stream of the monitor on `connector` in the host's session for a capture, its
  // pointer drawn into the frames or not; handed back when this goes. The session comes
  // from `sessions` (none: the running one, or a new one, whenever asked).
  static std::expected<std::shared_ptr<MutterSession>, std::string> open(
      const std::string& connector, bool embedCursor, const std::shared_ptr<MutterSessionSource>& sessions = nullptr);
  // A stream of that monitor for input: absolute pointer positions go to its pixels.
  static std::expected<std::shared_ptr<MutterSession>, std::string> openInput(
      const std::string& connector, const std::shared_ptr<MutterSessionSource>& sessions = nullptr);
  // The same when the host's running session records that monitor already (a capture of
  // it runs or ran): none otherwise, and none while the session is being opened or a
  // stream recorded. Calls nothing on the bus and waits for no one who does.
  static std::shared_ptr<MutterSession> inputIfRecorded(const std::string& connector,
                                                        const std::shared_ptr<MutterSessionSource>& sessions);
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
  // The stream's node went: the host's session hands it out no more.
  void streamLost();
  // Whether the host's session ended as a monitor it recorded left or moved.
  bool endedByLayout();

  bool keycode(uint32_t evdev, bool down) override;
  bool keysym(uint32_t keysym, bool down) override;
  bool pointerAbsolute(double x, double y) override;
  bool pointerButton(int32_t button, bool down) override;
  bool pointerAxisDiscrete(uint32_t axis, int32_t steps) override;

 private:
  MutterSession() = default;
  // On a stream of the host's session: one it takes for reading (a capture's), or any of
  // the monitor's (input's).
  static std::expected<std::shared_ptr<MutterSession>, std::string> onHostStream(
      const std::string& connector, bool reads, bool embedCursor, const std::shared_ptr<MutterSessionSource>& sessions);
  // A view of the host's stream `stream` of the monitor on `connector`; `reads`: a
  // capture's, handed back when the view goes.
  static std::shared_ptr<MutterSession> onStream(std::shared_ptr<MutterHostSession> host, const std::string& connector,
                                                 const MutterHostSession::Stream& stream, bool reads);
  std::shared_ptr<MutterHostSession> host_;
  bool reads_ = false;  // a capture's: handed back to the host's session at the end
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
