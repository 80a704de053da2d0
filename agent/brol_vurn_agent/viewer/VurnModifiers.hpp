#pragma once
// Keyboard translation of the viewer window: Qt's modifier state to the wire's mask
// (Shift 1, Control 2, Alt 4, Super 8), the capture shortcut (Escape with exactly
// Control and Super), and an X key code to the macOS virtual key code the host expects
// (through the key's level-0 keysym in the current keyboard group and the shared
// table of platform/).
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

// The level-0 keysym of an X key code in the current keyboard group; none when unknown.
using KeysymLookup = std::function<std::optional<uint32_t>(uint32_t xKeycode)>;
// The lookup on the X display Qt runs on; it answers none on any other platform.
KeysymLookup x11KeysymLookup();

// The virtual key code to send for an X key code; none for keys without one and for
// modifier keys alone (Shift, Control, Alt, Super, Caps Lock), which only change the mask.
std::optional<uint16_t> viewerKeyCode(uint32_t xKeycode, const KeysymLookup& lookup);
