#pragma once
// Input into a wlroots compositor through its virtual keyboard and virtual pointer. The
// keyboard carries the desktop's own keymap (VirtualKeymap.hpp): where sway drives a
// keyboard of the machine, that of the one typed on (SwayMachineKeyboard.hpp; then the
// keymap the compositor hands when it is its own: never one sway made for a virtual
// keyboard); elsewhere the keymap the compositor hands for the keyboard typed on last or
// given one (any that a virtual keyboard of ours made aside), before that sway's keyboard
// configuration or the session's XKB_DEFAULT_*. It is sent again when that changes and
// after sway gave ours a keymap of its own making (at a reload or a change of its
// keyboards' settings, which its IPC socket tells), and it types in the layout group
// that keyboard types in. Keys are pressed by their place, so that they type what the
// desktop's keyboards type there, with the modifier mask applied as held modifier keys
// (as on X11) and the modifier state told to the compositor after every key, since a
// virtual keyboard's keys do not change it on their own. Text is typed by keysym, on the
// key and level of the keymap that type it, or on spare key codes given the keysyms (the
// keymap sent again with them, once for as much text as they carry). Text that needs
// more key codes than are free (a key code waits a while after its keys were typed
// before it is given another keysym), or that comes while the compositor and the
// session's Xwayland ($DISPLAY) have not handled the keymap before (XwaylandSync.hpp), is
// typed on a thread of its own as they come free and those have handled it, and whatever
// input comes after it waits behind it, so that all goes in order. The
// pointer is one over the compositor's whole layout, moved at the positions of the
// outputs' current logical places and sizes, and clicks and scrolls in wheel clicks
// accumulated from pixel scrolling. The buttons it holds are let go by a watcher if the
// host dies (WlrootsReleaseWatcher.hpp); the compositor lets go of its keys itself.
#include <memory>

#include "media/InputInjector.hpp"

class WlrootsConnection;

class WlrootsInputBackend final : public InputBackend {
 public:
  explicit WlrootsInputBackend(std::shared_ptr<WlrootsConnection> connection);
  ~WlrootsInputBackend() override;

  std::optional<DisplayBounds> displayBounds(uint32_t displayID) override;
  DisplayBounds mainDisplayBounds() override;
  void postPointerMove(double x, double y, PointerEventKind kind, const DisplayBounds& within) override;
  void postMouseButton(int button, bool down, double x, double y, int clickCount) override;
  void postScroll(int32_t wheel1, int32_t wheel2) override;
  void postKey(uint16_t keycode, bool down, uint8_t modifiers) override;
  std::u32string postText(std::u32string_view chunk) override;
  void releaseAll() override;
  // Returns once the compositor has handled everything posted so far (text that waits for
  // key codes typed first, within a time limit).
  void sync();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
