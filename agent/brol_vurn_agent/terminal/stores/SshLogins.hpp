#pragma once
// Tries a saved host's logins (CredentialStore::logins) one connection after another
// until the server accepts one: a refused login, or a key that cannot be used (a wrong
// passphrase), passes on to the next; any other failure (no connection, a changed host
// key, a timeout) ends the sequence at once. A key that needs its passphrase asks for it
// first, once; a question the user cancels skips that key. When every login was
// refused, the last refusal is the outcome.
//
// Main thread: `ask` answers and `attempt` reports on the main thread, and `done` runs
// there exactly once.
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "brolvane_bootstrap/ssh_bootstrap.hpp"
#include "terminal/stores/CredentialStore.hpp"

// Asks for the passphrase of the key named so; none when the user cancels.
using PassphraseQuestion = std::function<void(const QString& keyName, std::function<void(std::optional<QString>)>)>;

template <class R>
using SshLoginOutcome = std::expected<R, brolvane_bootstrap::SshBootstrapError>;

// Whether `error` is the server refusing a login (or a key the client cannot use), so
// that the next login may be tried.
inline bool loginRefused(const brolvane_bootstrap::SshBootstrapError& error) {
  namespace e = brolvane_bootstrap::ssh_bootstrap_error;
  return std::holds_alternative<e::authenticationFailed>(error) || std::holds_alternative<e::keyLoadFailed>(error);
}

template <class R>
void tryLogins(std::vector<SshLogin> logins, PassphraseQuestion ask,
               std::function<void(const brolvane_bootstrap::SshAuthentication&,
                                  std::function<void(SshLoginOutcome<R>)>)> attempt,
               std::function<void(SshLoginOutcome<R>)> done) {
  struct Run {
    std::vector<SshLogin> logins;
    size_t next = 0;
    PassphraseQuestion ask;
    std::function<void(const brolvane_bootstrap::SshAuthentication&, std::function<void(SshLoginOutcome<R>)>)> attempt;
    std::function<void(SshLoginOutcome<R>)> done;
    brolvane_bootstrap::SshBootstrapError lastRefusal = brolvane_bootstrap::ssh_bootstrap_error::authenticationFailed{};
  };
  auto run = std::make_shared<Run>(Run{std::move(logins), 0, std::move(ask), std::move(attempt), std::move(done)});
  auto step = std::make_shared<std::function<void()>>();
  // `step` holds itself only while a step is under way; the last one lets it go.
  *step = [run, weakStep = std::weak_ptr<std::function<void()>>(step)] {
    auto self = weakStep.lock();
    if (run->next >= run->logins.size()) {
      run->done(std::unexpected(run->lastRefusal));
      return;
    }
    SshLogin login = run->logins[run->next++];
    auto tryWith = [run, self](const brolvane_bootstrap::SshAuthentication& auth) {
      run->attempt(auth, [run, self](SshLoginOutcome<R> outcome) {
        if (!outcome && loginRefused(outcome.error())) {
          run->lastRefusal = outcome.error();
          (*self)();
          return;
        }
        run->done(std::move(outcome));
      });
    };
    if (!login.asksPassphraseFor || !run->ask) {
      tryWith(login.auth);
      return;
    }
    run->ask(*login.asksPassphraseFor, [self, login, tryWith](std::optional<QString> passphrase) {
      if (!passphrase) {
        (*self)();  // not this key
        return;
      }
      auto auth = login.auth;
      if (auto* key = std::get_if<brolvane_bootstrap::ssh_authentication::privateKey>(&auth))
        key->passphrase = passphrase->toStdString();
      tryWith(auth);
    });
  };
  (*step)();
}
