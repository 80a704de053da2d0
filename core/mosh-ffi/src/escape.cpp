/*
 * Splits keystrokes into bytes to send and requests; the flag outlives a call, so an escape ending
 * one block applies to the next block's first byte.
 */
#include "brolvane_ffi/escape.hpp"

namespace brolvane_ffi::escape {

void EscapeFilter::process_byte(uint8_t b, Output& out) {
  if (!after_escape_) {
    if (b == kEscapeByte) after_escape_ = true;
    else out.bytes.push_back(b);
    return;
  }
  after_escape_ = false;
  if (b == '.') {
    out.requests.push_back(Request::Close);
  } else if (b == 0x1A) {
    out.requests.push_back(Request::Suspend);
  } else if (b == kLiteralKey) {
    out.bytes.push_back(kEscapeByte);
  } else {
    out.bytes.push_back(kEscapeByte);
    out.bytes.push_back(b);
  }
}

EscapeFilter::Output EscapeFilter::process_bytes(std::span<const uint8_t> bytes) {
  Output out;
  // One extra slot for an escape held over: "a" then yields 0x1E and 'a'.
  out.bytes.reserve(bytes.size() + 1);
  for (uint8_t b : bytes) process_byte(b, out);
  return out;
}

}  // namespace brolvane_ffi::escape
