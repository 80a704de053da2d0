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

// dead_grave .. dead_longsolidusoverlay
bool isDeadKeysym(uint32_t keysym) { return keysym >= 0xFE50 && keysym <= 0xFE93; }

QString keysymText(uint32_t keysym) {
  const auto cp = KeyCodeTable::codePointForKeysym(keysym);
  return cp ? QString::fromUcs4(&*cp, 1) : QString(QLatin1String(""));
}

namespace {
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
  // The desktop types at a place what the first group types there (both sides have the
  // same layout); a key that typed anything else sends that.
  if (!shortcut && printable(f.text) && (!f.place || f.firstGroupText != f.text))
    return {KeySend::Kind::text, 0, f.text};
  if (f.place) return {KeySend::Kind::key, *f.place, {}};
  return {};
}
