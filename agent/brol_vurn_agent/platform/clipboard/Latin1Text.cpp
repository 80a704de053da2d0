/*
 * Converts text by hand, one byte or sequence at a time: Latin-1 to UTF-8 loses nothing, while the
 * way back puts '?' for what does not fit.
 */
#include "platform/clipboard/Latin1Text.hpp"

std::string latin1ToUtf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // A Latin-1 byte is its own code point, so two bytes always suffice: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string utf8ToLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of this sequence; a malformed one is skipped byte by byte.
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 1 || i + len > n) {
      out.push_back('?');
      ++i;
      continue;
    }
    bool valid = true;
    for (size_t k = 1; k < len; ++k) valid = valid && (p[i + k] & 0xC0) == 0x80;
    if (!valid) {
      out.push_back('?');
      ++i;
      continue;
    }
    // Only leads 0xC2 and 0xC3 encode U+0080 to U+00FF.
    if (len == 2 && b <= 0xC3 && b >= 0xC2) {
      out.push_back(static_cast<char>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F)));
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}
