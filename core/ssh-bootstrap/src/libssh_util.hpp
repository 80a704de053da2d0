#pragma once
// Small libssh helpers shared by the session objects (not part of the public headers).
#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ssh_bootstrap/error.hpp"
#include "ssh_bootstrap/runtime.hpp"

namespace ssh_bootstrap::detail {

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

inline std::string ssh_error_text(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e ? std::string(e) : std::string();
}

// Any private-key text libssh reads (the OpenSSH format among them), decrypted with the
// passphrase when one is given.
inline std::expected<KeyPtr, SshError> decode_private_key(const std::string& text,
                                                          const std::optional<std::string>& passphrase) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr, nullptr,
                                    &key) != SSH_OK || key == nullptr) {
    return std::unexpected(
        SshError::Key{"the key text cannot be decoded (unknown format, or a wrong or missing passphrase)"});
  }
  return KeyPtr(key);
}

// Milliseconds left before `deadline` (at least 0), or -1 without one.
inline int remaining_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1LL << 30));
}

// An ssh_event polling one session; removed again when it goes.
class SessionEvent {
 public:
  explicit SessionEvent(ssh_session s) : session_(s), event_(ssh_event_new()) {
    if (event_ != nullptr) ssh_event_add_session(event_, s);
  }
  ~SessionEvent() {
    if (event_ == nullptr) return;
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  SessionEvent(const SessionEvent&) = delete;
  SessionEvent& operator=(const SessionEvent&) = delete;
  ssh_event get() const { return event_; }

 private:
  ssh_session session_;
  ssh_event event_;
};

}  // namespace ssh_bootstrap::detail
