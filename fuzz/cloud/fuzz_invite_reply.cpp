// Reads cloud answers to share redemption and link resolution as the viewer library
// does. The first two bytes choose the HTTP status; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vurn_client/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto redeemed = vurn_client::webrtc_session::read_redeem_reply(status, body);
  if (redeemed && (redeemed->room.empty() || redeemed->token.empty())) __builtin_trap();
  auto resolved = vurn_client::webrtc_session::read_link_reply(status, body);
  if (resolved && resolved->room.empty()) __builtin_trap();
  if (redeemed) {
    (void)vurn_client::webrtc_session::relay_for_invite(*redeemed, "https://cloud.example", "tok");
    if (redeemed->relay_base) (void)vurn_client::webrtc_session::same_origin(*redeemed->relay_base, "https://cloud.example");
  }
  return 0;
}
