#pragma once
// Errors of the Eternal Terminal client. Every failure is a value with a display text
// that callers show as it stands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace et_client {

// A failure of the byte stream: socket errors, framing errors and timeouts.
struct IoError {
  enum class Kind { Os, InvalidData, TimedOut, UnexpectedEof };
  Kind kind = Kind::Os;
  std::string message;
  int os_errno = 0;

  // The operating system's text for `err`.
  static IoError os(int err);
  static IoError invalid_data(std::string message) { return {Kind::InvalidData, std::move(message), 0}; }
  static IoError timed_out(std::string message) { return {Kind::TimedOut, std::move(message), 0}; }
  static IoError unexpected_eof(std::string message) { return {Kind::UnexpectedEof, std::move(message), 0}; }

  const std::string& display() const { return message; }
  bool operator==(const IoError&) const = default;
};

// A packet key of the wrong length, or a sealed packet that does not open.
struct EtCryptoError {
  struct KeyLength {
    size_t length = 0;
    bool operator==(const KeyLength&) const = default;
  };
  struct OpenFailed {
    bool operator==(const OpenFailed&) const = default;
  };
  std::variant<KeyLength, OpenFailed> kind;

  std::string display() const;
  bool operator==(const EtCryptoError&) const = default;
};

namespace proto {
// A protocol-buffers decoding failure: the reason and, when a known field was being
// read, the message and field names.
struct DecodeError {
  std::string description;
  const char* message = nullptr;
  const char* field = nullptr;

  // "failed to decode Protobuf message: [Message.field: ]reason"
  std::string display() const;
  bool operator==(const DecodeError& o) const;
};
}  // namespace proto

struct EtError {
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct Crypto {
    EtCryptoError error;
    bool operator==(const Crypto&) const = default;
  };
  struct ConnectRejected {
    int32_t status = -1;
    std::string error;
    bool operator==(const ConnectRejected&) const = default;
  };
  struct UnexpectedHeader {
    uint8_t header = 0;
    bool operator==(const UnexpectedHeader&) const = default;
  };
  struct InitError {
    std::string text;
    bool operator==(const InitError&) const = default;
  };
  struct Decode {
    proto::DecodeError error;
    bool operator==(const Decode&) const = default;
  };
  struct SessionInvalidated {
    std::string text;
    bool operator==(const SessionInvalidated&) const = default;
  };
  struct RecoverInconsistent {
    std::string text;
    bool operator==(const RecoverInconsistent&) const = default;
  };
  using Kind = std::variant<Io, Crypto, ConnectRejected, UnexpectedHeader, InitError, Decode, SessionInvalidated,
                            RecoverInconsistent>;

  Kind kind;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  EtError(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT: implicit on purpose
  EtError(IoError e) : kind(Io{std::move(e)}) {}  // NOLINT
  EtError(EtCryptoError e) : kind(Crypto{std::move(e)}) {}  // NOLINT

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }

  // "io: ...", "crypto: ...", "server rejected connect: status=0 error=\"\"", ...
  std::string display() const;
  bool operator==(const EtError&) const = default;
};

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace et_client
