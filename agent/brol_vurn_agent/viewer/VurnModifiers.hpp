#pragma once
// Keyboard translation of the viewer window: Qt's modifier state to the wire's mask
// (Shift 1, Control 2, Alt 4, Super 8), the capture shortcut (Escape with exactly
// Control and Super), and what a key event sends. Keys go by their place on the
// keyboard (the macOS virtual key code of the same place, through the shared table of
// platform/), and the host's desktop types them in its own layout. A key goes by its
// place when what it typed is what its place types in the first layout group of this
// side's keymap, with Shift or without (the four modifier bits carry no more); otherwise
// the text it typed goes: characters of levels beyond Shift (AltGr, the second-level
// shift), of Caps Lock, of another layout group, of the keypad with Num Lock, and of keys
// without a place (a key code that xdotool or an input method mapped for one character).
// Dead keys type nothing themselves: they go by place, and the desktop composes them with
// the next key (a dead key of AltGr's level is left to the input method, whose text goes).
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
// The place by the key code as evdev gives it plus 8 (Wayland compositors).
std::optional<uint16_t> evdevKeyPlace(uint32_t nativeScanCode);

// The keysym of a key code of the window system in the first layout group of its keymap
// as it is now, with Shift or without (0 for none); none when the keymap is not known.
using FirstGroupKeysym = std::function<std::optional<uint32_t>(uint32_t nativeScanCode, bool shift)>;
// The last press of a key code as the window system saw it: the keysym it typed and the
// wire's modifier mask then (an input method may have taken the press, and the
// modifiers may have changed before the key's release).
struct PressedKey {
  uint32_t keysym = 0;
  uint8_t mask = 0;
};
using LastPress = std::function<std::optional<PressedKey>(uint32_t nativeScanCode)>;

// What the view asks of the window system's keyboard.
struct KeyLookups {
  KeyPlaceLookup place;               // none: no key has a place
  FirstGroupKeysym firstGroupKeysym;  // none: every key that types text sends its text
  LastPress lastPress;                // none: as the key's release says it
};
// The keyboard of the window system Qt runs on: the X server's (places through its key
// names, its keymap, its presses as it sent them), or the Wayland compositor's (places by
// evdev code, the keymap it hands with the seat's keyboard).
KeyLookups windowSystemKeyLookups();
// Whether a keysym is a dead key's (it types nothing; the next key is typed changed).
bool isDeadKeysym(uint32_t keysym);
// The text a keysym types; empty for keysyms that type none.
QString keysymText(uint32_t keysym);

// What a key event tells: its place, the wire's modifier mask, the text it typed, and
// what its key types in the first layout group with the event's Shift (none: unknown).
struct KeyEventFacts {
  std::optional<uint16_t> place;
  uint8_t mask = 0;
  QString text;
  std::optional<QString> firstGroupText;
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
