// brolvane_ssh_bootstrap and brolvane_ssh_probe_host_key: one-shot SSH calls, each with
// a runtime of its own for the length of the call.
#include <algorithm>
#include <exception>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "ssh_bootstrap/bootstrap.hpp"
#include "ssh_ffi_args.hpp"

namespace {

BrolvaneMoshConnectResult mosh_failure(int32_t code, std::string_view message) {
  BrolvaneMoshConnectResult r{};
  r.error_code = code;
  r.error_message = brolvane_ffi::dup_c_string(message);
  return r;
}

BrolvaneStringResult string_failure(int32_t code, std::string_view message) {
  BrolvaneStringResult r{};
  r.error_code = code;
  r.error_message = brolvane_ffi::dup_c_string(message);
  return r;
}

}  // namespace

extern "C" {

BrolvaneMoshConnectResult brolvane_ssh_bootstrap(const char* host, uint16_t port, const char* user,
                                                 uint8_t auth_kind, const char* password, const char* private_key,
                                                 const char* passphrase, const char* server_path,
                                                 const char* expected_host_key, uint32_t timeout_secs) noexcept {
  namespace ffi = brolvane_ffi::ssh;
  try {
    auto h = ffi::read_string(host);
    if (!h) return mosh_failure(1, "null host");
    auto u = ffi::read_string(user);
    if (!u) return mosh_failure(1, "null user");
    auto auth = ffi::parse_auth(auth_kind, password, private_key, passphrase);
    if (!auth) return mosh_failure(auth.error().code, auth.error().message);

    ssh_bootstrap::Target target;
    target.host = std::move(*h);
    target.port = port;
    target.user = std::move(*u);
    target.auth = std::move(*auth);
    target.server_program = ffi::read_string(server_path).value_or("mosh-server");
    target.expected_host_key = ffi::read_expected_fingerprint(expected_host_key);

    auto rt = ssh_bootstrap::Runtime::build();
    if (!rt) return mosh_failure(8, rt.error());
    auto r = ssh_bootstrap::bootstrap(**rt, std::move(target), timeout_secs);
    rt->reset();
    if (!r) return mosh_failure(ffi::error_code(r.error()), r.error().display());

    BrolvaneMoshConnectResult out{};
    out.udp_port = r->udp_port;
    std::copy(r->key.begin(), r->key.end(), out.session_key);
    out.error_code = 0;
    out.error_message = nullptr;
    out.host_key_fingerprint = r->host_key_fingerprint ? brolvane_ffi::dup_c_string(*r->host_key_fingerprint) : nullptr;
    return out;
  } catch (const std::exception& e) {
    return mosh_failure(8, e.what());
  } catch (...) {
    return mosh_failure(8, "internal error");
  }
}

BrolvaneStringResult brolvane_ssh_probe_host_key(const char* host, uint16_t port, uint32_t timeout_secs) noexcept {
  namespace ffi = brolvane_ffi::ssh;
  try {
    auto h = ffi::read_string(host);
    if (!h) return string_failure(1, "null host");
    auto rt = ssh_bootstrap::Runtime::build();
    if (!rt) return string_failure(8, rt.error());
    auto r = ssh_bootstrap::probe_host_key(**rt, *h, port, timeout_secs);
    rt->reset();
    if (!r) return string_failure(ffi::error_code(r.error()), r.error().display());
    BrolvaneStringResult out{};
    out.value = brolvane_ffi::dup_c_string(*r);
    return out;
  } catch (const std::exception& e) {
    return string_failure(8, e.what());
  } catch (...) {
    return string_failure(8, "internal error");
  }
}

}  // extern "C"
