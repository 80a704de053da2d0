/*
 * Translates keys between macOS key codes, evdev codes, XKB key names and US keysyms through one
 * constant table, and characters to keysyms and back through libxkbcommon. Each table lookup scans
 * from the top and takes the first matching row, and reports a key without a row as an empty
 * result. Which modifier a key is comes from a separate switch, not from the table, so the two can
 * differ: 0x3F is a modifier without a row, and Caps Lock has a row but counts as Plain. Nothing
 * here changes at run time, so calls may come in any order.
 */
#include "platform/input/KeyCodeTable.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

namespace KeyCodeTable {
namespace {
struct Entry {
  uint16_t mac;
  // The kernel's number; X11 and xkbcommon key codes on Linux are 8 higher, so KEY_A is 30 here
  // and 38 there.
  uint16_t evdev;
  // Written without the angle brackets that keymap text puts around it.
  const char* xkb;
  // Holds for the US layout without Shift only: on a French layout the key at 0x00 types q, not
  // XK_a. Modifier and arrow keys keep their meaning across such layouts.
  uint32_t keysym;
};

// macOS virtual key codes (ANSI and ISO places, JIS keys), the evdev code and XKB name
// of the same place, and the keysym a US keyboard types there.
constexpr Entry kTable[] = {
    {0x00, KEY_A, "AC01", XK_a},
    {0x01, KEY_S, "AC02", XK_s},
    {0x02, KEY_D, "AC03", XK_d},
    {0x03, KEY_F, "AC04", XK_f},
    {0x04, KEY_H, "AC06", XK_h},
    {0x05, KEY_G, "AC05", XK_g},
    {0x06, KEY_Z, "AB01", XK_z},
    {0x07, KEY_X, "AB02", XK_x},
    {0x08, KEY_C, "AB03", XK_c},
    {0x09, KEY_V, "AB04", XK_v},
    {0x0A, KEY_102ND, "LSGT", XK_less},
    {0x0B, KEY_B, "AB05", XK_b},
    {0x0C, KEY_Q, "AD01", XK_q},
    {0x0D, KEY_W, "AD02", XK_w},
    {0x0E, KEY_E, "AD03", XK_e},
    {0x0F, KEY_R, "AD04", XK_r},
    {0x10, KEY_Y, "AD06", XK_y},
    {0x11, KEY_T, "AD05", XK_t},
    {0x12, KEY_1, "AE01", XK_1},
    {0x13, KEY_2, "AE02", XK_2},
    {0x14, KEY_3, "AE03", XK_3},
    {0x15, KEY_4, "AE04", XK_4},
    {0x16, KEY_6, "AE06", XK_6},
    {0x17, KEY_5, "AE05", XK_5},
    {0x18, KEY_EQUAL, "AE12", XK_equal},
    {0x19, KEY_9, "AE09", XK_9},
    {0x1A, KEY_7, "AE07", XK_7},
    {0x1B, KEY_MINUS, "AE11", XK_minus},
    {0x1C, KEY_8, "AE08", XK_8},
    {0x1D, KEY_0, "AE10", XK_0},
    {0x1E, KEY_RIGHTBRACE, "AD12", XK_bracketright},
    {0x1F, KEY_O, "AD09", XK_o},
    {0x20, KEY_U, "AD07", XK_u},
    {0x21, KEY_LEFTBRACE, "AD11", XK_bracketleft},
    {0x22, KEY_I, "AD08", XK_i},
    {0x23, KEY_P, "AD10", XK_p},
    {0x24, KEY_ENTER, "RTRN", XK_Return},
    {0x25, KEY_L, "AC09", XK_l},
    {0x26, KEY_J, "AC07", XK_j},
    {0x27, KEY_APOSTROPHE, "AC11", XK_apostrophe},
    {0x28, KEY_K, "AC08", XK_k},
    {0x29, KEY_SEMICOLON, "AC10", XK_semicolon},
    {0x2A, KEY_BACKSLASH, "BKSL", XK_backslash},
    {0x2B, KEY_COMMA, "AB08", XK_comma},
    {0x2C, KEY_SLASH, "AB10", XK_slash},
    {0x2D, KEY_N, "AB06", XK_n},
    {0x2E, KEY_M, "AB07", XK_m},
    {0x2F, KEY_DOT, "AB09", XK_period},
    {0x30, KEY_TAB, "TAB", XK_Tab},
    {0x31, KEY_SPACE, "SPCE", XK_space},
    {0x32, KEY_GRAVE, "TLDE", XK_grave},
    {0x33, KEY_BACKSPACE, "BKSP", XK_BackSpace},
    {0x35, KEY_ESC, "ESC", XK_Escape},
    {0x36, KEY_RIGHTMETA, "RWIN", XK_Super_R},
    {0x37, KEY_LEFTMETA, "LWIN", XK_Super_L},
    {0x38, KEY_LEFTSHIFT, "LFSH", XK_Shift_L},
    {0x39, KEY_CAPSLOCK, "CAPS", XK_Caps_Lock},
    {0x3A, KEY_LEFTALT, "LALT", XK_Alt_L},
    {0x3B, KEY_LEFTCTRL, "LCTL", XK_Control_L},
    {0x3C, KEY_RIGHTSHIFT, "RTSH", XK_Shift_R},
    {0x3D, KEY_RIGHTALT, "RALT", XK_Alt_R},
    {0x3E, KEY_RIGHTCTRL, "RCTL", XK_Control_R},
    {0x40, KEY_F17, "FK17", XK_F17},
    {0x41, KEY_KPDOT, "KPDL", XK_KP_Decimal},
    {0x43, KEY_KPASTERISK, "KPMU", XK_KP_Multiply},
    {0x45, KEY_KPPLUS, "KPAD", XK_KP_Add},
    {0x47, KEY_NUMLOCK, "NMLK", XK_Num_Lock},
    {0x48, KEY_VOLUMEUP, "VOL+", XF86XK_AudioRaiseVolume},
    {0x49, KEY_VOLUMEDOWN, "VOL-", XF86XK_AudioLowerVolume},
    {0x4A, KEY_MUTE, "MUTE", XF86XK_AudioMute},
    {0x4B, KEY_KPSLASH, "KPDV", XK_KP_Divide},
    {0x4C, KEY_KPENTER, "KPEN", XK_KP_Enter},
    {0x4E, KEY_KPMINUS, "KPSU", XK_KP_Subtract},
    {0x4F, KEY_F18, "FK18", XK_F18},
    {0x50, KEY_F19, "FK19", XK_F19},
    {0x51, KEY_KPEQUAL, "KPEQ", XK_KP_Equal},
    {0x52, KEY_KP0, "KP0", XK_KP_0},
    {0x53, KEY_KP1, "KP1", XK_KP_1},
    {0x54, KEY_KP2, "KP2", XK_KP_2},
    {0x55, KEY_KP3, "KP3", XK_KP_3},
    {0x56, KEY_KP4, "KP4", XK_KP_4},
    {0x57, KEY_KP5, "KP5", XK_KP_5},
    {0x58, KEY_KP6, "KP6", XK_KP_6},
    {0x59, KEY_KP7, "KP7", XK_KP_7},
    {0x5A, KEY_F20, "FK20", XK_F20},
    {0x5B, KEY_KP8, "KP8", XK_KP_8},
    {0x5C, KEY_KP9, "KP9", XK_KP_9},
    {0x5D, KEY_YEN, "AE13", XK_yen},
    {0x5E, KEY_RO, "AB11", XK_underscore},
    {0x5F, KEY_KPJPCOMMA, "JPCM", XK_KP_Separator},
    {0x60, KEY_F5, "FK05", XK_F5},
    {0x61, KEY_F6, "FK06", XK_F6},
    {0x62, KEY_F7, "FK07", XK_F7},
    {0x63, KEY_F3, "FK03", XK_F3},
    {0x64, KEY_F8, "FK08", XK_F8},
    {0x65, KEY_F9, "FK09", XK_F9},
    {0x66, KEY_MUHENKAN, "MUHE", XK_Eisu_toggle},
    {0x67, KEY_F11, "FK11", XK_F11},
    {0x68, KEY_KATAKANAHIRAGANA, "HKTG", XK_Hiragana_Katakana},
    {0x69, KEY_F13, "FK13", XK_F13},
    {0x6A, KEY_F16, "FK16", XK_F16},
    {0x6B, KEY_F14, "FK14", XK_F14},
    {0x6D, KEY_F10, "FK10", XK_F10},
    {0x6E, KEY_COMPOSE, "COMP", XK_Menu},
    {0x6F, KEY_F12, "FK12", XK_F12},
    {0x71, KEY_F15, "FK15", XK_F15},
    {0x72, KEY_INSERT, "INS", XK_Insert},
    {0x73, KEY_HOME, "HOME", XK_Home},
    {0x74, KEY_PAGEUP, "PGUP", XK_Prior},
    {0x75, KEY_DELETE, "DELE", XK_Delete},
    {0x76, KEY_F4, "FK04", XK_F4},
    {0x77, KEY_END, "END", XK_End},
    {0x78, KEY_F2, "FK02", XK_F2},
    {0x79, KEY_PAGEDOWN, "PGDN", XK_Next},
    {0x7A, KEY_F1, "FK01", XK_F1},
    {0x7B, KEY_LEFT, "LEFT", XK_Left},
    {0x7C, KEY_RIGHT, "RGHT", XK_Right},
    {0x7D, KEY_DOWN, "DOWN", XK_Down},
    {0x7E, KEY_UP, "UP", XK_Up},
};

// The result points into the static table, so it stays valid for the whole run; it is null for a
// code without a row, such as 0x34, and callers check that first.
const Entry* byMac(uint16_t mac) {
  for (const auto& e : kTable)
    if (e.mac == mac) return &e;
  return nullptr;
}
}  // namespace

std::optional<uint32_t> keysymForMacKeyCode(uint16_t mac) {
  if (const Entry* e = byMac(mac)) return e->keysym;
  return std::nullopt;
}

std::optional<uint16_t> evdevForMacKeyCode(uint16_t mac) {
  if (const Entry* e = byMac(mac)) return e->evdev;
  return std::nullopt;
}

// A found code may be 0, the A key, so callers must test whether there is a value and not the
// value itself; value_or(0) would turn an unknown key into A.
std::optional<uint16_t> macKeyCodeForEvdev(uint16_t evdev) {
  for (const auto& e : kTable)
    if (e.evdev == evdev) return e.mac;
  return std::nullopt;
}

// Unlike its neighbours it answers an unknown key with an empty view. The view refers to a string
// literal and needs no copy to outlive the call.
std::string_view xkbNameForMacKeyCode(uint16_t mac) {
  if (const Entry* e = byMac(mac)) return e->xkb;
  return {};
}

// Compares the whole name and its case: "AC01" gives 0x00, "<AC01>" gives nothing, and keymap
// aliases are not resolved.
std::optional<uint16_t> macKeyCodeForXkbName(std::string_view name) {
  for (const auto& e : kTable)
    if (name == e.xkb) return e.mac;
  return std::nullopt;
}

// HeldKeys casts the result to a flag bit and treats any nonzero value as a modifier, so Plain has
// to be zero for ordinary keys to take the ordinary path.
Modifier modifierOfMacKeyCode(uint16_t mac) {
  switch (mac) {
    case 0x38:
    case 0x3C:
      return Modifier::Shift;
    case 0x3B:
    case 0x3E:
      return Modifier::Control;
    case 0x3A:
    case 0x3D:
      return Modifier::Option;
    case 0x37:
    case 0x36:
      return Modifier::Command;
    case 0x3F:
      // HeldKeys makes no steps for this one.
      return Modifier::Function;
    default:
      // Caps Lock (0x39) ends here too, so HeldKeys presses and releases it like a letter key.
      return Modifier::Plain;
  }
}

// ComposeTyping::keysFor starts here and gives up on a character without a keysym, before it looks
// for a compose sequence.
std::optional<uint32_t> keysymForCodePoint(char32_t cp) {
  switch (cp) {
    // These control characters have keys of their own and must be picked out before the range
    // check below, which refuses the rest. A "\r\n" passed one character at a time gives Return
    // twice.
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  // Surrogates and values past the Unicode range are not characters; they must not reach the
  // fallback below, which would make a keysym of them.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return std::nullopt;
  // The keysym layouts use for it where there is one (EuroSign for the euro, not the
  // Unicode keysym): a desktop finds such keysyms on its keys.
  const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<uint32_t>(cp));
  // Unicode keysyms are the code point with 0x01000000 added: U+1F600 would become 0x0101F600.
  if (sym == XKB_KEY_NoSymbol) return 0x01000000u | static_cast<uint32_t>(cp);
  return static_cast<uint32_t>(sym);
}

// Not an exact inverse of keysymForCodePoint: '\r' comes back as '\n', and the keysyms of
// backspace and escape give no character.
std::optional<char32_t> codePointForKeysym(uint32_t keysym) {
  switch (keysym) {
    // libxkbcommon gives a carriage return (0x0D) for both keys, which the range check below would
    // drop.
    case XK_Return:
    case XK_KP_Enter:
      return U'\n';
    case XK_Tab:
      return U'\t';
    default:
      break;
  }
  const uint32_t cp = xkb_keysym_to_utf32(keysym);
  // Also catches the 0 libxkbcommon returns for a keysym without a character, such as XK_Left;
  // XK_Delete gives 0x7F and is dropped by the second range.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  return static_cast<char32_t>(cp);
}
}  // namespace KeyCodeTable
