/*
 * Sorts a relay ticket reply by its status first, so the body is parsed only for a 2xx; the
 * outcome is a ticket, the no-relay answer or an error text.
 */
#include "relay_ticket.hpp"

#include "brolvane/common/json_text.hpp"
#include "brolvane/common/net.hpp"

namespace vurn_agent_ffi::cloudflare {

std::expected<RelayTicketAnswer, std::string> read_relay_ticket_reply(long status, std::string_view body) {
  if (status == 404 || status == 405 || status == 503) return NoManagedRelay{};
  if (status < 200 || status > 299)
    return std::unexpected("relay-ticket: HTTP " + brolvane::common::status_text(status));
  auto json = brolvane::common::parse_json(body);
  if (!json) return std::unexpected(std::move(json.error()));
  auto base = brolvane::common::string_member(*json, "relay_base");
  // An absent member and an empty one share an error, so a returned ticket has both fields filled.
  if (!base || base->empty()) return std::unexpected(std::string("relay-ticket missing relay_base"));
  auto token = brolvane::common::string_member(*json, "relay_auth_token");
  if (!token || token->empty()) return std::unexpected(std::string("relay-ticket missing token"));
  return ManagedRelayTicket{std::move(*base), std::move(*token)};
}

}  // namespace vurn_agent_ffi::cloudflare
