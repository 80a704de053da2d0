/*
 * Translates between macOS virtual key codes, X keysyms and Unicode scalars. Key codes and keysyms
 * are matched by linear scans of one table, with a second table that leads shifted symbols back to
 * the key that carries them. Text takes a separate path computed from number ranges, without the
 * tables. The functions keep no state, and a value without a counterpart gives an empty optional.
 */
#include "platform/KeyCodeTable.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace KeyCodeTable {
namespace {
// One physical key: its macOS code and the keysym it gives without Shift.
struct Entry {
  uint16_t mac;
  uint32_t keysym;
};

// macOS virtual key codes (ANSI layout positions) and the X keysym of the same key.
constexpr Entry kTable[] = {
    {0x00, XK_a},  {0x01, XK_s},  {0x02, XK_d},  {0x03, XK_f},  {0x04, XK_h},  {0x05, XK_g},
    {0x06, XK_z},  {0x07, XK_x},  {0x08, XK_c},  {0x09, XK_v},  {0x0A, XK_section}, {0x0B, XK_b},
    {0x0C, XK_q},  {0x0D, XK_w},  {0x0E, XK_e},  {0x0F, XK_r},  {0x10, XK_y},  {0x11, XK_t},
    {0x12, XK_1},  {0x13, XK_2},  {0x14, XK_3},  {0x15, XK_4},  {0x16, XK_6},  {0x17, XK_5},
    {0x18, XK_equal}, {0x19, XK_9}, {0x1A, XK_7}, {0x1B, XK_minus}, {0x1C, XK_8}, {0x1D, XK_0},
    {0x1E, XK_bracketright}, {0x1F, XK_o}, {0x20, XK_u}, {0x21, XK_bracketleft}, {0x22, XK_i},
    {0x23, XK_p}, {0x24, XK_Return}, {0x25, XK_l}, {0x26, XK_j}, {0x27, XK_apostrophe}, {0x28, XK_k},
    {0x29, XK_semicolon}, {0x2A, XK_backslash}, {0x2B, XK_comma}, {0x2C, XK_slash}, {0x2D, XK_n},
    {0x2E, XK_m}, {0x2F, XK_period}, {0x30, XK_Tab}, {0x31, XK_space}, {0x32, XK_grave},
    {0x33, XK_BackSpace}, {0x35, XK_Escape}, {0x36, XK_Super_R}, {0x37, XK_Super_L}, {0x38, XK_Shift_L},
    {0x39, XK_Caps_Lock}, {0x3A, XK_Alt_L}, {0x3B, XK_Control_L}, {0x3C, XK_Shift_R}, {0x3D, XK_Alt_R},
    {0x3E, XK_Control_R}, {0x40, XK_F17}, {0x41, XK_KP_Decimal}, {0x43, XK_KP_Multiply},
    {0x45, XK_KP_Add}, {0x47, XK_Num_Lock}, {0x48, XF86XK_AudioRaiseVolume}, {0x49, XF86XK_AudioLowerVolume},
    {0x4A, XF86XK_AudioMute}, {0x4B, XK_KP_Divide}, {0x4C, XK_KP_Enter}, {0x4E, XK_KP_Subtract},
    {0x4F, XK_F18}, {0x50, XK_F19}, {0x51, XK_KP_Equal}, {0x52, XK_KP_0}, {0x53, XK_KP_1},
    {0x54, XK_KP_2}, {0x55, XK_KP_3}, {0x56, XK_KP_4}, {0x57, XK_KP_5}, {0x58, XK_KP_6},
    {0x59, XK_KP_7}, {0x5A, XK_F20}, {0x5B, XK_KP_8}, {0x5C, XK_KP_9}, {0x5D, XK_yen},
    {0x5E, XK_underscore}, {0x5F, XK_KP_Separator}, {0x60, XK_F5}, {0x61, XK_F6}, {0x62, XK_F7},
    {0x63, XK_F3}, {0x64, XK_F8}, {0x65, XK_F9}, {0x66, XK_Eisu_toggle}, {0x67, XK_F11},
    {0x68, XK_Hiragana_Katakana}, {0x69, XK_F13}, {0x6A, XK_F16}, {0x6B, XK_F14}, {0x6D, XK_F10},
    {0x6E, XK_Menu}, {0x6F, XK_F12}, {0x71, XK_F15}, {0x72, XK_Insert}, {0x73, XK_Home},
    {0x74, XK_Prior}, {0x75, XK_Delete}, {0x76, XK_F4}, {0x77, XK_End}, {0x78, XK_F2},
    {0x79, XK_Next}, {0x7A, XK_F1}, {0x7B, XK_Left}, {0x7C, XK_Right}, {0x7D, XK_Down}, {0x7E, XK_Up},
};

// Shifted symbols of a US layout and the unshifted keysym of their key.
constexpr std::pair<uint32_t, uint32_t> kShifted[] = {
    {XK_exclam, XK_1},        {XK_at, XK_2},          {XK_numbersign, XK_3},   {XK_dollar, XK_4},
    {XK_percent, XK_5},       {XK_asciicircum, XK_6}, {XK_ampersand, XK_7},    {XK_asterisk, XK_8},
    {XK_parenleft, XK_9},     {XK_parenright, XK_0},  {XK_underscore, XK_minus}, {XK_plus, XK_equal},
    {XK_braceleft, XK_bracketleft}, {XK_braceright, XK_bracketright}, {XK_bar, XK_backslash},
    {XK_colon, XK_semicolon}, {XK_quotedbl, XK_apostrophe}, {XK_less, XK_comma}, {XK_greater, XK_period},
    {XK_question, XK_slash},  {XK_asciitilde, XK_grave}, {XK_ISO_Left_Tab, XK_Tab}, {XK_Meta_L, XK_Alt_L},
    {XK_Meta_R, XK_Alt_R},
};
}  // namespace

// Codes left out of the table, such as 0x34 or 0x3F, end in nullopt.
std::optional<uint32_t> keysymForMacKeyCode(uint16_t mac) {
  for (const auto& e : kTable)
    if (e.mac == mac) return e.keysym;
  return std::nullopt;
}

std::optional<uint16_t> macKeyCodeForKeysym(uint32_t keysym) {
  // Capitals are folded first because the table holds only lowercase letters: XK_Q (0x51) becomes
  // 0x51 - 0x41 + 0x61 = 0x71, which is XK_q, and gives key 0x0C.
  if (keysym >= XK_A && keysym <= XK_Z) keysym = keysym - XK_A + XK_a;
  for (const auto& e : kTable)
    if (e.keysym == keysym && e.mac != 0x5E) return e.mac;  // '_' is the US minus key, not the JIS key
  // The recursion goes one level deep, since each base keysym here has its own entry in kTable; a
  // new pair must keep to that. For example XK_exclam leads to XK_1 and so to 0x12, and
  // XK_underscore, skipped above, leads to XK_minus and 0x1B.
  for (const auto& [shifted, base] : kShifted)
    if (shifted == keysym) return macKeyCodeForKeysym(base);
  return std::nullopt;
}

// 0x3F is Function here although it has no keysym in the table. Caps Lock (0x39) falls to the
// default and counts as Plain.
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
      return Modifier::Function;
    default:
      return Modifier::Plain;
  }
}

std::optional<uint32_t> keysymForCodePoint(char32_t cp) {
  // These control characters have keys of their own and must be picked out before the range check
  // below, which refuses the rest.
  switch (cp) {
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
  // Surrogates are not scalars and so cannot be typed, nor can values past the end of Unicode.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return std::nullopt;
  // Latin-1 keysyms equal their code points, so U+00E9 stays 0xE9; above that the Unicode flag is
  // added, so U+20AC becomes 0x010020AC.
  if (cp < 0x100) return static_cast<uint32_t>(cp);
  return 0x01000000u | static_cast<uint32_t>(cp);
}

// Not an exact inverse of keysymForCodePoint: a carriage return comes back as a newline, and
// BackSpace and Escape give none because they type no text.
std::optional<char32_t> codePointForKeysym(uint32_t keysym) {
  switch (keysym) {
    case XK_Return:
    case XK_KP_Enter:
      return U'\n';
    case XK_Tab:
      return U'\t';
    default:
      break;
  }
  if ((keysym >= 0x20 && keysym < 0x7F) || (keysym >= 0xA0 && keysym < 0x100)) return static_cast<char32_t>(keysym);
  // The range starts at 0x01000100, as code points below 0x100 use the direct form above. Masking
  // off the top byte restores the scalar: 0x010020AC gives U+20AC.
  if (keysym >= 0x01000100u && keysym <= 0x0110FFFFu) return static_cast<char32_t>(keysym & 0x00FFFFFFu);
  return std::nullopt;
}
}  // namespace KeyCodeTable
