/*
 * Logs in over one SSH connection in steps the caller chooses, then hands the connection on.
 * connect() brings it up without authenticating; each try_ or ki_ call wraps one libssh request in
 * a closure that step() runs through drive(), and state_for() turns the result code into an
 * AuthState. A step that times out leaves its closure in pending_, and the next step settles that
 * one before sending its own request. After a success, one of the into_ functions consumes the
 * object.
 */
#include "ssh_bootstrap/auth_session.hpp"

#include <libssh/libssh.h>

#include "libssh_util.hpp"
#include "ssh_bootstrap/shell_session.hpp"

namespace ssh_bootstrap::shell {

// Tests the bits of libssh's method mask in a fixed order, so the result does not reflect any
// preference of the server: publickey and password together give {"publickey", "password"}. Zero
// gives an empty list, and bits not tested here are dropped.
std::vector<std::string> method_names(int m) {
  std::vector<std::string> out;
  if (m & SSH_AUTH_METHOD_NONE) out.emplace_back("none");
  if (m & SSH_AUTH_METHOD_PUBLICKEY) out.emplace_back("publickey");
  if (m & SSH_AUTH_METHOD_PASSWORD) out.emplace_back("password");
  if (m & SSH_AUTH_METHOD_INTERACTIVE) out.emplace_back("keyboard-interactive");
  if (m & SSH_AUTH_METHOD_HOSTBASED) out.emplace_back("hostbased");
  return out;
}

std::expected<std::unique_ptr<AuthSession>, SshError> AuthSession::connect(
    const std::string& host, uint16_t port, const std::string& user, std::optional<std::string> expected_host_key,
    uint32_t timeout_secs, const std::optional<JumpHost>& jump) {
  auto rt = Runtime::build();
  if (!rt) return std::unexpected(SshError::Connect{rt.error()});
  auto cell = std::make_shared<ObservedHostKey>();
  auto conn = (*rt)->block_on<Connection>(
      timeout_secs, [&](const std::shared_ptr<Cancel>& cancel) -> std::expected<Connection, SshError> {
        // The expected key is moved out of the enclosing parameter, so this closure can supply it
        // only once.
        auto c = jump ? connect_via_jump(*jump, host, port, std::move(expected_host_key), cell, cancel)
                      : shell::connect(host, port, std::move(expected_host_key), cell, cancel);
        if (!c) return c;
        // Ask for the authentication service now, so that no step has to wait for it
        // before its own request goes out.
        if (with_watched(*c, *cancel, [&] { return ssh_service_request(c->session(), "ssh-userauth"); }) != SSH_OK)
          return std::unexpected(SshError::Connect{detail::ssh_error_text(c->session())});
        return c;
      });
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<AuthSession> s(new AuthSession());
  s->runtime_ = std::move(*rt);
  s->connection_.emplace(std::move(*conn));
  s->observed_ = std::move(cell);
  s->user_ = user;
  s->timeout_secs_ = timeout_secs;
  return s;
}

AuthSession::~AuthSession() {
  // The connection goes before the runtime that bounded its calls.
  connection_.reset();
  runtime_.reset();
}

// Repeats `call` until it returns something other than SSH_AUTH_AGAIN, polling the socket in
// between. The call comes before the deadline check, so it is tried at least once even when no
// time is left. A timeout abandons only the wait: the request may already be with the server.
std::expected<int, SshError> AuthSession::drive(const std::function<int()>& call,
                                                const std::optional<Clock::time_point>& deadline) {
  ssh_session s = connection_->session();
  // Without this, the libssh call would do the waiting itself and the deadline below would not be
  // looked at.
  ssh_set_blocking(s, 0);
  detail::SessionEvent event(s);
  int last_poll = SSH_OK;
  while (true) {
    const int rc = call();
    if (rc != SSH_AUTH_AGAIN) return rc;
    // A socket that failed and a call that still asks to be called again: report the
    // failure instead of spinning.
    if (last_poll == SSH_ERROR && !ssh_is_connected(s)) return SSH_AUTH_ERROR;
    const int ms = detail::remaining_ms(deadline);
    if (ms == 0) return std::unexpected(SshError::Timeout{});
    last_poll = ssh_event_dopoll(event.get(), ms);
  }
}

// Finishes the step that timed out earlier. True means the server accepted it after all; false
// means nothing was pending or the answer was anything but success, a partial one included. When
// the deadline passes again, pending_ stays set for the next step to retry.
std::expected<bool, SshError> AuthSession::collect_late_answer(const std::optional<Clock::time_point>& deadline) {
  if (!pending_) return false;
  auto rc = drive(pending_, deadline);
  if (!rc) return std::unexpected(rc.error());
  pending_ = nullptr;
  return *rc == SSH_AUTH_SUCCESS;
}

AuthState AuthSession::state_for(int rc) {
  ssh_session s = connection_->session();
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return {AuthState::Success{}};
    case SSH_AUTH_PARTIAL:
      return {AuthState::Failure{method_names(ssh_userauth_list(s, nullptr)), true}};
    // The name, instruction and prompts belong to the request libssh holds, so they are read out
    // now, before ki_respond answers it. A request may have no prompts; it still has to be
    // answered, with an empty list.
    case SSH_AUTH_INFO: {
      AuthState::Info info;
      const char* name = ssh_userauth_kbdint_getname(s);
      const char* instruction = ssh_userauth_kbdint_getinstruction(s);
      info.name = utf8_lossy(name ? name : "");
      info.instructions = utf8_lossy(instruction ? instruction : "");
      const int n = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        info.prompts.push_back({utf8_lossy(prompt ? prompt : ""), echo != 0});
      }
      return {std::move(info)};
    }
    default:
      return {AuthState::Failure{method_names(ssh_userauth_list(s, nullptr)), false}};
  }
}

// Runs one request within a single deadline that also covers a late answer to the step before: if
// that answer takes 12 of 30 seconds, 18 remain for this request. When the late answer is a
// success, the user is already logged in and `call` is never run.
std::expected<AuthState, SshError> AuthSession::step(StepKind kind, std::function<int()> call) {
  ssh_session s = connection_->session();
  if (!ssh_is_connected(s)) {
    std::string text = detail::ssh_error_text(s);
    return std::unexpected(SshError::Connect{text.empty() ? "the connection has ended" : text});
  }
  const auto deadline = deadline_after(timeout_secs_);
  // The answer to a step that timed out would otherwise be taken for this step's answer.
  auto late = collect_late_answer(deadline);
  if (!late) return std::unexpected(late.error());
  if (*late) return AuthState{AuthState::Success{}};

  // Cleared only after the late answer is settled, since the older closure can write this field
  // too.
  step_error_.reset();
  auto rc = drive(call, deadline);
  if (!rc) {
    // Moved with whatever it has captured and changed so far, so that the next step resumes this
    // very request.
    pending_ = std::move(call);
    return std::unexpected(rc.error());
  }
  if (*rc != SSH_AUTH_ERROR) return state_for(*rc);
  // The request went out and the connection ended before an answer: for the plain
  // methods libssh's answer is a failure without methods.
  if (kind == StepKind::Plain && !ssh_is_connected(s)) return AuthState{AuthState::Failure{{}, false}};
  // A message left by the closure wins, because libssh has no error of its own for a request that
  // was never sent.
  return std::unexpected(SshError::Connect{step_error_ ? *step_error_ : detail::ssh_error_text(s)});
}

// Besides logging in where no credentials are needed, this tells the caller what the server takes:
// a refusal comes back as a Failure with the method names.
std::expected<AuthState, SshError> AuthSession::try_none() {
  return step(StepKind::Plain, [this] { return ssh_userauth_none(connection_->session(), user_.c_str()); });
}

std::expected<AuthState, SshError> AuthSession::try_password(const std::string& password) {
  // The password is captured by value because the closure may outlive this call in pending_.
  return step(StepKind::Plain, [this, password] {
    return ssh_userauth_password(connection_->session(), user_.c_str(), password.c_str());
  });
}

std::expected<AuthState, SshError> AuthSession::try_publickey(const std::string& private_key,
                                                              const std::optional<std::string>& passphrase) {
  // Decoded before anything is sent; a key that cannot be read never reaches the server.
  auto key = detail::decode_private_key(private_key, passphrase);
  if (!key) return std::unexpected(key.error());
  // libssh chooses the RSA signature hash from the server's server-sig-algs (SHA-512 or
  // SHA-256), else the plain ssh-rsa signature.
  std::shared_ptr<ssh_key_struct> shared(key->release(), detail::KeyDeleter{});
  // std::function needs a copyable closure, which a unique owner of the key would prevent. The
  // shared owner also keeps the key alive while the request is pending.
  return step(StepKind::Plain, [this, shared] {
    return ssh_userauth_publickey(connection_->session(), user_.c_str(), shared.get());
  });
}

// Begins the exchange. While the result is Info, the caller answers with ki_respond, which may
// bring another Info before the final success or failure.
std::expected<AuthState, SshError> AuthSession::ki_start() {
  return step(StepKind::KeyboardInteractive,
              [this] { return ssh_userauth_kbdint(connection_->session(), user_.c_str(), ""); });
}

std::expected<AuthState, SshError> AuthSession::ki_respond(std::vector<std::string> responses) {
  ssh_session s = connection_->session();
  // `answered` lives in the closure because drive() calls it repeatedly for one request. Once the
  // answers are sent, libssh may no longer hold the prompts, and a second check would wrongly
  // report that no request is waiting.
  return step(StepKind::KeyboardInteractive, [this, s, responses = std::move(responses), answered = false]() mutable {
    if (!answered) {
      // libssh answers the prompts of the information request it holds; without one it
      // would start a new exchange instead.
      const int n = ssh_userauth_kbdint_getnprompts(s);
      if (n < 0) {
        step_error_ = "no keyboard-interactive request is waiting for answers";
        return static_cast<int>(SSH_AUTH_ERROR);
      }
      // Answers pair with prompts by position, up to the shorter list: with two prompts and three
      // responses, the third is ignored.
      for (int i = 0; i < n && static_cast<size_t>(i) < responses.size(); ++i)
        ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), responses[static_cast<size_t>(i)].c_str());
      answered = true;
    }
    return ssh_userauth_kbdint(s, user_.c_str(), "");
  });
}

// Moves the connection and runtime out of `self`, whose destructor then finds both empty and
// closes nothing. The shell gets a fresh timeout_secs_ budget.
std::expected<std::unique_ptr<ShellSession>, SshError> AuthSession::into_shell(std::unique_ptr<AuthSession> self,
                                                                               const std::string& term,
                                                                               uint32_t columns, uint32_t rows) {
  auto fingerprint = self->observed_->get();
  // The steps left the session non-blocking, but the calls that follow expect libssh to wait.
  ssh_set_blocking(self->connection_->session(), 1);
  Connection conn = std::move(*self->connection_);
  // Moving from an optional leaves it engaged, so it is emptied explicitly.
  self->connection_.reset();
  return ShellSession::spawn(std::move(self->runtime_), std::move(conn), std::move(fingerprint), term, columns, rows,
                             self->timeout_secs_);
}

// Runs the bootstrap command on the logged-in connection and returns its reply with the host key
// fingerprint. The fingerprint is taken first, since `self` is gone by the time the result is
// built.
std::expected<MoshStart, SshError> AuthSession::into_mosh(std::unique_ptr<AuthSession> self,
                                                          const std::string& server,
                                                          const std::optional<std::string>& command) {
  auto fingerprint = self->observed_->get();
  Connection& conn = *self->connection_;
  ssh_set_blocking(conn.session(), 1);
  auto r = self->runtime_->block_on<MoshConnectReply>(self->timeout_secs_, [&](const std::shared_ptr<Cancel>& c) {
    return with_watched(conn, *c, [&] { return run_mosh_bootstrap(conn.session(), server, command); });
  });
  self.reset();  // the SSH connection closes; the started server lives on
  if (!r) return std::unexpected(r.error());
  return MoshStart{*r, std::move(fingerprint)};
}

std::expected<EtStart, SshError> AuthSession::into_et(std::unique_ptr<AuthSession> self, const std::string& term) {
  auto fingerprint = self->observed_->get();
  Connection& conn = *self->connection_;
  ssh_set_blocking(conn.session(), 1);
  auto r = self->runtime_->block_on<EtIdPasskey>(self->timeout_secs_, [&](const std::shared_ptr<Cancel>& c) {
    return with_watched(conn, *c, [&] { return run_et_register(conn.session(), term); });
  });
  // Closes the connection on success and failure alike, hence before the check of `r`. `conn`
  // refers into `self` and must not be used after this.
  self.reset();
  if (!r) return std::unexpected(r.error());
  return EtStart{std::move(*r), std::move(fingerprint)};
}

}  // namespace ssh_bootstrap::shell
