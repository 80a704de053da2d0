#pragma once
// The one table between macOS virtual key codes (what the wire carries) and X keysyms,
// shared by the viewer window and the input injector.
#include <cstdint>
#include <optional>

namespace KeyCodeTable {
// The unshifted keysym of a key; none for keys without an X counterpart (fn) or
// unknown codes.
std::optional<uint32_t> keysymForMacKeyCode(uint16_t macKeyCode);
// The key that produces a keysym on a US layout; shifted symbols and capitals map to
// their key ('A' and '!' give the keys of 'a' and '1').
std::optional<uint16_t> macKeyCodeForKeysym(uint32_t keysym);

enum class Modifier : uint8_t { Plain = 0, Shift = 1, Control = 2, Option = 4, Command = 8, Function = 16 };
// The modifier a key code stands for (left and right keys alike).
Modifier modifierOfMacKeyCode(uint16_t macKeyCode);

// The keysym that types one Unicode scalar: Latin-1 keysyms for printable Latin-1,
// Return, Tab, BackSpace and Escape for their control characters, the Unicode keysym
// range otherwise; none for other control characters and non-characters.
std::optional<uint32_t> keysymForCodePoint(char32_t cp);
// The scalar a keysym types, for keysyms that type text; none otherwise.
std::optional<char32_t> codePointForKeysym(uint32_t keysym);
}  // namespace KeyCodeTable
