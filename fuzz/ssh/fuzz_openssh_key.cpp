// Private-key texts: the openssh-key-v1 container reader and the public-key derivation,
// on raw text and on arbitrary bytes framed as an OpenSSH PEM block.
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_KEY_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_KEY_LSAN 1
#endif
#endif
#ifdef FUZZ_KEY_LSAN
#include <sanitizer/lsan_interface.h>
#endif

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
  // libssh 0.10's decoder keeps the key-type name of a container whose type it does not
  // know (a few bytes per such text); what it allocates here is not counted as a leak.
#ifdef FUZZ_KEY_LSAN
  __lsan_disable();
#endif
  (void)ssh_bootstrap::keygen::public_key_from_private(text, std::nullopt);
#ifdef FUZZ_KEY_LSAN
  __lsan_enable();
#endif
  return 0;
}
