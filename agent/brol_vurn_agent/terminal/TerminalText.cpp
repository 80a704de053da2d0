/*
 * Converts terminal text between UTF-8 bytes and UTF-32 code points, and lowers the case of single
 * characters for search; bad input becomes U+FFFD, so neither conversion fails.
 */
#include "TerminalText.hpp"

#include <cwctype>

namespace terminal_text {

void appendUtf8(std::string& out, char32_t c) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form; replacing them first leaves the
  // branches below at most four bytes to write.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string toUtf32(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so this reservation is enough.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra;
    char32_t c;
    char32_t min;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      c = b & 0x1F;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      c = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      c = b & 0x07;
      min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800, and gives one U+FFFD.
    if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i = j;  // resume at the byte that broke the sequence
      continue;
    }
    out.push_back(c);
    i = j;
  }
  return out;
}

char32_t foldCase(char32_t c) {
  // ASCII folds the same in every locale; the rest follows the C locale through towlower.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
}

}  // namespace terminal_text
