#pragma once
// Errors of the protocol module: encoding, decoding, framing and pairing strings.
#include <cstdint>
#include <string>
#include <variant>

namespace vurn_proto {

// Why a body did not decode.
enum class DecodeErrorKind : uint8_t {
  UnexpectedEnd,    // a read went past the end of the input
  MalformedVarint,  // a varint longer than its type allows or with too many bits
  InvalidBool,      // a bool byte other than 0x00 or 0x01
  InvalidUtf8,      // a string whose bytes are not UTF-8
  InvalidValue,     // a variant index or enumeration value out of range
};

// Why a value did not encode. Encoding into a growable buffer does not fail; the
// kind exists so that a writer with a fixed capacity can report running out of it.
enum class EncodeErrorKind : uint8_t {
  BufferFull,
};

// Short description of a kind, as embedded in "decode: {}" / "encode: {}".
const char* describe(DecodeErrorKind kind) noexcept;
const char* describe(EncodeErrorKind kind) noexcept;

struct ProtoError {
  struct FrameTooLarge {
    uint32_t len;  // announced or computed body length (4294967295 when it does not fit 32 bits)
    bool operator==(const FrameTooLarge&) const = default;
  };
  struct Encode {
    EncodeErrorKind kind;
    bool operator==(const Encode&) const = default;
  };
  struct Decode {
    DecodeErrorKind kind;
    bool operator==(const Decode&) const = default;
  };
  struct InvalidPairing {
    bool operator==(const InvalidPairing&) const = default;
  };
  using Variant = std::variant<FrameTooLarge, Encode, Decode, InvalidPairing>;

  Variant value;

  ProtoError(FrameTooLarge v) : value(v) {}
  ProtoError(Encode v) : value(v) {}
  ProtoError(Decode v) : value(v) {}
  ProtoError(InvalidPairing v) : value(v) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // "frame too large: {} bytes", "encode: {}", "decode: {}", "invalid pairing string".
  std::string to_string() const;

  bool operator==(const ProtoError&) const = default;
};

}  // namespace vurn_proto
