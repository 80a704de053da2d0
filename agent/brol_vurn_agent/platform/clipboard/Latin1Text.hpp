#pragma once
// Text between UTF-8 and ISO-8859-1 (Latin-1), the encoding of the clipboard's STRING
// type on X11 and of what X clients ask for as STRING through a Wayland compositor.
#include <cstdint>
#include <span>
#include <string>

// Latin-1 bytes to UTF-8.
std::string latin1ToUtf8(std::span<const uint8_t> bytes);
// UTF-8 to Latin-1; characters outside Latin-1 (and invalid sequences) become '?'.
std::string utf8ToLatin1(const std::string& text);
