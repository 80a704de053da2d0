// brolvane_ssh_bootstrap and brolvane_ssh_probe_host_key: one-shot SSH calls, each with
// a runtime of its own for the length of the call.
#include <algorithm>
#include <exception>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "ssh_bootstrap/bootstrap.hpp"
#include "ssh_ffi_args.hpp"

extern "C" {

// Reads and checks the arguments, then builds a runtime, runs the bootstrap on it and ends it
// again. There is no jump host and no handle: all that outlives the call is the port, the key and
// the fingerprint in the record.
BrolvaneMoshConnectResult brolvane_ssh_bootstrap(const char* host, uint16_t port, const char* user,
                                                 uint8_t auth_kind, const char* password, const char* private_key,
                                                 const char* passphrase, const char* server_path,
                                                 const char* expected_host_key, uint32_t timeout_secs) noexcept {
  namespace ffi = brolvane_ffi::ssh;
  try {
    auto h = ffi::read_string(host);
    if (!h) return ffi::failure_record<BrolvaneMoshConnectResult>(1, "null host");
    auto u = ffi::read_string(user);
    if (!u) return ffi::failure_record<BrolvaneMoshConnectResult>(1, "null user");
    auto auth = ffi::parse_auth(auth_kind, password, private_key, passphrase);
    if (!auth) return ffi::failure_record<BrolvaneMoshConnectResult>(auth.error().code, auth.error().message);

    ssh_bootstrap::Target target;
    target.host = std::move(*h);
    target.port = port;
    target.user = std::move(*u);
    target.auth = std::move(*auth);
    // The default applies when the path is NULL or not UTF-8. An empty string counts as given and
    // is kept.
    target.server_program = ffi::read_string(server_path).value_or("mosh-server");
    target.expected_host_key = ffi::read_expected_fingerprint(expected_host_key);

    auto rt = ssh_bootstrap::Runtime::build();
    // Code 8 marks trouble on this side, a runtime that could not be built or an exception caught
    // below, while errors of the SSH work get their codes from error_code().
    if (!rt) return ffi::failure_record<BrolvaneMoshConnectResult>(8, rt.error());
    auto r = ssh_bootstrap::bootstrap(**rt, std::move(target), timeout_secs);
    // Ends the runtime before the result is looked at, on success and failure alike. If the
    // bootstrap throws, the destructor of rt does the same, so the runtime does not outlive the
    // call.
    rt->reset();
    if (!r) return ffi::failure_record<BrolvaneMoshConnectResult>(r.error());

    BrolvaneMoshConnectResult out{};
    out.udp_port = r->udp_port;
    // std::copy checks no bounds, so the array in the record must be at least as long as the key
    // in the result.
    std::copy(r->key.begin(), r->key.end(), out.session_key);
    out.error_code = 0;
    out.error_message = nullptr;
    // A NULL fingerprint does not make the call fail; the code stays 0.
    out.host_key_fingerprint = r->host_key_fingerprint ? brolvane_ffi::dup_c_string(*r->host_key_fingerprint) : nullptr;
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneMoshConnectResult>(8, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneMoshConnectResult>(8, "internal error");
  }
}

// Needs no user and no credentials, just an address. It follows the same sequence as the
// bootstrap, with a runtime that ends before the result is read, and the same use of code 8.
BrolvaneStringResult brolvane_ssh_probe_host_key(const char* host, uint16_t port, uint32_t timeout_secs) noexcept {
  namespace ffi = brolvane_ffi::ssh;
  try {
    auto h = ffi::read_string(host);
    if (!h) return ffi::failure_record<BrolvaneStringResult>(1, "null host");
    auto rt = ssh_bootstrap::Runtime::build();
    if (!rt) return ffi::failure_record<BrolvaneStringResult>(8, rt.error());
    auto r = ssh_bootstrap::probe_host_key(**rt, *h, port, timeout_secs);
    rt->reset();
    if (!r) return ffi::failure_record<BrolvaneStringResult>(r.error());
    BrolvaneStringResult out{};
    out.value = brolvane_ffi::dup_c_string(*r);
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneStringResult>(8, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneStringResult>(8, "internal error");
  }
}

}  // extern "C"
