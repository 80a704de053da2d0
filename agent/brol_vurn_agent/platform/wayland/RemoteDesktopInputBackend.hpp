#pragma once
// Input injection on a Wayland desktop through remote-desktop sessions of its compositor
// (mutter's own, or the desktop portal's): keys by their place (evdev key codes, which the
// desktop's own layout turns into what they type) with the modifiers of their flags
// pressed and released around them, text by keysym in the layout group the desktop
// types in (what no key of that group carries as a compose sequence of keys it has, which
// the desktop's clients compose; the keymap as the compositor hands it to its clients,
// the group in use as GNOME's settings say it), the pointer
// at absolute positions of the display it is on (desktop pixels mapped to the pixels of
// that display's stream), buttons, and wheel clicks accumulated from pixel scrolling.
// The displays and their sessions come from the compositor's backend (mutter's:
// MutterInput.hpp; the portal's: PortalInput.hpp), which opens its sessions off this path;
// input calls go without waiting for the compositor's replies: nothing here waits on the
// compositor.
#include <compare>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <brolvane/common/held_buttons.hpp>

#include "media/InputInjector.hpp"
#include "media/MediaTypes.hpp"
#include "platform/input/HeldKeys.hpp"

class RemoteInputSession;
class WaylandKeymapWatch;
class GnomeInputSourceWatch;
class ComposeTyping;

class RemoteDesktopInputBackend final : public InputBackend {
 public:
  // Where the displays and their sessions come from.
  struct Sources {
    std::function<std::expected<ShareableContent, std::string>()> displays;
    // The session that reaches the display of this name, at once; none when it cannot be
    // had now.
    std::function<std::shared_ptr<RemoteInputSession>(const std::string& display)> sessionFor;
  };
  explicit RemoteDesktopInputBackend(Sources sources);
  ~RemoteDesktopInputBackend() override;

  std::optional<DisplayBounds> displayBounds(uint32_t displayID) override;
  DisplayBounds mainDisplayBounds() override;
  void postPointerMove(double x, double y, PointerEventKind kind, const DisplayBounds& within) override;
  void postMouseButton(int button, bool down, double x, double y, int clickCount) override;
  void postScroll(int32_t wheel1, int32_t wheel2) override;
  void postKey(uint16_t keycode, bool down, uint8_t modifiers) override;
  std::u32string postText(std::u32string_view chunk) override;
  // In the sessions that hold them; none is opened for it.
  void releaseAll() override;

 private:
  std::shared_ptr<RemoteInputSession> anySession();
  // A key of the session: an evdev key code, or a keysym (modifiers).
  struct RemoteKey {
    uint32_t code = 0;
    bool keysym = false;
    auto operator<=>(const RemoteKey&) const = default;
  };
  HeldKeys<RemoteKey>::KeyOf keyOf(const std::shared_ptr<RemoteInputSession>& session);
  // How the desktop's keymap types text now; none while the keymap is not known.
  const ComposeTyping* typing();
  static void play(const std::shared_ptr<RemoteInputSession>& session, const std::vector<HeldKeys<RemoteKey>::Step>& steps);
  Sources sources_;
  std::mutex mutex_;
  std::string pointerConnector_;
  long scrollY_ = 0, scrollX_ = 0;
  // The buttons held down, each in the session it was pressed in.
  brolvane::common::HeldButtons<int32_t, std::weak_ptr<RemoteInputSession>> buttons_;
  std::mutex keyMutex_;
  // The keys held down in the session `keysOf_`.
  HeldKeys<RemoteKey> held_;
  std::weak_ptr<RemoteInputSession> keysOf_;
  // The desktop's keymap, and how text is typed with the one seen last (under keyMutex_);
  // the layout group of it the desktop types in, where GNOME's settings say it.
  std::shared_ptr<WaylandKeymapWatch> keymaps_;
  std::shared_ptr<GnomeInputSourceWatch> inputSources_;
  std::shared_ptr<const std::string> typingKeymap_;
  std::shared_ptr<const ComposeTyping> typing_;
};
