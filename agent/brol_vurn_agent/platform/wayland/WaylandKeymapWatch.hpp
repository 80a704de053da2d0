#pragma once
// The keymap of a Wayland desktop's keyboard, as its compositor hands it to its clients
// (the keymap of the keyboard typed on last), for input backends that type by keysym
// and must know which keysyms the desktop's keys carry. A connection and a thread of its
// own keep it, connecting again after the compositor went away; nothing asked of it waits
// on the compositor.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/EventFd.hpp"

class WaylandKeymapWatch {
 public:
  // Connects to `displayName` ($WAYLAND_DISPLAY when empty) on its thread.
  explicit WaylandKeymapWatch(std::string displayName = {});
  ~WaylandKeymapWatch();
  WaylandKeymapWatch(const WaylandKeymapWatch&) = delete;
  WaylandKeymapWatch& operator=(const WaylandKeymapWatch&) = delete;

  // The last keymap's text (xkbcommon's text format), a new object for each keymap; none
  // before the first came.
  std::shared_ptr<const std::string> keymap() const;

 private:
  void run(const std::string& displayName);
  // Serves one connection until it ends or the watch stops; false once stopping.
  bool serve(struct wl_display* display);
  // Waits for `ms` or the stop; false when stopping.
  bool pause(int ms);

  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> keymap_;
  EventFd stop_;
  std::thread thread_;
};
