#pragma once
// Asks the Wayland compositor to hand one window every key while that window has the
// keyboard, the desktop's own shortcuts (Super, Alt+Tab, …) included: the
// keyboard-shortcuts-inhibit protocol (zwp_keyboard_shortcuts_inhibit_manager_v1), bound
// on Qt's own connection to the compositor for the window's surface and Qt's seat. Qt's
// Wayland plugin does not use it for QWindow::setKeyboardGrabEnabled.
#include <functional>
#include <memory>

class QWindow;

class WaylandShortcutsInhibitor {
 public:
  // Whether this process shows its windows on a Wayland compositor.
  static bool onWayland();

  explicit WaylandShortcutsInhibitor(QWindow* window);
  ~WaylandShortcutsInhibitor();
  WaylandShortcutsInhibitor(const WaylandShortcutsInhibitor&) = delete;
  WaylandShortcutsInhibitor& operator=(const WaylandShortcutsInhibitor&) = delete;

  // Whether the compositor offers the protocol.
  bool offered() const;
  // Asks for the desktop's shortcuts (true) or gives them back (false); asking again
  // after Qt made the window a new surface asks for that one. Needs the window shown.
  void setInhibited(bool on);
  // Whether the compositor has said the inhibitor is active (it may ask its user first,
  // and makes it inactive while another window has the keyboard).
  bool active() const;
  // Called on the GUI thread when the compositor makes it active or inactive.
  std::function<void(bool)> onActiveChanged;

  struct State;  // the protocol objects, also seen by their event handlers

 private:
  std::unique_ptr<State> d_;
};
