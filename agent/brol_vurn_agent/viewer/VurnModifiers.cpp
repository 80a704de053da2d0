#include "viewer/VurnModifiers.hpp"

#include "platform/KeyCodeTable.hpp"

namespace VurnModifiers {
uint8_t from(Qt::KeyboardModifiers m) {
  uint8_t mask = 0;
  if (m & Qt::ShiftModifier) mask |= 1;
  if (m & Qt::ControlModifier) mask |= 2;
  if (m & Qt::AltModifier) mask |= 4;
  if (m & Qt::MetaModifier) mask |= 8;
  return mask;
}

bool isCaptureShortcut(int qtKey, Qt::KeyboardModifiers m) { return qtKey == Qt::Key_Escape && from(m) == (2 | 8); }
}  // namespace VurnModifiers

std::optional<uint16_t> viewerKeyCode(uint32_t xKeycode, const KeysymLookup& lookup) {
  if (!lookup) return std::nullopt;
  const auto keysym = lookup(xKeycode);
  if (!keysym) return std::nullopt;
  const auto code = KeyCodeTable::macKeyCodeForKeysym(*keysym);
  if (!code) return std::nullopt;
  constexpr uint16_t kCapsLock = 0x39;
  if (*code == kCapsLock || KeyCodeTable::modifierOfMacKeyCode(*code) != KeyCodeTable::Modifier::Plain)
    return std::nullopt;
  return code;
}
