#pragma once
// The owner check of this desktop: polkit's CheckAuthorization for our own action (the
// owner authenticates as themselves) when polkit knows the action and an authentication
// agent is there to answer; else an in-app password question checked by PAM (service
// "brol-vurn"; without its file Linux-PAM uses "other") on a worker thread; else
// "unavailable". The password never leaves this process and is never logged.
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "platform/owner/OwnerCheck.hpp"

// One PAM authentication of `user` with `password` (blocking: run it off the GUI thread).
// `confdir`: a folder of PAM service files to use instead of /etc/pam.d (tests).
OwnerCheck::Outcome pamCheckPassword(const std::string& service, const std::string& user, const std::string& password,
                                     const std::optional<std::string>& confdir = std::nullopt);

class SystemOwnerCheck final : public OwnerCheck {
 public:
  static constexpr const char* kPolkitAction = "com.brolvane.vurn.auth-self";
  static constexpr const char* kPamService = "brol-vurn";

  struct Options {
    bool usePolkit = true;
    std::string pamService = kPamService;
    std::optional<std::string> pamConfdir;  // none: /etc/pam.d
    // Asks for the password in a dialog; none: a modal QInputDialog-like dialog.
    std::function<void(const QString& reason, std::function<void(std::optional<QString>)> answer)> askPassword;
  };
  SystemOwnerCheck();
  explicit SystemOwnerCheck(Options options);

  bool available() const override;
  void verify(const QString& reason, std::function<void(Outcome)> done) override;

 private:
  void verifyWithPam(const QString& reason, std::function<void(Outcome)> done);
  Options options_;
};
