#pragma once
// The owner check of this desktop. First PAM's password module is asked whether the
// account has a password at all: when it has none, owner authentication is unavailable
// here, the answer is `notRequired` and nobody is asked. Otherwise polkit's
// CheckAuthorization for our own action (the owner authenticates as themselves) when
// polkit knows the action and an authentication agent is there to answer; else the
// password question the check was given (the application's in-app dialog), each password
// checked by PAM (service "brol-vurn"; without its file Linux-PAM uses "other") on a
// worker thread; else "unavailable". The password never leaves this process and is
// never logged.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/owner/OwnerCheck.hpp"

// What the check of one typed password found.
enum class PasswordVerdict {
  allowed,         // the owner's password, and the account may be used
  wrong,           // not the owner's password
  expired,         // the password has expired: it must be changed before it is taken
  accountRefused,  // the account may not be used now (expired, or barred by the system's rules)
  serviceFailed,   // the authentication service could not check it (missing, or failing)
  unavailable,     // no PAM check for this user here at all
};

// One PAM authentication of `user` with `password`, then PAM's account check (blocking:
// run it off the GUI thread). A password that passed the authentication is right: a
// failed account check after it refuses the account (an expired or barred one; Debian's
// stack answers it with PAM_AUTH_ERR), never the password. `confdir`: a folder of PAM
// service files to use instead of /etc/pam.d (tests).
PasswordVerdict pamCheckPassword(const std::string& service, const std::string& user, const std::string& password,
                                 const std::optional<std::string>& confdir = std::nullopt);

// Whether PAM's password module lets `user` in without a password (blocking: run it off
// the GUI thread). pam_unix with "nullok" alone, in a stack of our own written for the
// call, so no module after it can count a failed attempt; the conversation answers no
// question, so for an account with a password the module stops at its prompt. Only an
// account whose password is empty gives true; every failure to ask gives false.
bool pamAccountHasNoPassword(const std::string& user);

class SystemOwnerCheck final : public OwnerCheck {
 public:
  static constexpr const char* kPolkitAction = "com.brolvane.vurn.auth-self";
  static constexpr const char* kPamService = "brol-vurn";

  // Checks one typed password; `reply` runs later on the main thread with the verdict.
  using PasswordCheck = std::function<void(const QString& password, std::function<void(PasswordVerdict)> reply)>;

  struct Options {
    bool usePolkit = true;
    std::string pamService = kPamService;
    std::optional<std::string> pamConfdir;  // none: /etc/pam.d
    // Asks for the password: each one typed goes to `check`, whose reply either ends the
    // question (`allowed` or `unavailable`: that outcome is the answer) or says why the
    // password was not taken and asks again; closing the question answers `cancelled`.
    // None: there is no way to ask for a password, and where polkit does not answer the
    // check answers `unavailable`.
    std::function<void(const QString& reason, PasswordCheck check, std::function<void(Outcome)> answer)> askPassword;
    // Whether the account has no password (called off the GUI thread); none:
    // pamAccountHasNoPassword.
    std::function<bool(const std::string& user)> accountHasNoPassword;
  };
  SystemOwnerCheck();
  explicit SystemOwnerCheck(Options options);

  bool available() const override;
  void verify(const QString& reason, std::function<void(Outcome)> done) override;

 private:
  void verifyAsked(const QString& reason, std::function<void(Outcome)> done);
  void verifyWithPam(const QString& reason, std::function<void(Outcome)> done);
  Options options_;
  // Answers that arrive after the check is gone are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // The account was found to have a password: not asked again in this process.
  bool hasPassword_ = false;
};
