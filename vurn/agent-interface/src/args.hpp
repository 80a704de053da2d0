#pragma once
// Reading of the C interface's arguments: texts, addresses, allow-lists, display lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vurn_proto/messages.hpp"

namespace vurn_agent_ffi {

// A borrowed C text as an owned copy; null or non-UTF-8 text is absent.
std::optional<std::string> c_text(const char* p);

// Present and not empty.
inline bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

// "a.b.c.d:port" or "[v6]:port".
struct SocketAddr {
  std::string ip;  // without brackets
  bool v6 = false;
  std::uint16_t port = 0;
};
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// "host:port" of a QUIC relay (split at the last colon; brackets stripped from the host).
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> parse_relay_addr(std::string_view text);

// Lines of an allow-list: split at line feeds, trimmed, empty lines dropped.
std::vector<std::string> allowlist_lines(std::string_view text);

// The display list pushed by the application as JSON; nullopt when the text is not JSON.
struct DisplayList {
  std::vector<vurn_proto::DisplayInfo> displays;
  std::uint32_t active = 0;
  bool operator==(const DisplayList&) const = default;
};
std::optional<DisplayList> parse_display_list(std::string_view json);

}  // namespace vurn_agent_ffi
