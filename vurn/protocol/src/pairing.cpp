/*
 * Reads and prints pairing strings. A prefix with the version is followed by one of three layouts:
 * a letter "c", "u" or "w" with room and token; "r" with host, port, fingerprint, room and token;
 * or, without a letter, host, port, fingerprint and token. parse splits from the right so that a
 * host may contain colons, and to_string puts brackets around hosts that could be misread.
 */
#include "vurn_proto/pairing.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace vurn_proto {
namespace {

std::unexpected<ProtoError> invalid() { return std::unexpected(ProtoError(ProtoError::InvalidPairing{})); }

// UTF-8 encodings of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
};
constexpr std::string_view kIdeographicSpace = "\u3000";

// The range from tab to carriage return covers codes 9 to 13. Spelling it out keeps the result
// independent of the locale, unlike isspace.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the start (front) or end (!front) of s, or 0.
size_t space_len(std::string_view s, bool front) {
  if (s.empty()) return 0;
  if (ascii_space(front ? s.front() : s.back())) return 1;
  // The other spaces are compared as whole UTF-8 sequences of two or three bytes, so trim removes
  // complete characters.
  auto matches = [&](std::string_view w) { return front ? s.starts_with(w) : s.ends_with(w); };
  for (auto w : kWideSpaces)
    if (matches(w)) return w.size();
  if (matches(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

// Both loops end because space_len gives 0 for other text and for an empty view. The result still
// points into the caller's text.
std::string_view trim(std::string_view s) {
  while (size_t n = space_len(s, true)) s.remove_prefix(n);
  while (size_t n = space_len(s, false)) s.remove_suffix(n);
  return s;
}

// Splits from the right at ':' into at most `max` pieces, last piece first; the final
// piece is whatever remains on the left.
std::vector<std::string_view> rsplitn(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  // One place is kept for the remainder. With max 4, "fe80::1:7000:fp:tok" gives "tok", "fp",
  // "7000" and then "fe80::1" whole. Too few colons give fewer pieces, which callers detect by the
  // size.
  while (out.size() + 1 < max) {
    size_t pos = s.rfind(':');
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(pos + 1));
    s = s.substr(0, pos);
  }
  out.push_back(s);
  return out;
}

std::string host_text(const std::string& host) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
  // A bare host "c", "u", "w" or "r" would read back as the kind letter of another kind.
  if (host == "c" || host == "u" || host == "w" || host == "r") return "[" + host + "]";
  return host;
}

}  // namespace

std::expected<uint16_t, ProtoError> Pairing::parse_port(std::string_view text) {
  // One leading plus sign is accepted; a plus sign alone leaves nothing and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid();
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    v = v * 10 + uint32_t(c - '0');
    // Checking after each digit keeps v at 65535 or less between rounds, so the multiplication
    // cannot overflow however long the text is. "65536" fails on its last digit.
    if (v > 65535) return invalid();
  }
  return static_cast<uint16_t>(v);
}

std::expected<std::string, ProtoError> Pairing::unwrap_host(std::string_view text) {
  if (text.empty()) return invalid();
  // Undoes the brackets that host_text adds: "[::1]" becomes "::1". Other text is kept as it is.
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

std::expected<Pairing, ProtoError> Pairing::parse(std::string_view text) {
  text = trim(text);
  const std::string prefix = fmt::format("vurnpair:{}:", kPairingVersion);
  if (!text.starts_with(prefix)) return invalid();
  std::string_view rest = text.substr(prefix.size());

  Pairing p;
  // These letters win over the plain layout: "c:443:fp:tok" is read as room "443:fp" with token
  // "tok", not as a host named "c".
  if (rest.size() >= 2 && (rest.starts_with("c:") || rest.starts_with("u:") || rest.starts_with("w:"))) {
    const char kind = rest[0];
    std::string_view body = rest.substr(2);
    // Splitting at the last colon lets the room contain colons but not the token. An empty token
    // is accepted, an empty room is not.
    size_t pos = body.rfind(':');
    if (pos == std::string_view::npos) return invalid();
    std::string_view room = body.substr(0, pos);
    if (room.empty()) return invalid();
    p.room = std::string(room);
    p.token = std::string(body.substr(pos + 1));
    p.cloudflare = kind == 'c';
    p.websocket = kind == 'w';
    p.unified = kind == 'u';
    return p;
  }
  if (rest.starts_with("r:")) {
    auto pieces = rsplitn(rest.substr(2), 5);  // token, room, fingerprint, port, host
    if (pieces.size() < 5) return invalid();
    auto port = parse_port(pieces[3]);
    if (!port) return invalid();
    auto host = unwrap_host(pieces[4]);
    if (!host) return invalid();
    if (pieces[1].empty() || pieces[2].empty()) return invalid();
    p.host = std::move(*host);
    p.port = *port;
    p.fingerprint = std::string(pieces[2]);
    p.room = std::string(pieces[1]);
    p.token = std::string(pieces[0]);
    return p;
  }
  auto pieces = rsplitn(rest, 4);  // token, fingerprint, port, host
  if (pieces.size() < 4) return invalid();
  auto port = parse_port(pieces[2]);
  if (!port) return invalid();
  auto host = unwrap_host(pieces[3]);
  if (!host) return invalid();
  if (pieces[1].empty()) return invalid();
  p.host = std::move(*host);
  p.port = *port;
  p.fingerprint = std::string(pieces[1]);
  p.token = std::string(pieces[0]);
  return p;
}

std::string Pairing::to_string() const {
  const auto v = kPairingVersion;
  // The flags count only when a room is set. If several are set, the first one tested wins; if
  // none is, the "r" layout is printed.
  if (room) {
    if (cloudflare) return fmt::format("vurnpair:{}:c:{}:{}", v, *room, token);
    if (websocket) return fmt::format("vurnpair:{}:w:{}:{}", v, *room, token);
    if (unified) return fmt::format("vurnpair:{}:u:{}:{}", v, *room, token);
    return fmt::format("vurnpair:{}:r:{}:{}:{}:{}:{}", v, host_text(host), port, fingerprint, *room, token);
  }
  return fmt::format("vurnpair:{}:{}:{}:{}:{}", v, host_text(host), port, fingerprint, token);
}

}  // namespace vurn_proto
