/*
 * Extracts the code from a pasted share or link URL. Both public functions call extract with their
 * own prefix and length limits; it trims Unicode white space by decoding UTF-8, cuts off query and
 * fragment, and accepts ASCII letters and digits. Because of that last check, links_cloud.cpp can
 * put the code into a request path without escaping it.
 */
#include "vurn_client/links.hpp"

#include <cstdint>

namespace vurn_client::webrtc_session {

namespace {

// These are the code points with the Unicode White_Space property. A zero-width space (U+200B) is
// not among them, so it is not trimmed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length in bytes; an ill-formed byte counts as
// one byte that is not white space.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Checks the bounds before reading; bits does not, so it may be used only after cont has
  // succeeded for the same k.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  // The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, a no-break space.
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1Fu) << 6) | bits(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) return {((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2), 3};
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  return {0xFFFD, 1};
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decode_at(s, start);
    if (!is_white_space(c)) break;
    start += n;
  }
  // Trailing: walk forward remembering where the last non-space code point ended.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [c, n] = decode_at(s, i);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

std::optional<std::string> extract(std::string_view text, std::string_view prefix, size_t min_len, size_t max_len) {
  auto t = trim(text);
  if (!t.starts_with(prefix)) return std::nullopt;
  auto rest = t.substr(prefix.size());
  // The query has to go before the slashes: in AbC123/?x=1 the slash is at the end only after the
  // cut.
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Both limits are inclusive and count bytes.
  if (rest.size() < min_len || rest.size() > max_len) return std::nullopt;
  for (char c : rest) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  return std::string(rest);
}

}  // namespace

std::optional<std::string> extract_vurn_share_code(std::string_view text) {
  return extract(text, "tessikshare://", 16, 64);
}

std::optional<std::string> extract_vurn_link_code(std::string_view text) {
  return extract(text, "tessiklink://", 6, 32);
}

}  // namespace vurn_client::webrtc_session
