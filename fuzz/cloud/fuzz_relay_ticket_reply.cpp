// Reads cloud answers to a managed relay ticket request as the host does. The first two
// bytes choose the HTTP status; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay_ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto answer = vurn_agent_ffi::cloudflare::read_relay_ticket_reply(status, body);
  if (answer)
    if (auto* t = std::get_if<vurn_agent_ffi::cloudflare::ManagedRelayTicket>(&*answer))
      if (t->relay_base.empty() || t->relay_auth_token.empty()) __builtin_trap();
  return 0;
}
