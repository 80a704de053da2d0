#pragma once
// SSH key pairs as OpenSSH writes them: the private key in the "openssh-key-v1"
// container (unencrypted, PEM armour with 70-character lines) and the public key as one
// authorized_keys line. Key material comes from OpenSSL; decoding of existing private
// keys is libssh's.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ssh_bootstrap::keygen {

struct Ed25519 {};
struct EcdsaP256 {};
struct Rsa {
  size_t bits = 4096;
};
using KeyKind = std::variant<Ed25519, EcdsaP256, Rsa>;

// RSA sizes outside [kMinRsaBits, kMaxRsaBits] fail with "cryptographic error": smaller
// keys are weak, larger ones take hours to make and OpenSSH refuses them.
inline constexpr size_t kMinRsaBits = 2048;
inline constexpr size_t kMaxRsaBits = 16384;

struct KeyError {
  enum class Kind { Generate, Parse, Derive };
  Kind kind;
  std::string message;
  // "key generation failed: {}", "could not parse private key: {}",
  // "could not derive public key: {}".
  std::string display() const;
  bool operator==(const KeyError&) const = default;
};

struct KeyPair {
  std::string private_openssh;
  std::string public_openssh;
};

std::expected<KeyPair, KeyError> generate(const KeyKind& kind, const std::string& comment);
std::expected<std::string, KeyError> public_key_from_private(const std::string& private_text,
                                                             const std::optional<std::string>& passphrase);

// The parts of an "openssh-key-v1" text that can be read without decrypting it.
struct OpensshContainer {
  std::string cipher;
  std::string kdf;
  std::vector<uint8_t> public_blob;
  // Present only for an unencrypted container whose private section is well formed.
  std::optional<std::string> comment;
};
// Nothing when the text is not an "openssh-key-v1" PEM block or its framing is broken.
std::optional<OpensshContainer> read_openssh_container(std::string_view text);

}  // namespace ssh_bootstrap::keygen
