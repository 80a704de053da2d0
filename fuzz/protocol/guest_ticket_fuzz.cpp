#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brolvane/common/encoding.hpp"
#include "vurn_proto/tickets.hpp"

// The input is tried three ways: as a whole ticket, as the claims JSON on its own, and
// as claims JSON signed with the fuzz secret so that verification reaches the claims.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kSecret = "fuzz-secret";
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)vurn_proto::verify_guest_ticket_at(kSecret, text, "room", 1000);
  (void)vurn_proto::parse_guest_claims(text);

  std::string part = brolvane::common::base64url_encode(brolvane::common::as_bytes(text));
  auto mac = vurn_proto::guest_ticket_mac(kSecret, part);
  if (!mac) std::abort();
  std::string ticket = "gt1." + part + "." + brolvane::common::base64url_encode(*mac);
  auto r = vurn_proto::verify_guest_ticket_at(kSecret, ticket, "room", 1000);
  // A correctly signed ticket is refused as Invalid exactly when its claims do not read.
  bool claims_ok = vurn_proto::parse_guest_claims(text).has_value();
  if (!r && r.error().is<vurn_proto::RelayTicketError::Invalid>() == claims_ok) std::abort();
  return 0;
}
