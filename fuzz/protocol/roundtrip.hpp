#pragma once
// Shared check of the body decoders: whatever decodes must encode, and that encoding
// must decode and encode to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vurn_proto/frame.hpp"
#include "vurn_proto/messages.hpp"

template <class T>
void check_decoder(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto v = vurn_proto::decode_body<T>(in);
  if (!v) {
    if (!v.error().template is<vurn_proto::ProtoError::Decode>()) std::abort();
    return;
  }
  auto bytes = vurn_proto::encode(*v);
  if (bytes.size() != vurn_proto::encoded_size(*v)) std::abort();
  if (bytes.size() > size) std::abort();  // shortest form never exceeds what was read
  auto again = vurn_proto::decode_body<T>(bytes);
  if (!again) std::abort();
  if (vurn_proto::encode(*again) != bytes) std::abort();
}

// The same input read as a stream of frames.
template <class T>
void check_frames(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (true) {
    auto f = vurn_proto::split_frame(in);
    if (!f || !*f) return;
    (void)vurn_proto::decode_body<T>((*f)->body);
    in = in.subspan((*f)->consumed);
  }
}
