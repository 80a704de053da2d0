// Remote start replies: arbitrary server output, split into chunks on both streams.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh_bootstrap/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ssh_bootstrap::parse_mosh_connect(in);
  (void)ssh_bootstrap::parse_et_idpasskey(in);
  (void)ssh_bootstrap::server_output_snippet(ssh_bootstrap::utf8_lossy(in));
  // The first byte picks chunk sizes; bit 7 of each size byte picks the stream.
  ssh_bootstrap::ReplyCollector mosh(ssh_bootstrap::ReplyCollector::Kind::Mosh);
  ssh_bootstrap::ReplyCollector et(ssh_bootstrap::ReplyCollector::Kind::Et);
  size_t i = 0;
  while (i < in.size()) {
    uint8_t ctl = static_cast<uint8_t>(in[i++]);
    size_t n = std::min<size_t>(ctl & 0x3F, in.size() - i);
    auto chunk = in.substr(i, n);
    i += n;
    if (ctl & 0x80) {
      mosh.append_stderr(chunk);
      et.append_stderr(chunk);
    } else {
      mosh.append_stdout(chunk);
      et.append_stdout(chunk);
    }
    (void)mosh.should_stop();
    (void)et.should_stop();
  }
  (void)mosh.parse_mosh();
  (void)et.parse_et();
  return 0;
}
