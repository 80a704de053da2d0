#pragma once
// Text encodings shared by the protocol modules.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brolvane::common {

// URL-safe base64 without "=" padding.
std::string base64url_encode(std::span<const uint8_t> bytes);
// Refuses padding, characters outside the URL-safe alphabet and impossible lengths.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

// Standard base64 alphabet with padding (for peers that speak it).
std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; refuses odd lengths and other characters.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Appends the UTF-8 of one Unicode scalar.
void append_utf8(std::string& out, char32_t c);
// The UTF-8 of Unicode scalars.
std::string encode_utf8(std::u32string_view scalars);
// The Unicode scalars of the text, at most `limit` of them; every byte that starts no
// well-formed sequence reads as U+FFFD (as in to_valid_utf8).
std::u32string decode_utf8(std::string_view s, size_t limit = std::u32string::npos);

}  // namespace brolvane::common
