#pragma once
// Keyboard translation of the viewer window: Qt's modifier state to the wire's mask
// (Shift 1, Control 2, Alt 4, Super 8), the capture shortcut (Escape with exactly
// Control and Super), and what a key event sends. Keys go by their place on the
// keyboard (the macOS virtual key code of the same place, through the shared table of
// platform/), and the host's desktop types them in its own layout. What a place with the
// four modifier bits cannot carry goes as the text the key typed: characters of levels
// beyond Shift (AltGr, the second-level shift), of Caps Lock, of a layout group other
// than the first, of the keypad with Num Lock, and of keys without a place (a key code
// that xdotool or an input method mapped for one character).
#include <QString>
#include <QtCore/qnamespace.h>
#include <cstdint>
#include <functional>
#include <optional>

namespace VurnModifiers {
// Shift, Control, Alt and Meta (Super under X11); every other flag is dropped.
uint8_t from(Qt::KeyboardModifiers modifiers);
// Escape with Control and Super and nothing else of Shift, Control, Alt and Super.
bool isCaptureShortcut(int qtKey, Qt::KeyboardModifiers modifiers);
}  // namespace VurnModifiers

// The place (macOS virtual key code) of a key code of the window system; none for keys
// without one.
using KeyPlaceLookup = std::function<std::optional<uint16_t>(uint32_t nativeScanCode)>;
// The lookup of the X server Qt runs on (through its key names); where there is none
// (a Wayland compositor), the key code as evdev gives it plus 8.
KeyPlaceLookup x11KeyPlaceLookup();
std::optional<uint16_t> evdevKeyPlace(uint32_t nativeScanCode);

// What a key event tells: its place, the wire's modifier mask, the window system's
// modifier state (X's state bits, or XKB's modifier mask: Lock 0x02, Mod2 0x10 (Num
// Lock), Mod3 0x20 (level 5), Mod5 0x80 (AltGr), the group in bits 13 and 14), the text
// it typed and whether it is on the keypad.
struct KeyEventFacts {
  std::optional<uint16_t> place;
  uint8_t mask = 0;
  uint32_t nativeModifiers = 0;
  QString text;
  bool keypad = false;
};

struct KeySend {
  enum class Kind { nothing, key, text };
  Kind kind = Kind::nothing;
  uint16_t keycode = 0;
  QString text;
  bool operator==(const KeySend&) const = default;
};
// What the press of a key sends: nothing for modifier keys alone (Shift, Control, Alt,
// Super, Caps Lock), which only change the mask.
KeySend keySendFor(const KeyEventFacts& facts);
