#include "roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_decoder<vurn_proto::WsRelayFrame>(data, size);
  check_frames<vurn_proto::WsRelayFrame>(data, size);
  return 0;
}
