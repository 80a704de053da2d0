/*
 * Turns protocol errors into text for logs or messages. The describe overloads map an error kind
 * to a fixed phrase, and ProtoError::to_string visits the stored alternative and joins that
 * phrase, or the rejected frame length, to a prefix.
 */
#include "vurn_proto/error.hpp"

#include <fmt/format.h>

namespace vurn_proto {

const char* describe(DecodeErrorKind kind) noexcept {
  switch (kind) {
    case DecodeErrorKind::UnexpectedEnd: return "unexpected end of input";
    case DecodeErrorKind::MalformedVarint: return "malformed varint";
    case DecodeErrorKind::InvalidBool: return "invalid bool byte";
    case DecodeErrorKind::InvalidUtf8: return "invalid UTF-8 in string";
    case DecodeErrorKind::InvalidValue: return "invalid value";
  }
  // Reached only when kind holds a value outside the listed enumerators, for example after a cast
  // from an integer.
  return "unknown";
}

const char* describe(EncodeErrorKind kind) noexcept {
  switch (kind) {
    case EncodeErrorKind::BufferFull: return "buffer full";
  }
  return "unknown";
}

std::string ProtoError::to_string() const {
  struct V {
    std::string operator()(const FrameTooLarge& e) const { return fmt::format("frame too large: {} bytes", e.len); }
    std::string operator()(const Encode& e) const { return fmt::format("encode: {}", describe(e.kind)); }
    std::string operator()(const Decode& e) const { return fmt::format("decode: {}", describe(e.kind)); }
    std::string operator()(const InvalidPairing&) const { return "invalid pairing string"; }
  };
  return std::visit(V{}, value);
}

}  // namespace vurn_proto
