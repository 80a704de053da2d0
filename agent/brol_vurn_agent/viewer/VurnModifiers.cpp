#include "viewer/VurnModifiers.hpp"

#include "platform/input/KeyCodeTable.hpp"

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

std::optional<uint16_t> evdevKeyPlace(uint32_t nativeScanCode) {
  if (nativeScanCode < 8 || nativeScanCode > 0xFFFF + 8) return std::nullopt;
  return KeyCodeTable::macKeyCodeForEvdev(static_cast<uint16_t>(nativeScanCode - 8));
}

namespace {
constexpr uint32_t kLock = 0x02, kNumLock = 0x10, kLevelFive = 0x20, kLevelThree = 0x80, kGroup = 0x6000;

bool printable(const QString& text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (c.category() == QChar::Other_Control) return false;
  return true;
}
}  // namespace

KeySend keySendFor(const KeyEventFacts& f) {
  if (f.place && (*f.place == KeyCodeTable::kCapsLock ||
                  KeyCodeTable::modifierOfMacKeyCode(*f.place) != KeyCodeTable::Modifier::Plain))
    return {};
  // Shortcuts (Control, Alt or Super held) go by place: the desktop's shortcut of that key.
  const bool shortcut = (f.mask & (2 | 4 | 8)) != 0;
  const bool beyondFlags = (f.nativeModifiers & (kLock | kLevelFive | kLevelThree | kGroup)) != 0 ||
                           (f.keypad && (f.nativeModifiers & kNumLock) != 0);
  if (!shortcut && printable(f.text) && (!f.place || beyondFlags)) return {KeySend::Kind::text, 0, f.text};
  if (f.place) return {KeySend::Kind::key, *f.place, {}};
  return {};
}
