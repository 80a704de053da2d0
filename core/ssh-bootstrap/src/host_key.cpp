#include "ssh_bootstrap/host_key.hpp"

#include <libssh/libssh.h>
#include <openssl/sha.h>

#include "brolvane/common/encoding.hpp"

namespace ssh_bootstrap {

namespace {
std::string fingerprint_of_digest(std::span<const uint8_t> digest) {
  std::string b64 = brolvane::common::base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}
}  // namespace

std::string fingerprint_of_blob(std::span<const uint8_t> blob) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  return fingerprint_of_digest(digest);
}

// libssh hashes the key's public-key blob in its wire encoding.
std::string host_key_fingerprint(ssh_key_struct* key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (key == nullptr || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return {};
  std::string fp = fingerprint_of_digest({hash, len});
  ssh_clean_pubkey_hash(&hash);
  return fp;
}

std::optional<SshError> host_key_mismatch(const std::optional<std::string>& expected, const ObservedHostKey& cell) {
  if (!expected) return std::nullopt;
  auto observed = cell.get();
  if (!observed) return std::nullopt;
  if (fingerprints_match(*expected, *observed)) return std::nullopt;
  return SshError{SshError::HostKeyMismatch{*expected, *observed}};
}

bool ClientHandler::check_server_key(ssh_key_struct* key) const {
  std::string fp = host_key_fingerprint(key);
  if (observed) observed->record(fp);
  return !expected || fingerprints_match(*expected, fp);
}

}  // namespace ssh_bootstrap
