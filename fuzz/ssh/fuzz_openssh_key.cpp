// Private-key texts: the openssh-key-v1 container reader and the public-key derivation,
// on raw text and on arbitrary bytes framed as an OpenSSH PEM block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brolvane/common/encoding.hpp"
#include "ssh_bootstrap/keygen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text;
  if (data[0] & 1) {
    // The bytes after the first are the container itself.
    text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + brolvane::common::base64_encode({data + 1, size - 1}) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
  } else {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  auto c = ssh_bootstrap::keygen::read_openssh_container(text);
  if (c && c->comment) (void)c->comment->size();
  (void)ssh_bootstrap::keygen::public_key_from_private(text, std::nullopt);
  return 0;
}
