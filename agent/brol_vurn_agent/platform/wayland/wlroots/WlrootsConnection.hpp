#pragma once
// One connection to a wlroots compositor (sway and the others built on wlroots), served
// by a thread of its own: every request is made and every event handled on that thread.
// It binds the globals the host needs (screen copy, virtual keyboard and pointer, data
// control, the outputs with their logical geometry) and keeps the display list as the
// outputs come and go. Other threads hand it work with call() and post(). Nothing waits
// on the compositor without a time limit; what its thread held is never let go of there
// when it may own the connection (a last owner there would wait for the thread itself).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/MediaTypes.hpp"

struct wl_display;
struct wl_seat;
struct wl_shm;
struct wl_output;
struct zwlr_screencopy_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_data_control_manager_v1;

// The globals of the compositor this backend uses, by interface name, with the versions
// offered (0: not offered).
struct WlrootsGlobals {
  uint32_t screencopy = 0;
  uint32_t virtualKeyboard = 0;
  uint32_t virtualPointer = 0;
  uint32_t dataControl = 0;
  uint32_t xdgOutput = 0;
  uint32_t seat = 0;
  uint32_t shm = 0;
  // The interfaces that picture, input and clipboard need and the compositor lacks.
  std::vector<std::string> missingForPicture() const;
  std::vector<std::string> missingForInput() const;
  std::vector<std::string> missingForClipboard() const;
};

// A connection to the compositor's socket (`displayName`, else $WAYLAND_DISPLAY, as
// libwayland finds it), made without waiting: a compositor that takes no more connections
// (its queue of them full, as of one that stopped) is not waited for. Null when it cannot
// be made.
wl_display* connectToCompositor(const std::string& displayName);

class WlrootsConnection : public std::enable_shared_from_this<WlrootsConnection> {
 public:
  // Connects to `displayName` ($WAYLAND_DISPLAY when empty) and learns its globals and
  // outputs before it returns, within the time limit of one answer (an error after it).
  static std::expected<std::shared_ptr<WlrootsConnection>, std::string> open(const std::string& displayName = {});
  // Only the globals a compositor advertises, from a connection made and closed for it,
  // within that time limit too.
  static std::expected<WlrootsGlobals, std::string> probe(const std::string& displayName = {});
  // Whether the compositor still takes connections (one made and closed at once, not
  // waited for).
  static bool reachable(const std::string& displayName = {});
  ~WlrootsConnection();
  WlrootsConnection(const WlrootsConnection&) = delete;
  WlrootsConnection& operator=(const WlrootsConnection&) = delete;

  const WlrootsGlobals& globals() const;
  // The compositor's name as open() was given it (empty: the session's).
  const std::string& displayName() const;
  // The outputs in logical coordinates of the compositor's layout, each with the size of
  // its picture in its own pixels turned as it shows them (streamWidth x streamHeight,
  // where that differs: a scaled or turned output); the first is the main one. An error
  // once the compositor is gone.
  std::expected<ShareableContent, std::string> displays() const;
  // Whether the compositor is still connected.
  bool alive() const;
  // Runs `callback` once the compositor is gone (at once when it is already), on the
  // connection's thread or the caller's.
  void whenLost(std::function<void()> callback);
  // Hands `callback` each keymap the compositor gives its clients for the seat's keyboard
  // (xkbcommon text; the keymap of the keyboard typed on last), on the connection's
  // thread; the one known already at once, on the caller's.
  void onKeyboardKeymap(std::function<void(const std::string&)> callback);

  // Runs `work` on the connection's thread and waits for it; false (and not run) when
  // the connection is gone or its thread did not get to it within the time limit.
  bool call(std::function<void()> work);
  // Runs `work` on the connection's thread later.
  void post(std::function<void()> work);
  // Runs `work`, which frees objects of the connection, on its thread; once the
  // compositor is gone, here after that thread has ended. Waits for it as call() does
  // (a thread that did not get to it runs it later).
  void release(std::function<void()> work);
  // Returns once everything sent so far has been handled by the compositor and its
  // answers dispatched; false when the connection is gone or the compositor did not
  // answer within the time limit (one that stopped reading its clients).
  bool roundtrip();

  // For the work running on the connection's thread.
  wl_display* display() const;
  wl_seat* seat() const;
  wl_shm* shm() const;
  zwlr_screencopy_manager_v1* screencopy() const;
  // A screen-copy manager of its own, for a capture whose damage the compositor tracks
  // apart from other captures' (it tracks damage per manager); the caller destroys it.
  zwlr_screencopy_manager_v1* bindScreencopy() const;
  zwp_virtual_keyboard_manager_v1* virtualKeyboard() const;
  zwlr_virtual_pointer_manager_v1* virtualPointer() const;
  zwlr_data_control_manager_v1* dataControl() const;
  // The output of a display ID; null when it is gone.
  wl_output* output(uint32_t displayID) const;
  // The transform of a display's output (a wl_output_transform: how the output turns
  // and flips its buffer's picture); 0 when it is gone.
  int outputTransform(uint32_t displayID) const;

 private:
  struct Impl;
  explicit WlrootsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
