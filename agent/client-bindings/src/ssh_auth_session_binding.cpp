/*
 * Drives an SSH login step by step over one C auth handle, then trades that handle for a shell, a
 * mosh connection or an ET session. connect makes the object on a separate thread; login steps,
 * start calls and cancel then run as items on queue_, one after another. They share consumed_, set
 * when the handle is given away or freed, and items that run later check it and leave the handle
 * alone. Only queue items and the destructor touch the flag, so it has no lock of its own.
 */
#include "brolvane_bootstrap/ssh_auth_session.hpp"

#include <nlohmann/json.hpp>

#include "binding_util.hpp"
#include "brolvane.h"

namespace brolvane_bootstrap {

namespace {

// Returns a promise with its future already taken, so the promise can move into a work item while
// the future goes to the caller.
template <typename T>
std::pair<std::promise<std::expected<T, SshBootstrapError>>, SshResult<T>> make_slot() {
  std::promise<std::expected<T, SshBootstrapError>> p;
  auto f = p.get_future();
  return {std::move(p), std::move(f)};
}

SshBootstrapError runtime_error(std::string text) { return ssh_bootstrap_error::runtime{std::move(text)}; }

}  // namespace

SshAuthSession::SshAuthSession(BrolvaneSshAuth* session) : session_(session) {}

// Once a start call or cancel has set consumed_, the handle is no longer this object's, and
// freeing it here would be a second release.
SshAuthSession::~SshAuthSession() {
  if (!consumed_) brolvane_ssh_auth_free(session_);
}

SshResult<std::shared_ptr<SshAuthSession>> SshAuthSession::connect(std::string host, int64_t port, std::string user,
                                                                   std::optional<std::string> hostKeyFingerprint,
                                                                   int64_t timeoutSeconds,
                                                                   std::optional<SshJumpHost> jump) {
  using R = std::expected<std::shared_ptr<SshAuthSession>, SshBootstrapError>;
  return detail::run_detached<R>([host = std::move(host), port, user = std::move(user),
                                  fp = std::move(hostKeyFingerprint), timeoutSeconds, jump = std::move(jump)]() -> R {
    // Checked before the casts below, which would wrap silently: port 65558 would become 22 and a
    // timeout of 4294967296 would become 0.
    if (!detail::fits_port(port) || (jump && !detail::fits_port(jump->port)))
      return std::unexpected(ssh_bootstrap_error::unknown{1, "port out of range"});
    if (!detail::fits_u32(timeoutSeconds)) return std::unexpected(ssh_bootstrap_error::unknown{1, "timeout out of range"});
    detail::CStrings c;
    // Only the jump host's credentials are needed at this point; those for the target follow
    // through the try methods.
    std::optional<EncodedAuth> jump_auth;
    if (jump) jump_auth.emplace(jump->auth);
    BrolvaneHandleResult r = brolvane_ssh_auth_connect(
        c(host), static_cast<uint16_t>(port), c(user), c(fp), static_cast<uint32_t>(timeoutSeconds),
        jump ? c(jump->host) : nullptr, jump ? static_cast<uint16_t>(jump->port) : 0, jump ? c(jump->user) : nullptr,
        jump_auth ? jump_auth->kind : 0, jump_auth ? jump_auth->password : nullptr,
        jump_auth ? jump_auth->privateKey : nullptr, jump_auth ? jump_auth->passphrase : nullptr,
        jump ? c(jump->hostKeyFingerprint) : nullptr);
    // The handle decides, not the code. take_message frees the text on this path, the line below
    // on the other.
    if (r.handle == nullptr)
      return std::unexpected(ssh_bootstrap_error_from(r.error_code, detail::take_message(r.error_message)));
    brolvane_free_string(r.error_message);
    return std::shared_ptr<SshAuthSession>(new SshAuthSession(static_cast<BrolvaneSshAuthHandle>(r.handle)));
  });
}

// Queues one login call and turns its record into a state or an error. A failed call does not set
// consumed_, so the caller may queue another step on the same session.
SshResult<SshAuthState> SshAuthSession::step(std::function<BrolvaneAuthStepResult(BrolvaneSshAuth*)> call) {
  auto [promise, future] = make_slot<SshAuthState>();
  queue_.submit([self = shared_from_this(), call = std::move(call), p = std::move(promise)]() mutable {
    // Tested when the item runs, not when step is called, so a cancel or a successful hand-over
    // queued earlier is noticed.
    if (self->consumed_) {
      p.set_value(std::unexpected(runtime_error("session cancelled")));
      return;
    }
    BrolvaneAuthStepResult r = call(self->session_);
    if (r.error_code != 0) {
      // The message is taken before the error is built, and state_json is released unread, so
      // neither string of the record is left behind.
      std::string message = detail::take_message(r.error_message);
      brolvane_free_string(r.state_json);
      p.set_value(std::unexpected(ssh_bootstrap_error_from(r.error_code, std::move(message))));
      return;
    }
    // Must come before the JSON is freed. Text that does not parse ends as an error although the C
    // call itself succeeded.
    auto state = parse_auth_state(r.state_json);
    brolvane_free_string(r.state_json);
    brolvane_free_string(r.error_message);
    if (!state)
      p.set_value(std::unexpected(runtime_error("invalid auth state")));
    else
      p.set_value(std::move(*state));
  });
  // The explicit move is needed: future is a structured binding, which a return does not move by
  // itself, and a std::future cannot be copied.
  return std::move(future);
}

SshResult<SshAuthState> SshAuthSession::tryNone() {
  return step([](BrolvaneSshAuth* s) { return brolvane_ssh_auth_try_none(s); });
}

SshResult<SshAuthState> SshAuthSession::tryPassword(std::string password) {
  return step([password = std::move(password)](BrolvaneSshAuth* s) {
    // Lives until the C call has returned, and frees the password's C copy after that.
    detail::CStrings c;
    return brolvane_ssh_auth_try_password(s, c(password));
  });
}

// An absent passphrase reaches the C call as NULL, an empty one as an empty string.
SshResult<SshAuthState> SshAuthSession::tryPublicKey(std::string material, std::optional<std::string> passphrase) {
  return step([material = std::move(material), passphrase = std::move(passphrase)](BrolvaneSshAuth* s) {
    detail::CStrings c;
    return brolvane_ssh_auth_try_publickey(s, c(material), c(passphrase));
  });
}

SshResult<SshAuthState> SshAuthSession::startKeyboardInteractive() {
  return step([](BrolvaneSshAuth* s) { return brolvane_ssh_auth_ki_start(s); });
}

// Sends the answers as one JSON array in their given order: a and b become ["a","b"], and no
// answers become []. The encoding happens on the calling thread, before anything is queued.
SshResult<SshAuthState> SshAuthSession::respondKeyboardInteractive(std::vector<std::string> answers) {
  std::string json;
  try {
    json = nlohmann::json(answers).dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on text that is not valid UTF-8. The future is then ready at once, and the
    // session is untouched and can take another response.
    auto [promise, future] = make_slot<SshAuthState>();
    promise.set_value(std::unexpected(runtime_error("could not encode responses")));
    return std::move(future);
  }
  return step([json = std::move(json)](BrolvaneSshAuth* s) { return brolvane_ssh_auth_ki_respond(s, json.c_str()); });
}

// Like step, but hands call the whole object so that call sets consumed_ itself. That lets it
// check its arguments first: a refused value leaves the handle here, and a corrected start can
// follow.
template <typename T, typename F>
SshResult<T> SshAuthSession::start(F&& call) {
  auto [promise, future] = make_slot<T>();
  queue_.submit([self = shared_from_this(), call = std::forward<F>(call), p = std::move(promise)]() mutable {
    if (self->consumed_) {
      p.set_value(std::unexpected(runtime_error("session already used")));
      return;
    }
    p.set_value(call(*self));
  });
  return std::move(future);
}

SshResult<std::shared_ptr<SshShell>> SshAuthSession::startShell(std::string term, int64_t cols, int64_t rows) {
  using R = std::expected<std::shared_ptr<SshShell>, SshBootstrapError>;
  return start<std::shared_ptr<SshShell>>([term = std::move(term), cols, rows](SshAuthSession& self) -> R {
    // Comes before consumed_ is set, so a bad size such as -1 does not cost the caller the login.
    if (!detail::fits_u32(cols) || !detail::fits_u32(rows))
      return std::unexpected(ssh_bootstrap_error::unknown{1, "value out of range"});
    // The start function takes the handle over at once, whatever its outcome.
    self.consumed_ = true;
    detail::CStrings c;
    return SshShell::fromResult(brolvane_ssh_auth_start_shell(self.session_, c(term), static_cast<uint32_t>(cols),
                                                              static_cast<uint32_t>(rows)));
  });
}

SshResult<MoshConnect> SshAuthSession::startMosh(std::string serverPath) {
  using R = std::expected<MoshConnect, SshBootstrapError>;
  return start<MoshConnect>([serverPath = std::move(serverPath)](SshAuthSession& self) -> R {
    // Set before the call, so a failed start uses up the session as well; another try needs a new
    // connect.
    self.consumed_ = true;
    detail::CStrings c;
    BrolvaneMoshConnectResult r = brolvane_ssh_auth_start_mosh(self.session_, c(serverPath));
    if (r.error_code != 0) {
      std::string message = detail::take_message(r.error_message);
      brolvane_free_string(r.host_key_fingerprint);
      return std::unexpected(ssh_bootstrap_error_from(r.error_code, std::move(message)));
    }
    MoshConnect out;
    out.udpPort = r.udp_port;
    // The key sits in the record itself and is copied out, so unlike the two strings it needs no
    // release.
    out.sessionKey.assign(std::begin(r.session_key), std::end(r.session_key));
    out.hostKeyFingerprint = detail::take_optional(r.host_key_fingerprint);
    brolvane_free_string(r.error_message);
    return out;
  });
}

SshResult<std::shared_ptr<EtShell>> SshAuthSession::startEt(std::string etHost, int64_t etPort, std::string term) {
  using R = std::expected<std::shared_ptr<EtShell>, SshBootstrapError>;
  return start<std::shared_ptr<EtShell>>(
      [etHost = std::move(etHost), etPort, term = std::move(term)](SshAuthSession& self) -> R {
        // Stricter than fits_port, which lets 0 through. It also runs before consumed_ is set, so
        // the session survives a refused port.
        if (etPort < 1 || etPort > 65535)
          return std::unexpected(ssh_bootstrap_error::etConnectFailed{"invalid etserver port " + std::to_string(etPort)});
        self.consumed_ = true;
        detail::CStrings c;
        // Decides by the handle and releases the record's strings, so nothing is left to free
        // here.
        return detail::shell_from_result<EtShell, BrolvaneEtHandle>(
            brolvane_ssh_auth_start_et(self.session_, c(etHost), static_cast<uint16_t>(etPort), c(term)));
      });
}

// Does not interrupt a call in progress: items queued earlier still run, and later ones find
// consumed_ set. A second cancel, or one after the handle was handed over, does nothing.
void SshAuthSession::cancel() {
  queue_.submit([self = shared_from_this()] {
    if (self->consumed_) return;
    // Tells the destructor and later items that the handle is gone.
    self->consumed_ = true;
    brolvane_ssh_auth_free(self->session_);
  });
}

}  // namespace brolvane_bootstrap
