#pragma once
// The keymap of the seat's keyboard, as the Wayland compositor the application runs on
// hands it to its clients, for what a key has in its first layout group.
#include "viewer/VurnModifiers.hpp"

// The keysym of an XKB key code in the first layout group with Shift or without; none
// when the application is on no Wayland compositor. Reads the keymap at its first use (on the
// GUI thread) and follows its changes there, through a keyboard of its own on Qt's seat.
std::optional<uint32_t> waylandSeatFirstGroupKeysym(uint32_t keycode, bool shift);
