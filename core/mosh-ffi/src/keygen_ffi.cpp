// brolvane_ssh_generate_key and brolvane_ssh_public_key_from_private.
#include <exception>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "ssh_bootstrap/keygen.hpp"
#include "ssh_ffi_args.hpp"

namespace {

namespace ffi = brolvane_ffi::ssh;
namespace keygen = ssh_bootstrap::keygen;


}  // namespace

extern "C" {

// The key kind is chosen first, then generate makes both halves, which are copied into strings the
// caller must release. Failures come back as a record with code 5 and a message, exceptions
// included, because nothing may be thrown across the C boundary.
BrolvaneKeyPairResult brolvane_ssh_generate_key(uint32_t kind, uint32_t bits, const char* comment) noexcept {
  try {
    keygen::KeyKind k;
    switch (kind) {
      case 0:
        k = keygen::Ed25519{};
        break;
      case 1:
        // Zero selects 4096 bits; another value, such as 3072, goes to generate unchanged. The
        // other kinds ignore bits.
        k = keygen::Rsa{bits == 0 ? 4096u : bits};
        break;
      case 2:
        k = keygen::EcdsaP256{};
        break;
      default:
        return ffi::failure_record<BrolvaneKeyPairResult>(5, "unknown key kind");
    }
    auto r = keygen::generate(k, ffi::read_string(comment).value_or(std::string()));
    if (!r) return ffi::failure_record<BrolvaneKeyPairResult>(5, r.error().display());
    BrolvaneKeyPairResult out{};
    out.private_key = brolvane_ffi::dup_c_string(r->private_openssh);
    out.public_key = brolvane_ffi::dup_c_string(r->public_openssh);
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneKeyPairResult>(5, std::string("key generation failed: ") + e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneKeyPairResult>(5, "key generation failed: internal error");
  }
}

// Fills only public_key on success; private_key stays null from the value initialization. Code 1
// marks missing key text, and code 5 marks a key that could not be read.
BrolvaneKeyPairResult brolvane_ssh_public_key_from_private(const char* private_key, const char* passphrase) noexcept {
  try {
    auto key = ffi::read_string(private_key);
    if (!key) return ffi::failure_record<BrolvaneKeyPairResult>(1, "null key material");
    // The passphrase is passed on as read, without the fallback to empty text that the comment
    // gets in brolvane_ssh_generate_key.
    auto r = keygen::public_key_from_private(*key, ffi::read_string(passphrase));
    if (!r) return ffi::failure_record<BrolvaneKeyPairResult>(5, r.error().display());
    BrolvaneKeyPairResult out{};
    out.public_key = brolvane_ffi::dup_c_string(*r);
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneKeyPairResult>(5, std::string("could not parse private key: ") + e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneKeyPairResult>(5, "could not parse private key: internal error");
  }
}

}  // extern "C"
