/*
 * Turns the client's error values into the text shown to users. EtError::display picks a prefix by
 * kind and appends the text of the error it wraps, so the wording of an inner error shows up in
 * the outer one too.
 */
#include "et_client/error.hpp"

#include <cstdio>
#include <cstring>

namespace et_client {

IoError IoError::os(int err) { return {Kind::Os, std::strerror(err), err}; }

std::string EtCryptoError::display() const {
  if (const auto* k = std::get_if<KeyLength>(&kind)) {
    return "key must be exactly 32 bytes, got " + std::to_string(k->length);
  }
  return "secretbox open failed (key/nonce mismatch or corrupt ciphertext)";
}

namespace proto {

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  // Both names are needed for the prefix, as in "ConnectResponse.status: invalid varint";
  // otherwise only the reason follows.
  if (message != nullptr && field != nullptr) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  return out + description;
}

// The names are C string pointers, which a defaulted comparison would compare by address;
// comparing the displayed text compares their contents.
bool DecodeError::operator==(const DecodeError& o) const { return display() == o.display(); }

}  // namespace proto

std::string quoted(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = p[i];
    char buf[16];
    switch (c) {
      // Each continue goes on with the next byte of the loop, past the control character checks
      // below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < text.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      // U+0080 .. U+009F, the second block of control characters.
      std::snprintf(buf, sizeof buf, "\\u{%x}", p[i + 1]);
      out += buf;
      // The second byte is already written, so the loop must not see it again.
      ++i;
    } else {
      // Other bytes pass unchanged, which keeps longer UTF-8 sequences whole.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string EtError::display() const {
  struct V {
    std::string operator()(const Io& e) const { return "io: " + e.error.display(); }
    std::string operator()(const Crypto& e) const { return "crypto: " + e.error.display(); }
    std::string operator()(const ConnectRejected& e) const {
      return "server rejected connect: status=" + std::to_string(e.status) + " error=" + quoted(e.error);
    }
    std::string operator()(const UnexpectedHeader& e) const {
      return "expected INITIAL_RESPONSE (252), got header " + std::to_string(e.header);
    }
    std::string operator()(const InitError& e) const { return "server reported init error: " + e.text; }
    std::string operator()(const Decode& e) const { return "proto decode: " + e.error.display(); }
    std::string operator()(const SessionInvalidated& e) const {
      return "server invalidated the session on reconnect: " + e.text;
    }
    std::string operator()(const RecoverInconsistent& e) const { return "recover exchange inconsistent: " + e.text; }
  };
  // The visitor needs an overload for every alternative, so a new kind without a text does not
  // compile.
  return std::visit(V{}, kind);
}

}  // namespace et_client
