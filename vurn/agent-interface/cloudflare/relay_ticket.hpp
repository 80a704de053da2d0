#pragma once
// The cloud API's answer to a managed relay ticket request (POST /v1/vurn/relay-ticket),
// read without any network: outside input, fuzzed on its own.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace vurn_agent_ffi::cloudflare {

// A stream relay run for the cloud, and the bearer value it admits the host with.
struct ManagedRelayTicket {
  std::string relay_base;
  std::string relay_auth_token;
  bool operator==(const ManagedRelayTicket&) const = default;
};
// The cloud runs no managed relay (404, 405 or 503).
struct NoManagedRelay {
  bool operator==(const NoManagedRelay&) const = default;
};
using RelayTicketAnswer = std::variant<ManagedRelayTicket, NoManagedRelay>;

// 2xx: a JSON object whose "relay_base" and "relay_auth_token" are non-empty strings;
// else "relay-ticket missing relay_base" or "relay-ticket missing token", or the JSON
// reader's text. 404, 405, 503: no managed relay. Any other status:
// "relay-ticket: HTTP <status> <reason>".
std::expected<RelayTicketAnswer, std::string> read_relay_ticket_reply(long status, std::string_view body);

}  // namespace vurn_agent_ffi::cloudflare
