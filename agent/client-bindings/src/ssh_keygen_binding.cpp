/*
 * Generates SSH key pairs and derives public keys from private ones, away from the calling thread.
 * Both operations build their C arguments inside the closure, call the C function and pass its
 * record through take_key, which owns the release of its strings. off_thread gives the two the
 * same error type and the same handling of a text reported by run_detached.
 */
#include "brolvane_bootstrap/ssh_keygen.hpp"

#include <limits>

#include "binding_util.hpp"
#include "brolvane.h"

namespace brolvane_bootstrap {

namespace {

// One conversion of the record for both calls; every string is released once copied.
std::expected<GeneratedKey, SshKeygenError> take_key(BrolvaneKeyPairResult r) {
  // The three strings are taken before the code is tested, so a failed result gives up its strings
  // as well. A missing key becomes an empty string, and a message that comes with code 0 is
  // dropped.
  GeneratedKey key;
  key.privateOpenSSH = detail::take_optional(r.private_key).value_or(std::string());
  key.publicOpenSSH = detail::take_optional(r.public_key).value_or(std::string());
  std::string message = detail::take_message(r.error_message);
  if (r.error_code == 0) return key;
  if (r.error_code == 1 || r.error_code == 5) return std::unexpected(ssh_keygen_error::failed{std::move(message)});
  return std::unexpected(ssh_keygen_error::unknown{r.error_code, std::move(message)});
}

// The second function turns a bare text from run_detached into unknown with code 8, so the future
// still yields an SshKeygenError.
template <typename T, typename F>
std::future<std::expected<T, SshKeygenError>> off_thread(F work) {
  return detail::run_detached<std::expected<T, SshKeygenError>>(
      std::move(work), [](std::string text) -> std::expected<T, SshKeygenError> {
        return std::unexpected(ssh_keygen_error::unknown{8, std::move(text)});
      });
}

}  // namespace

std::future<std::expected<GeneratedKey, SshKeygenError>> SshKeygen::generate(SshKeyKind kind, std::string comment) {
  return off_thread<GeneratedKey>([kind, comment = std::move(comment)] {
    // Kind 0 stands for whichever alternative is neither RSA nor P-256, and bits stays 0 for
    // everything but RSA. An RSA size of 4096 passes unchanged, while 5000000000 becomes
    // 4294967295 instead of wrapping to a small, plausible size.
    uint32_t k = 0, bits = 0;
    if (const auto* r = std::get_if<ssh_key_kind::rsa>(&kind)) {
      k = 1;
      // Negative sizes ask for the default; sizes beyond 32 bits stay too large.
      bits = r->bits <= 0 ? 0
                          : static_cast<uint32_t>(std::min<int64_t>(r->bits, std::numeric_limits<uint32_t>::max()));
    } else if (std::holds_alternative<ssh_key_kind::ecdsaP256>(kind)) {
      k = 2;
    }
    detail::CStrings c;
    return take_key(brolvane_ssh_generate_key(k, bits, c(comment)));
  });
}

std::future<std::expected<std::string, SshKeygenError>> SshKeygen::publicKey(std::string fromPrivate,
                                                                            std::optional<std::string> passphrase) {
  return off_thread<std::string>(
      [key = std::move(fromPrivate), pass = std::move(passphrase)]() -> std::expected<std::string, SshKeygenError> {
        detail::CStrings c;
        // The record's private half is discarded and the public text alone is returned. An absent
        // passphrase goes through the optional form of c, so it needs no branch here.
        auto r = take_key(brolvane_ssh_public_key_from_private(c(key), c(pass)));
        if (!r) return std::unexpected(r.error());
        return r->publicOpenSSH;
      });
}

}  // namespace brolvane_bootstrap
