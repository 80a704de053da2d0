#pragma once
// UTF-8 and UTF-32 conversions for terminal text.
#include <string>
#include <string_view>

namespace terminal_text {

// Appends the UTF-8 form of `c`; a value that is no character becomes U+FFFD.
void appendUtf8(std::string& out, char32_t c);
// Decodes UTF-8; malformed bytes become U+FFFD.
std::u32string toUtf32(std::string_view text);
// Lower case for search without regard to case.
char32_t foldCase(char32_t c);

}  // namespace terminal_text
