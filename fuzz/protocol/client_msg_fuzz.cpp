/*
 * Puts each input through the decoder check, then the frame check, for ClientMsg.
 */
#include "roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_decoder<vurn_proto::ClientMsg>(data, size);
  check_frames<vurn_proto::ClientMsg>(data, size);
  return 0;
}
