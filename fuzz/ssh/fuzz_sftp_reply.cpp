// SFTP replies as a server may send them: the decoder of one packet body.
#include <cstddef>
#include <cstdint>

#include "ssh_bootstrap/sftp_proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ssh_bootstrap::sftp::proto::decode_reply({data, size});
  if (r) {
    if (const auto* s = std::get_if<ssh_bootstrap::sftp::proto::Status>(&r->body))
      (void)ssh_bootstrap::sftp::proto::status_text(*s);
  }
  return 0;
}
