/*
 * Runs the same input through the decoder and frame checks for AgentMsg.
 */
#include "roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_decoder<vurn_proto::AgentMsg>(data, size);
  check_frames<vurn_proto::AgentMsg>(data, size);
  return 0;
}
