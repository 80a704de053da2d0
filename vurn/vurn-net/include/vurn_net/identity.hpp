#pragma once
// The host's persistent identity: a self-signed certificate, its private key and the
// connection token, kept in "agent-cert.der", "agent-key.der" and "pairing-token".
#include <array>
#include <cstdint>
#include <span>
#include <filesystem>
#include <string>
#include <vector>

#include "vurn_net/error.hpp"

namespace vurn_net {

struct AgentIdentity {
  std::vector<uint8_t> cert_der;  // X.509 v3, ECDSA P-256, SAN DNS "brol-vurn"
  std::vector<uint8_t> key_der;   // PKCS#8
  std::string token;              // 32 lower-case hex digits when generated here
  std::string fingerprint;        // base64url of SHA-256(cert_der), 43 characters

  // Loads the three files from `data_dir`, creating what is missing. The folder is
  // created with mode 0700 and the files are written with mode 0600. A token file
  // that is empty (after trimming white space) or unreadable counts as missing and
  // is replaced by a new token. Errors: Io (folder or files), Tls (generation).
  static Result<AgentIdentity> load_or_create(const std::filesystem::path& data_dir);
};

// Removes the certificate, key and token files (in that order), ignoring every error.
void wipe_identity(const std::filesystem::path& data_dir);

// SHA-256 of the bytes.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

}  // namespace vurn_net
