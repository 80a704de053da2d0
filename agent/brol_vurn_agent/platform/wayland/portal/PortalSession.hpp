#pragma once
// The desktop portal's remote-desktop session (org.freedesktop.portal.RemoteDesktop with
// ScreenCast, on the session bus), through which Wayland compositors other than GNOME's
// (KDE Plasma, wlroots-based) are served: keyboard and pointer, and one monitor recorded
// into a PipeWire node that is reached through a PipeWire connection the portal opens.
// A portal that offers the screen cast but no remote desktop (xdg-desktop-portal-wlr)
// gives a screen-cast session of the monitor alone: viewers see it and control nothing.
// The user is asked once which monitor to share and whether to allow control; the
// portal's restore token of that answer is handed back at the next start, which then
// asks nothing. Every call is bounded in time; the user's answer is waited for a few
// minutes at most.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "media/MediaTypes.hpp"
#include "platform/wayland/RemoteInputSession.hpp"

struct sd_bus;
struct sd_bus_message;
namespace session_bus {
class BusThread;
}

// Which of its remote-desktop and screen-cast interfaces the desktop portal offers on the
// session bus now; neither without a session bus or a portal.
struct PortalInterfaces {
  bool remoteDesktop = false;
  bool screenCast = false;
};
PortalInterfaces portalInterfacesOffered();

// Where the portal's restore token is kept between runs: `load` gives the stored one
// (empty: none), `save` keeps a new one. Either may be unset.
struct PortalTokenStore {
  std::function<std::string()> load;
  std::function<void(const std::string&)> save;
};

class PortalSession final : public RemoteInputSession {
 public:
  // Creates, sets up and starts a session (keyboard, pointer, one monitor with its
  // pointer drawn in), handing the stored restore token to the portal and keeping the
  // one it returns. Without `control`, a screen-cast session of the monitor alone, whose
  // input calls do nothing and give false.
  static std::expected<std::shared_ptr<PortalSession>, std::string> open(const PortalTokenStore& tokens,
                                                                          bool control = true);
  ~PortalSession() override;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // The shared monitor as the one display, in desktop pixels.
  const ShareableContent& content() const { return content_; }
  uint32_t pipewireNode() const { return node_; }
  // A new connection to the PipeWire that holds the node (the caller owns the descriptor).
  std::expected<int, std::string> openPipeWireRemote();
  bool gone();

  bool keycode(uint32_t evdev, bool down) override;
  bool keysym(uint32_t keysym, bool down) override;
  bool pointerAbsolute(double x, double y) override;
  bool pointerButton(int32_t button, bool down) override;
  bool pointerAxisDiscrete(uint32_t axis, int32_t steps) override;

  // The error of an open() the user refused in the portal's dialog.
  static constexpr const char* kRefused = "the user did not allow sharing this desktop";

 private:
  PortalSession() = default;
  // What an input call does, for what may wait and what may be merged or dropped.
  enum class InputKind { motion, press, release, step };
  // Queues an input call of `member` with the arguments after the session's (`types`);
  // `what` names the key or button a press or release is of.
  bool notify(InputKind kind, uint64_t what, const char* member, const char* types, ...);
  // Sends the first queued input call; the next goes once its reply came.
  void sendNext();
  // Drops the presses and wheel steps that waited too long, with the releases of the
  // presses dropped; merges the motions left side by side.
  void dropStale(std::chrono::steady_clock::time_point now);
  // Guards the bus, `gone_` and the queue; a thread of the session processes the replies
  // of its input calls and its Closed signal.
  std::mutex mutex_;
  // Input calls not sent yet. The portal's frontend handles each call on a thread of its
  // own and may pass two calls that came at once to the compositor in either order (a
  // key's release before its press, a letter after the Shift that went with it): one call
  // is on its way at a time, the next sent once the frontend answered the one before,
  // which it does once it has passed that call on. While a call waits (a portal that is
  // slow or stopped answering), the motions that follow are merged into the last one, and
  // presses and wheel steps are dropped once they waited too long, but never a release of
  // a press that went: a key is never left held down.
  struct Queued {
    sd_bus_message* m = nullptr;
    InputKind kind = InputKind::motion;
    uint64_t what = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Queued> queued_;
  // The keys and buttons pressed (sent or queued) and not released.
  std::set<uint64_t> held_;
  bool sending_ = false;
  sd_bus* bus_ = nullptr;
  std::string sessionPath_;
  bool control_ = true;
  // Wheel notches go as NotifyPointerAxis of a local notch's length: the discrete step of
  // this portal (KDE's of Plasma 5) scrolls a fifteenth of a notch.
  bool wheelAsScroll_ = false;
  ShareableContent content_;
  uint32_t node_ = 0;
  bool gone_ = false;
  std::unique_ptr<session_bus::BusThread> thread_;
};

// The portal session of one start of the service, opened when first needed; `tokens` as
// above. The session is opened on a thread of its own, since the portal's dialog may wait
// minutes for the user: meanwhile callers get "not yet" at once, or wait for the outcome
// as long as they say. After a failed start the same error is given for a while instead
// of asking again at every pointer motion. Once the session ended (the desktop's user
// stopped the sharing, or the portal went), or the user said no in the dialog, none is
// opened again: the sharing stays stopped until the service starts anew, with a holder of
// its own. A session closed here (close()) is opened anew when next asked for.
// `control` as in PortalSession::open.
class PortalSessionHolder {
 public:
  explicit PortalSessionHolder(PortalTokenStore tokens, bool control = true);
  // The session; when none is open, starts opening one and waits for it up to `wait`.
  std::expected<std::shared_ptr<PortalSession>, std::string> get(std::chrono::milliseconds wait = {});
  // The session's shared monitor, as the one display; after close(), the last session's,
  // until a session is asked for again.
  std::expected<ShareableContent, std::string> displays(std::chrono::milliseconds wait = {});
  // Lets the session go (the portal closes it); one that is being opened goes as soon as
  // it is, unless it is asked for again meanwhile.
  void close();
  // Whether the session ended (see above): asked now and then, also while nothing uses it.
  bool stopped();
  // The message of the answer given while the session is being opened.
  static constexpr const char* kNotYet = "the desktop portal's session is still being opened";
  // The message of the answer given once the session ended.
  static constexpr const char* kStopped = "the sharing was stopped on this desktop";

 private:
  struct State;
  std::shared_ptr<State> state_;
};
