/*
 * Converts between bytes and base64, base64url or hex text, and between UTF-8 and Unicode scalars.
 * Both base64 variants share encode() and decode(), which differ only by alphabet and padding;
 * base64_decode() strips the padding first, so decode() deals with unpadded text. The UTF-8
 * readers walk their input through utf8_sequence_length(), so they agree on what is well formed.
 * Decoders of base64 and hex answer bad input with nullopt, while empty input gives an empty
 * result.
 */
#include "brolvane/common/encoding.hpp"

#include <array>

namespace brolvane::common {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E, indexes
// 19, 22, 5, 46, giving "TWFu". The reserve rounds up to whole groups, so 4 bytes reserve 8
// characters.
std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One byte left gives two characters and two bytes give three, the missing low bits being zero:
  // "M" becomes "TQ" and "Ma" becomes "TWE", before any padding.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Inverts an alphabet: character code to 6-bit value, with -1 marking characters outside it. The
// cast to uint8_t keeps codes above 127 from becoming negative indexes.
std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// Decodes unpadded text; trailing bits that do not fit a whole byte must be zero.
std::optional<std::vector<uint8_t>> decode(std::string_view in, const std::array<int8_t, 256>& t) {
  // A single character beyond the groups of four carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = t[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // At most 6 bits wait before a character is added, so one byte at most comes out per step.
    // Older bits shifted off the top of acc have already been written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Keeps one spelling per byte string: "TWE" decodes to "Ma", but "TWF" leaves the low bits 01
  // and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  static const auto t = table(kUrlAlphabet);
  return decode(text, t);
}

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStdAlphabet, true); }

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  static const auto t = table(kStdAlphabet);
  // The padded form has to be whole groups of four, so "TQ==" passes here and "TQ" does not. At
  // most two "=" are removed; a third stays in the text and decode() refuses it.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), t);
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Returns -1 for a character that is no hex digit, which the loop checks before combining the
  // halves: "2f" gives 2 and 15, so 0x2f.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at p[i] (no overlongs, no surrogates, at
// most U+10FFFF), or 0 when there is none; its scalar in `scalar` when given.
size_t utf8_sequence_length(const uint8_t* p, size_t n, size_t i, char32_t* scalar = nullptr) {
  // The caller must pass i < n, as this byte is read unchecked. `scalar` is written only on
  // success.
  uint8_t c = p[i];
  if (c < 0x80) {
    if (scalar) *scalar = c;
    return 1;
  }
  // The lead byte's high bits give the length and its low bits start the scalar. Continuation
  // bytes (0x80 to 0xBF) and 0xF8 upwards cannot lead.
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  // Each continuation byte adds 6 bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Overlongs show only in the finished value: C0 80 yields 0, which needs one byte and not two.
  // Likewise ED A0 80 yields the surrogate 0xD800 and is refused.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (scalar) *scalar = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(p, s.size(), i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(p, s.size(), i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no sequence
      // Moving on by one byte lets a valid sequence right after a broken one survive: 41 E2 82 42
      // becomes "A", two U+FFFD and "B".
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Expects a Unicode scalar and does not check for it. The ranges pick the shortest form, with the
// top bits in the lead byte: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

std::u32string decode_utf8(std::string_view s, size_t limit) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::u32string out;
  // The limit counts scalars, not bytes, and ends the walk early, so text beyond it is not
  // examined.
  for (size_t i = 0; i < s.size() && out.size() < limit;) {
    char32_t c = 0;
    size_t len = utf8_sequence_length(p, s.size(), i, &c);
    if (len == 0) {
      out.push_back(U'\uFFFD');  // for each byte that starts no sequence
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace brolvane::common
