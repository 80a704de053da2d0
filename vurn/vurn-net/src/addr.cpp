/*
 * Turns IP addresses and address:port pairs into text and back, on top of inet_pton and inet_ntop.
 * Addresses are held as bytes in network order, an IPv4 one in the first four, with a flag telling
 * the families apart. Parsing takes numeric addresses, not host names, and gives nullopt for
 * malformed text.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "vurn_net/error.hpp"

namespace vurn_net {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = false;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

IpAddr IpAddr::v4(uint32_t n) {
  IpAddr a;
  a.bytes[0] = static_cast<uint8_t>(n >> 24);
  a.bytes[1] = static_cast<uint8_t>(n >> 16);
  a.bytes[2] = static_cast<uint8_t>(n >> 8);
  a.bytes[3] = static_cast<uint8_t>(n);
  return a;
}

uint32_t IpAddr::v4_number() const noexcept {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // "[::1]:443" gives host "::1" and port "443"; an empty port gets past this point and is
    // refused below.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  auto ip = IpAddr::parse(host);
  if (!ip) return std::nullopt;
  if (!text.empty() && text.front() == '[' && !ip->v6) return std::nullopt;
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number must use up the whole text, which refuses "80x"; 70000 fits an unsigned but is no
  // port.
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || p > 65535) return std::nullopt;
  return SocketAddr{*ip, static_cast<uint16_t>(p)};
}

std::string SocketAddr::to_string() const {
  if (ip.v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace vurn_net
