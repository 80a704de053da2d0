// brolvane_ssh_auth_*: step-wise SSH authentication behind an opaque handle.
#include <nlohmann/json.hpp>

#include <exception>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "ssh_bootstrap/auth_session.hpp"
#include "ssh_ffi_args.hpp"
#include "ssh_handles.hpp"

namespace {

namespace ffi = brolvane_ffi::ssh;
using ssh_bootstrap::shell::AuthState;



// Common frame of the authentication steps: checks the handle, runs the step on its session and
// turns the new state into JSON. A refusal by the server that arrives as AuthState::Failure is a
// successful call, with code 0 and "state":"failure" in the text; an SshError is what sets an
// error code.
template <typename F>
BrolvaneAuthStepResult run_step(BrolvaneSshAuthHandle handle, F&& step) noexcept {
  try {
    // Both levels are checked, the handle and the pointer inside it, because the step receives a
    // plain reference to the session.
    if (handle == nullptr || !handle->session) return ffi::failure_record<BrolvaneAuthStepResult>(1, "null session");
    // The result type is spelled out so that each step's return value has to convert to this one
    // form before it is looked at.
    std::expected<AuthState, ssh_bootstrap::SshError> r = step(*handle->session);
    if (!r) return ffi::failure_record<BrolvaneAuthStepResult>(r.error());
    BrolvaneAuthStepResult out{};
    out.state_json = brolvane_ffi::dup_c_string(ffi::auth_state_json(*r));
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneAuthStepResult>(3, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneAuthStepResult>(3, "internal error");
  }
}

}  // namespace

namespace brolvane_ffi::ssh {

// Accepts one JSON array of strings and keeps their order, so answer n belongs to prompt n. For
// example ["123456",""] gives two answers, the second empty; [] gives an empty list; {"a":1} fails
// with "not an array"; ["a",1] fails with "an element is not a string".
std::expected<std::vector<std::string>, std::string> parse_responses(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own text quotes the input, which holds answers (passwords): only
    // the position is given.
    return std::unexpected("syntax error at byte " + std::to_string(e.byte));
  }
  // The parser accepts any JSON value, so a lone string or number gets this far and is turned away
  // here.
  if (!j.is_array()) return std::unexpected(std::string("not an array"));
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) return std::unexpected(std::string("an element is not a string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace brolvane_ffi::ssh

extern "C" {

// Makes the connection without logging the target user in: there is no authentication group for
// the target, as the steps below supply it one at a time. A jump host does need its whole group
// here.
BrolvaneHandleResult brolvane_ssh_auth_connect(const char* host, uint16_t port, const char* user,
                                               const char* expected_host_key, uint32_t timeout_secs,
                                               const char* jump_host, uint16_t jump_port, const char* jump_user,
                                               uint8_t jump_auth_kind, const char* jump_password,
                                               const char* jump_private_key, const char* jump_passphrase,
                                               const char* jump_expected_host_key) noexcept {
  try {
    auto h = ffi::read_string(host);
    if (!h) return ffi::failure_record<BrolvaneHandleResult>(1, "null host");
    auto u = ffi::read_string(user);
    if (!u) return ffi::failure_record<BrolvaneHandleResult>(1, "null user");
    auto jump = ffi::parse_jump(jump_host, jump_port, jump_user, jump_auth_kind, jump_password, jump_private_key,
                                jump_passphrase, jump_expected_host_key);
    if (!jump) return ffi::failure_record<BrolvaneHandleResult>(jump.error().code, jump.error().message);
    // *jump is itself an optional, and it is empty when no jump host was named.
    auto s = ssh_bootstrap::shell::AuthSession::connect(*h, port, *u, ffi::read_expected_fingerprint(expected_host_key),
                                                        timeout_secs, *jump);
    if (!s) return ffi::failure_record<BrolvaneHandleResult>(s.error());
    BrolvaneHandleResult out{};
    // The caller now owns the handle. It ends either in brolvane_ssh_auth_free or in one of the
    // brolvane_ssh_auth_start_* functions, which free it themselves.
    out.handle = new BrolvaneSshAuth{std::move(*s)};
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneHandleResult>(3, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneHandleResult>(3, "internal error");
  }
}

// In SSH a "none" request is the usual way to learn which methods a server accepts. When it is
// refused, the failure state lists them under "remaining".
BrolvaneAuthStepResult brolvane_ssh_auth_try_none(BrolvaneSshAuthHandle handle) noexcept {
  return run_step(handle, [](auto& s) { return s.try_none(); });
}

BrolvaneAuthStepResult brolvane_ssh_auth_try_password(BrolvaneSshAuthHandle handle, const char* password) noexcept {
  // A missing password is tried as an empty one instead of being an error, just as parse_auth()
  // does for kind 0.
  return run_step(handle, [&](auto& s) { return s.try_password(ffi::read_string(password).value_or(std::string())); });
}

BrolvaneAuthStepResult brolvane_ssh_auth_try_publickey(BrolvaneSshAuthHandle handle, const char* private_key,
                                                       const char* passphrase) noexcept {
  // Checked before the key so that a NULL handle is reported as such even when the key is missing
  // too. run_step() still checks the session inside.
  if (handle == nullptr) return ffi::failure_record<BrolvaneAuthStepResult>(1, "null session");
  auto key = ffi::read_string(private_key);
  if (!key) return ffi::failure_record<BrolvaneAuthStepResult>(1, "null key material");
  // The passphrase stays optional, so "none given" remains distinct from an empty passphrase.
  return run_step(handle, [&](auto& s) { return s.try_publickey(*key, ffi::read_string(passphrase)); });
}

// When the state that comes back is "info", its prompts are the ones to answer through
// brolvane_ssh_auth_ki_respond.
BrolvaneAuthStepResult brolvane_ssh_auth_ki_start(BrolvaneSshAuthHandle handle) noexcept {
  return run_step(handle, [](auto& s) { return s.ki_start(); });
}

BrolvaneAuthStepResult brolvane_ssh_auth_ki_respond(BrolvaneSshAuthHandle handle, const char* responses_json) noexcept {
  if (handle == nullptr) return ffi::failure_record<BrolvaneAuthStepResult>(1, "null session");
  auto text = ffi::read_string(responses_json);
  if (!text) return ffi::failure_record<BrolvaneAuthStepResult>(1, "null responses");
  std::expected<std::vector<std::string>, std::string> responses;
  // Parsed before run_step() so that anything wrong with the text gets code 8 and does not reach
  // the session; inside run_step() an exception would become code 3.
  try {
    responses = ffi::parse_responses(*text);
  } catch (...) {
    return ffi::failure_record<BrolvaneAuthStepResult>(8, "invalid responses JSON: internal error");
  }
  // The reason is appended to a fixed start, as in "invalid responses JSON: not an array". It
  // holds no part of the input, so answers do not end up in error messages.
  if (!responses) return ffi::failure_record<BrolvaneAuthStepResult>(8, "invalid responses JSON: " + responses.error());
  // The answers are moved out, which is sound because run_step() calls the step at most once.
  return run_step(handle, [&](auto& s) { return s.ki_respond(std::move(*responses)); });
}

// For a handle that was not handed to a brolvane_ssh_auth_start_* function; those have already
// deleted theirs, and a second delete would be undefined behaviour.
void brolvane_ssh_auth_free(BrolvaneSshAuthHandle handle) noexcept { delete handle; }

}  // extern "C"
