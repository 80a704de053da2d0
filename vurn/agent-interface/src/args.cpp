/*
 * Turns borrowed C texts into checked C++ values, keeping no state between calls. Both address
 * parsers cut the port off and pass it through the same digit check, but differ over the host: one
 * demands a numeric IP literal, the other takes any text that is not empty. A malformed address
 * gives nullopt, whereas a display list that is valid JSON is read leniently, with zeros and empty
 * names where a member is absent or of the wrong kind.
 */
#include "args.hpp"

#include <arpa/inet.h>

#include <brolvane/common/encoding.hpp>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vurn_agent_ffi {

std::optional<std::string> c_text(const char* p) {
  if (p == nullptr) return std::nullopt;
  std::string_view s(p, std::strlen(p));
  if (!brolvane::common::is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

namespace {

// The range check runs after each digit, so v stays far below overflow however long the text is:
// "65536" is refused at its last digit. Leading zeros pass, so "0080" gives 80.
std::optional<std::uint16_t> parse_port_digits(std::string_view t, bool allow_plus) {
  if (allow_plus && !t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr out;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test must come before the index: "[::1]" has nothing after its bracket. In
    // "[::1]:443" the bracket is at 4, giving host "::1" and a port starting at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // An IPv6 address without brackets ends up here too and fails below, since it is tried as
    // IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // inet_pton needs a terminated string, which a view does not promise.
  std::string h(host);
  unsigned char buf[16];
  // Scope ids ("fe80::1%eth0") are not taken: the address must be a plain literal.
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return std::nullopt;
  auto p = parse_port_digits(port, false);
  if (!p) return std::nullopt;
  out.ip = std::move(h);
  out.port = *p;
  return out;
}

std::optional<HostPort> parse_relay_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port_digits(text.substr(colon + 1), true);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), *port};
}

std::vector<std::string> allowlist_lines(std::string_view text) {
  std::vector<std::string> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t start = 0;
  // A text ending in a line feed leaves start equal to the size; that last, empty piece is dropped
  // and ends the loop.
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

namespace {

std::uint32_t u32_field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // Unsigned values were taken above, so this branch is for signed ones; negatives become 0.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return 0;  // fractional, text, bool, null, ...
}

}  // namespace

std::optional<DisplayList> parse_display_list(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  DisplayList out;
  if (!doc.is_object()) return out;
  out.active = u32_field(doc, "active");
  auto it = doc.find("displays");
  if (it == doc.end() || !it->is_array()) return out;
  // An element that is not an object still adds an entry, all zeros, so positions match the array.
  for (const auto& el : *it) {
    vurn_proto::DisplayInfo d;
    d.id = u32_field(el, "id");
    d.width = u32_field(el, "width");
    d.height = u32_field(el, "height");
    if (el.is_object()) {
      auto n = el.find("name");
      if (n != el.end() && n->is_string()) d.name = n->get<std::string>();
    }
    out.displays.push_back(std::move(d));
  }
  return out;
}

}  // namespace vurn_agent_ffi
