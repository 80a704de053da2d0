#pragma once
// Asks the person at the machine to prove that they are its owner before a guarded
// action (showing or copying the connection key, editing a stored secret, lowering the
// access protection). Callers never see how: polkit when an authentication agent
// answers, else a password dialog checked by PAM, else the answer is "unavailable".
//
// A guarded action runs when the owner proved who they are (`allowed`) or when the
// account has nothing to prove it with (`notRequired`: it has no password, so owner
// authentication is unavailable here, as on a machine where none is set up); anything
// else is a refusal: the check fails closed. `verify` returns at once; `done` runs later
// on the main thread, exactly once (not at all when the check object is destroyed first).
#include <QString>
#include <functional>

class OwnerCheck {
 public:
  enum class Outcome {
    allowed,      // the owner proved who they are
    refused,      // a wrong password, or the authority said no
    cancelled,    // the owner closed the question
    unavailable,  // no way to ask on this machine
    notRequired,  // the account has no password: there is nothing to ask for
  };
  virtual ~OwnerCheck() = default;

  // Whether a way to ask exists at all (polkit with an agent, or PAM).
  virtual bool available() const = 0;
  // Asks; `reason` is shown to the owner.
  virtual void verify(const QString& reason, std::function<void(Outcome)> done) = 0;
};

// Runs `action` on the main thread when the owner proves who they are, or when the
// account has no password to prove it with; every other outcome runs `denied` (when
// given) with it.
void runOwnerChecked(OwnerCheck& check, const QString& reason, std::function<void()> action,
                     std::function<void(OwnerCheck::Outcome)> denied = {});
