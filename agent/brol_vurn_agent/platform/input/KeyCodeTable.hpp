#pragma once
// The one table of keys between macOS virtual key codes (what the wire carries: a key's
// place on the keyboard, whatever it types) and the same places on this side: evdev key
// codes (Wayland compositors, and X servers' key codes less 8), XKB key names (the X
// server's own names for its key codes) and the X keysym a US keyboard types there.
// Shared by the viewer window and every input backend. Keys are typed by place, in the
// layout of the desktop that receives them; what a place cannot carry goes as text.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace KeyCodeTable {
// The unshifted keysym of a key on a US keyboard; none for keys without an X
// counterpart (fn) or unknown codes.
std::optional<uint32_t> keysymForMacKeyCode(uint16_t macKeyCode);

// The evdev key code of the same place; none for fn and unknown codes.
std::optional<uint16_t> evdevForMacKeyCode(uint16_t macKeyCode);
// The macOS key code of an evdev key code; none for keys the wire has no code for.
std::optional<uint16_t> macKeyCodeForEvdev(uint16_t evdev);
// The XKB key name of the place ("AC01" for A); empty for none.
std::string_view xkbNameForMacKeyCode(uint16_t macKeyCode);
// The macOS key code of a place by its XKB key name.
std::optional<uint16_t> macKeyCodeForXkbName(std::string_view name);

enum class Modifier : uint8_t { Plain = 0, Shift = 1, Control = 2, Option = 4, Command = 8, Function = 16 };
// The modifier a key code stands for (left and right keys alike).
Modifier modifierOfMacKeyCode(uint16_t macKeyCode);
// Caps Lock, which the wire's modifier flags do not carry.
inline constexpr uint16_t kCapsLock = 0x39;
// Each modifier flag (Shift, Control, Option, Command) and the macOS key code of its left
// key: the key a flag of a key event holds down on the desktop.
inline constexpr std::pair<uint8_t, uint16_t> kFlagKeys[] = {{1, 0x38}, {2, 0x3B}, {4, 0x3A}, {8, 0x37}};

// The keysym that types one Unicode scalar: Latin-1 keysyms for printable Latin-1,
// Return, Tab, BackSpace and Escape for their control characters, the Unicode keysym
// range otherwise; none for other control characters and non-characters.
std::optional<uint32_t> keysymForCodePoint(char32_t cp);
// The scalar a keysym types, for keysyms that type text; none otherwise.
std::optional<char32_t> codePointForKeysym(uint32_t keysym);
}  // namespace KeyCodeTable
