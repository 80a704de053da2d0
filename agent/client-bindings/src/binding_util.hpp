#pragma once
// Helpers shared by the SSH bindings (not part of the public headers).
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "brolvane.h"
#include "brolvane_bootstrap/ssh_bootstrap.hpp"

namespace brolvane_bootstrap::detail {

// A NUL-terminated copy on the C heap (cut at the first NUL), freed by the caller.
inline char* c_copy(const std::string& s) { return ::strdup(s.c_str()); }

// C heap copies that live until the scope ends.
class CStrings {
 public:
  CStrings() = default;
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  ~CStrings() {
    for (char* p : owned_) std::free(p);
  }
  const char* operator()(const std::string& s) {
    owned_.push_back(c_copy(s));
    return owned_.back();
  }
  const char* operator()(const std::optional<std::string>& s) { return s ? (*this)(*s) : nullptr; }

 private:
  std::vector<char*> owned_;
};

// The text of a library-owned message, released at once; NULL is the empty text.
inline std::string take_message(char* message) {
  std::string text = message ? std::string(message) : std::string();
  brolvane_free_string(message);
  return text;
}

inline std::optional<std::string> take_optional(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  brolvane_free_string(text);
  return out;
}

// Runs `work` on a thread of its own (the global queue's stand-in) and hands its result
// to the future once. A thread that cannot start gives `on_failure(text)`.
template <typename T, typename F, typename G>
std::future<T> run_detached(F work, G on_failure) {
  std::promise<T> promise;
  auto future = promise.get_future();
  try {
    std::thread([p = std::move(promise), w = std::move(work)]() mutable { p.set_value(w()); }).detach();
  } catch (const std::system_error& e) {
    std::promise<T> failed;
    future = failed.get_future();
    failed.set_value(on_failure(std::string(e.what())));
  }
  return future;
}

template <typename T, typename F>
std::future<T> run_detached(F work) {
  return run_detached<T>(std::move(work),
                         [](std::string text) -> T { return std::unexpected(SshBootstrapError(ssh_bootstrap_error::runtime{std::move(text)})); });
}

// A shell made by a C call returning BrolvaneShellResult: decided by the handle. With
// one, `Shell` takes it over with the fingerprint; without, the error of code and message.
// Every string of the record is released.
template <typename Shell, typename Handle>
std::expected<std::shared_ptr<Shell>, SshBootstrapError> shell_from_result(BrolvaneShellResult r) {
  if (r.handle == nullptr) {
    std::string message = take_message(r.error_message);
    brolvane_free_string(r.host_key_fingerprint);
    return std::unexpected(ssh_bootstrap_error_from(r.error_code, std::move(message)));
  }
  brolvane_free_string(r.error_message);
  return std::make_shared<Shell>(static_cast<Handle>(r.handle), take_optional(r.host_key_fingerprint));
}

inline bool fits_port(int64_t v) { return v >= 0 && v <= 65535; }
inline bool fits_u32(int64_t v) { return v >= 0 && v <= 4294967295LL; }

}  // namespace brolvane_bootstrap::detail
