// Decodes stream-relay messages as both ends do: the plain decoder with and without a
// key, and a receiver that keeps the sealing rules across the messages of one input.
#include <cstddef>
#include <cstdint>

#include "vurn_webrtc/ws_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = vurn_webrtc::WsFrameCrypto::make("room", "secret", false);
  std::span<const uint8_t> all(data, size);
  (void)vurn_webrtc::decode_ws_relay_frame_with_mode(all, nullptr);
  (void)vurn_webrtc::decode_ws_relay_frame_with_mode(all, &*key);
  vurn_webrtc::WsFrameReceiver rx(key);
  size_t pos = 0;
  while (pos < size) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    (void)rx.accept(all.subspan(pos, len));
    pos += len;
  }
  return 0;
}
