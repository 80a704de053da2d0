// The owner check's PAM path against service files of our own (pam_permit, pam_deny), and
// its polkit action as the install step lays it out.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QFile>
#include <QProcess>
#include <QXmlStreamReader>
#include <map>
#include <QTemporaryDir>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "UserDatabaseLock.hpp"
#include "sshd_fixture.hpp"
#include "platform/owner/SystemOwnerCheck.hpp"
#include "ui/Localization.hpp"
#include "ui/OwnerPasswordDialog.hpp"

namespace {

class OwnerCheckPam : public ::testing::Test {
 protected:
  OwnerCheckPam() {
    qtTestApp();
    write("permit", "auth required pam_permit.so\naccount required pam_permit.so\n");
    write("deny", "auth required pam_deny.so\naccount required pam_permit.so\n");
    // Asks for a password and takes any.
    write("stress", "auth required pam_stress.so\naccount required pam_permit.so\n");
    // Takes the password "right" only; any other is a wrong password (pam_deny's answer).
    write("check-password", "#!/bin/sh\n[ \"$(tr -d '\\000')\" = right ]\n");
    QFile::setPermissions(dir_.filePath(QStringLiteral("check-password")), QFile::ReadOwner | QFile::ExeOwner);
    write("check", ("auth [success=1 default=ignore] pam_exec.so expose_authtok quiet " +
                    dir_.filePath(QStringLiteral("check-password")).toStdString() +
                    "\nauth requisite pam_deny.so\nauth required pam_permit.so\naccount required pam_permit.so\n")
                       .c_str());
    // Any password, but it has expired.
    write("expired", "auth required pam_permit.so\naccount required pam_stress.so expired\n");
    // Any password, but the system's rules bar every account.
    write("barred-rules", "-:ALL:ALL\n");
    write("barred", ("auth required pam_permit.so\naccount required pam_access.so accessfile=" +
                     dir_.filePath(QStringLiteral("barred-rules")).toStdString() + "\n")
                        .c_str());
    // The same rules in the layout of Debian's common-account: the refusal is ignored and
    // pam_deny answers with an authentication failure instead.
    write("barred-debian", ("auth required pam_permit.so\naccount [success=1 new_authtok_reqd=done default=ignore] "
                            "pam_access.so accessfile=" +
                            dir_.filePath(QStringLiteral("barred-rules")).toStdString() +
                            "\naccount requisite pam_deny.so\naccount required pam_permit.so\n")
                               .c_str());
    // The authentication service fails: a module that is not installed, or one that fails.
    write("missing", "auth required pam_brol_vurn_not_installed.so\naccount required pam_permit.so\n");
    write("failing", "auth required pam_exec.so quiet /bin/false\naccount required pam_permit.so\n");
  }
  void write(const char* name, const std::string& body) {
    QFile f(dir_.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body.c_str());
  }
  std::string confdir() const { return dir_.path().toStdString(); }
  // The in-app question checked by the PAM service `service` of the test's folder, for an
  // account that has a password.
  SystemOwnerCheck::Options questionOptions(const char* service) const {
    SystemOwnerCheck::Options options;
    options.usePolkit = false;
    options.pamService = service;
    options.pamConfdir = confdir();
    options.accountHasNoPassword = [](const std::string&) { return false; };
    options.askPassword = askOwnerPassword;
    return options;
  }

  QTemporaryDir dir_;
};

// The password question on screen, if one is.
QDialog* shownPasswordQuestion() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("ownerPasswordDialog") && w->isVisible()) return qobject_cast<QDialog*>(w);
  return nullptr;
}

// What PAM answers, told apart: a wrong password is not an expired one, an account the
// system bars (also when the account check's refusal comes as an authentication failure,
// after a password that passed), or an authentication service that cannot check.
TEST_F(OwnerCheckPam, PamAnswersToldApart) {
  struct Row {
    const char* service;
    const char* user;
    const char* password;
    PasswordVerdict verdict;
  };
  const Row rows[] = {
      {"permit", "root", "anything", PasswordVerdict::allowed},
      {"deny", "root", "anything", PasswordVerdict::wrong},
      {"check", "root", "right", PasswordVerdict::allowed},
      {"check", "root", "wrong", PasswordVerdict::wrong},
      {"expired", "root", "anything", PasswordVerdict::expired},
      {"barred", "root", "anything", PasswordVerdict::accountRefused},
      {"barred-debian", "root", "anything", PasswordVerdict::accountRefused},
      {"missing", "root", "anything", PasswordVerdict::serviceFailed},
      {"failing", "root", "anything", PasswordVerdict::serviceFailed},
      {"permit", "", "anything", PasswordVerdict::unavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.service) + " " + row.password);
    EXPECT_EQ(pamCheckPassword(row.service, row.user, row.password, confdir()), row.verdict);
  }
}

// The system's own stack (the application's service falls back to "other": Debian's
// common-auth and common-account) on a throwaway account, checked by that account itself
// as the application checks its user: the right password of an account that has expired
// (chage -E 0) refuses the account, not the password; a wrong one is wrong all the same;
// a password that has expired (chage -d 0) says so.
TEST_F(OwnerCheckPam, TheSystemsStackTellsTheAccountsStateFromAWrongPassword) {
  if (geteuid() != 0) SKIP_FOR_MISSING_PEER("needs root to make a throwaway account");
  const auto user = sshd_fixture::TestUser::create(dir_.filePath(QStringLiteral("user")).toStdString());
  const passwd* pw = getpwnam(user->name.c_str());
  ASSERT_NE(pw, nullptr);
  const gid_t gid = pw->pw_gid;
  using V = PasswordVerdict;
  struct Row {
    const char* state;  // the command that puts the account in it (the user's name after it)
    bool rightPassword;
    V verdict;
  };
  const Row rows[] = {
      {"", true, V::allowed},
      {"", false, V::wrong},
      {"chage -E 0", true, V::accountRefused},
      {"chage -E 0", false, V::wrong},
      {"chage -d 0", true, V::expired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(*row.state ? row.state : "usable") + (row.rightPassword ? ", right" : ", wrong"));
    {
      UserDbLock lock;
      ASSERT_EQ(sshd_fixture::run("chage -E -1 -d $(date +%F) " + user->name).status, 0);
      if (*row.state) { ASSERT_EQ(sshd_fixture::run(std::string(row.state) + " " + user->name).status, 0); }
    }
    const std::string password = row.rightPassword ? user->password : "not-" + user->password;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(gid) != 0 || setuid(user->uid) != 0) _exit(100);
      _exit(static_cast<int>(pamCheckPassword(SystemOwnerCheck::kPamService, user->name, password)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "cannot become the account";
    EXPECT_EQ(static_cast<V>(WEXITSTATUS(status)), row.verdict);
  }
}

// PAM's password module on accounts of a password database of the test's own (bind-mounted
// over /etc/passwd and /etc/shadow in a mount namespace of a child process): only the
// account whose password is empty has none; a set password and a locked one are asked for.
TEST_F(OwnerCheckPam, PamTellsWhetherTheAccountHasAPassword) {
  if (geteuid() != 0) SKIP_FOR_MISSING_PEER("needs root to read /etc/shadow and to mount");
  const QString passwd = dir_.filePath(QStringLiteral("passwd"));
  const QString shadow = dir_.filePath(QStringLiteral("shadow"));
  {
    QFile p(passwd), s(shadow);
    ASSERT_TRUE(p.open(QIODevice::WriteOnly) && s.open(QIODevice::WriteOnly));
    p.write("root:x:0:0:root:/root:/bin/sh\n"
            "nopass:x:4201:4201::/nonexistent:/bin/sh\n"
            "withpass:x:4202:4202::/nonexistent:/bin/sh\n"
            "locked:x:4203:4203::/nonexistent:/bin/sh\n");
    // "withpass" has the SHA-512 hash of "secret".
    s.write("root:*:19000:0:99999:7:::\n"
            "nopass::19000:0:99999:7:::\n"
            "withpass:$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq.H91p5hVO1:19000:0:99999:7:::\n"
            "locked:!:19000:0:99999:7:::\n");
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.toUtf8().constData(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(shadow.toUtf8().constData(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
      _exit(100);
    // Bit set = "has no password" for the account.
    int bits = 0;
    const char* users[] = {"nopass", "withpass", "locked", "root", "nobody-here"};
    for (int i = 0; i < 5; ++i)
      if (pamAccountHasNoPassword(users[i])) bits |= 1 << i;
    _exit(bits);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) SKIP_FOR_MISSING_PEER("no private mount namespace here");
  EXPECT_EQ(WEXITSTATUS(status), 1) << "only nopass has no password";
}

// The password question answered, a wrong password answered again, or the question
// closed; each answer is checked by PAM on a worker and comes back on the main thread. An
// account without a password is never asked: owner authentication is unavailable there,
// and the guarded action runs.
TEST_F(OwnerCheckPam, PasswordQuestionOutcomes) {
  struct Row {
    const char* service;
    bool noPassword;
    std::vector<std::optional<QString>> typed;  // none: the question is closed
    std::vector<PasswordVerdict> checked;       // what PAM said of each password
    OwnerCheck::Outcome expected;
  };
  using O = OwnerCheck::Outcome;
  using V = PasswordVerdict;
  const Row rows[] = {
      {"check", false, {QStringLiteral("right")}, {V::allowed}, O::allowed},
      {"check", false, {QStringLiteral("wrong"), QStringLiteral("right")}, {V::wrong, V::allowed}, O::allowed},
      {"check", false, {QStringLiteral("wrong"), std::nullopt}, {V::wrong}, O::cancelled},
      {"deny", false, {QStringLiteral("pw"), QStringLiteral("pw"), std::nullopt}, {V::wrong, V::wrong}, O::cancelled},
      {"expired", false, {QStringLiteral("pw"), std::nullopt}, {V::expired}, O::cancelled},
      {"stress", false, {std::nullopt}, {}, O::cancelled},
      {"deny", true, {QStringLiteral("pw")}, {}, O::notRequired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.service) + ", " + std::to_string(row.typed.size()) + " answers" +
                 (row.noPassword ? ", without a password" : ""));
    SystemOwnerCheck::Options options;
    options.usePolkit = false;
    options.pamService = row.service;
    options.pamConfdir = confdir();
    int probes = 0;
    options.accountHasNoPassword = [&probes, no = row.noPassword](const std::string& user) {
      EXPECT_FALSE(user.empty());
      ++probes;
      return no;
    };
    int questions = 0;
    std::vector<V> checked;
    // The owner types the row's answers one after the other, each after PAM's reply to
    // the one before.
    SystemOwnerCheck::PasswordCheck asked;
    std::function<void(O)> answered;
    std::function<void(size_t)> type = [&](size_t i) {
      if (i >= row.typed.size() || !row.typed[i]) {
        answered(O::cancelled);
        return;
      }
      asked(*row.typed[i], [&, i](V verdict) {
        checked.push_back(verdict);
        if (verdict == V::allowed) answered(O::allowed);
        else type(i + 1);
      });
    };
    options.askPassword = [&](const QString& reason, SystemOwnerCheck::PasswordCheck check,
                              std::function<void(O)> answer) {
      EXPECT_EQ(reason, QStringLiteral("why"));
      ++questions;
      asked = std::move(check);
      answered = std::move(answer);
      type(0);
    };
    SystemOwnerCheck check(options);
    EXPECT_TRUE(check.available());
    for (int round = 0; round < 2; ++round) {
      checked.clear();
      std::optional<O> got;
      check.verify(QStringLiteral("why"), [&](O o) { got = o; });
      EXPECT_TRUE(state_test::waitUntil([&] { return got.has_value(); }));
      EXPECT_EQ(got, row.expected);
      EXPECT_EQ(checked, row.checked);
    }
    EXPECT_EQ(questions, row.noPassword ? 0 : 2);
    // An account with a password is looked at once; one without, at every check.
    EXPECT_EQ(probes, row.noPassword ? 2 : 1);
    // The guarded action runs for the owner and for an account without a password.
    bool ran = false, finished = false;
    runOwnerChecked(
        check, QStringLiteral("why"),
        [&] {
          ran = true;
          finished = true;
        },
        [&](O) { finished = true; });
    EXPECT_TRUE(state_test::waitUntil([&] { return finished; }));
    EXPECT_EQ(ran, row.expected == O::allowed || row.expected == O::notRequired);
  }
}

// The question as the owner sees it, in English: its title and reason whole, the field's
// placeholder; a wrong password leaves it open and says so, the right one closes it and
// allows.
TEST_F(OwnerCheckPam, TheQuestionSaysAWrongPasswordAndTakesAnother) {
  setCurrentAgentLang(AgentLang::en);
  SystemOwnerCheck check(questionOptions("check"));
  std::optional<OwnerCheck::Outcome> got;
  check.verify(L("查看连接密钥需要验证身份"), [&](OwnerCheck::Outcome o) { got = o; });
  QDialog* dialog = nullptr;
  ASSERT_TRUE(state_test::waitUntil([&] { return (dialog = shownPasswordQuestion()) != nullptr; }));
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Verify your identity"));
  // Room for the title in a title bar, with the window's buttons beside it.
  EXPECT_GE(dialog->width(), dialog->fontMetrics().horizontalAdvance(dialog->windowTitle()) + 200);
  auto* title = dialog->findChild<QLabel*>(QStringLiteral("ownerPasswordTitle"));
  auto* reason = dialog->findChild<QLabel*>(QStringLiteral("ownerPasswordReason"));
  auto* message = dialog->findChild<QLabel*>(QStringLiteral("ownerPasswordMessage"));
  auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("ownerPassword"));
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  ASSERT_TRUE(title && reason && message && field && buttons);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  EXPECT_EQ(title->text(), QStringLiteral("Verify your identity"));
  EXPECT_GE(title->width(), title->sizeHint().width());
  EXPECT_EQ(reason->text(), QStringLiteral("Showing the connection key requires verifying your identity"));
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Enter your password"));
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ok->text(), QStringLiteral("OK"));
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
  EXPECT_FALSE(ok->isEnabled());
  EXPECT_TRUE(message->isHidden());

  field->setText(QStringLiteral("wrong"));
  ok->click();
  EXPECT_FALSE(field->isEnabled());
  EXPECT_EQ(message->text(), QStringLiteral("Verifying…"));
  ASSERT_TRUE(state_test::waitUntil([&] { return message->text() != QStringLiteral("Verifying…"); }));
  EXPECT_EQ(message->text(), QStringLiteral("That password is not correct. Try again."));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_FALSE(got.has_value());

  QPointer<QDialog> open(dialog);
  field->setText(QStringLiteral("right"));
  ok->click();
  ASSERT_TRUE(state_test::waitUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got, OwnerCheck::Outcome::allowed);
  EXPECT_TRUE(state_test::waitUntil([&] { return open.isNull(); }));
  setCurrentAgentLang(std::nullopt);
}

// A password that PAM did not take for another reason than being wrong: the question says
// why, in English, and stays open for another try until the owner closes it.
TEST_F(OwnerCheckPam, TheQuestionSaysWhyAPasswordWasNotTaken) {
  setCurrentAgentLang(AgentLang::en);
  struct Row {
    const char* service;
    const char* said;
  };
  const Row rows[] = {
      {"check", "That password is not correct. Try again."},
      {"expired", "Your password has expired. Change it, then try again."},
      {"barred", "This account can't be used to verify your identity right now (it may have expired or been disabled)."},
      {"missing", "The authentication service couldn't check the password. Try again later."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    SystemOwnerCheck check(questionOptions(row.service));
    std::optional<OwnerCheck::Outcome> got;
    check.verify(QStringLiteral("why"), [&](OwnerCheck::Outcome o) { got = o; });
    QDialog* dialog = nullptr;
    ASSERT_TRUE(state_test::waitUntil([&] { return (dialog = shownPasswordQuestion()) != nullptr; }));
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("ownerPasswordMessage"));
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("ownerPassword"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(message && field && buttons);
    field->setText(QStringLiteral("wrong"));
    buttons->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(state_test::waitUntil([&] { return message->text() != QStringLiteral("Verifying…"); }));
    EXPECT_EQ(message->text(), QString::fromUtf8(row.said));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(field->isEnabled());
    EXPECT_FALSE(got.has_value());
    QPointer<QDialog> open(dialog);
    buttons->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(state_test::waitUntil([&] { return got.has_value() && open.isNull(); }));
    EXPECT_EQ(got, OwnerCheck::Outcome::cancelled);
  }
  setCurrentAgentLang(std::nullopt);
}

// A check given no password question has no way to ask: an account with a password gets
// "unavailable" at once (nothing shown, the guarded action refused); an account without
// one needs no question.
TEST_F(OwnerCheckPam, WithoutAPasswordQuestionTheAnswerIsUnavailable) {
  using O = OwnerCheck::Outcome;
  for (const bool noPassword : {false, true}) {
    SCOPED_TRACE(noPassword ? "without a password" : "with a password");
    SystemOwnerCheck::Options options = questionOptions("permit");
    options.askPassword = nullptr;
    options.accountHasNoPassword = [noPassword](const std::string&) { return noPassword; };
    SystemOwnerCheck check(options);
    std::optional<O> got;
    check.verify(QStringLiteral("why"), [&](O o) { got = o; });
    ASSERT_TRUE(state_test::waitUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got, noPassword ? O::notRequired : O::unavailable);
    EXPECT_EQ(shownPasswordQuestion(), nullptr);
    std::optional<bool> ran;
    runOwnerChecked(
        check, QStringLiteral("why"), [&] { ran = true; }, [&](O) { ran = false; });
    ASSERT_TRUE(state_test::waitUntil([&] { return ran.has_value(); }));
    EXPECT_EQ(*ran, noPassword);
  }
}

// A check that is gone before PAM has answered answers nothing.
TEST_F(OwnerCheckPam, NoAnswerAfterTheCheckIsGone) {
  SystemOwnerCheck::Options options;
  options.usePolkit = false;
  options.accountHasNoPassword = [](const std::string&) { return true; };
  bool answered = false;
  {
    SystemOwnerCheck check(options);
    check.verify(QStringLiteral("why"), [&](OwnerCheck::Outcome) { answered = true; });
  }
  state_test::pump(std::chrono::milliseconds(500));
  EXPECT_FALSE(answered);
}

// The install step puts the action in the folder polkit reads (whatever the prefix),
// under the id the check asks polkit about, for the owner to authenticate as themselves.
TEST(OwnerCheckPolkit, TheInstallStepPutsTheActionWherePolkitReadsIt) {
  QTemporaryDir dest;
  QProcess install;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DESTDIR"), dest.path());
  install.setProcessEnvironment(env);
  install.start(QStringLiteral(BVA_CMAKE_COMMAND),
                {QStringLiteral("--install"), QStringLiteral(BVA_BUILD_DIR), QStringLiteral("--component"),
                 QStringLiteral("polkit")});
  ASSERT_TRUE(install.waitForFinished(60000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

  const QString actions = QStringLiteral(BVA_POLKIT_ACTIONS_DIR);
  EXPECT_EQ(actions, QStringLiteral("/usr/share/polkit-1/actions"));  // polkit's own, not under the prefix
  QFile file(dest.path() + actions + QStringLiteral("/com.brolvane.vurn.policy"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(file.fileName());
  QXmlStreamReader xml(&file);
  QStringList ids;
  std::map<QString, QString> defaults;
  QString section;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    const QString name = xml.name().toString();
    if (name == QLatin1String("action")) ids << xml.attributes().value(QLatin1String("id")).toString();
    if (name == QLatin1String("defaults")) section = name;
    else if (section == QLatin1String("defaults") && name.startsWith(QLatin1String("allow_")))
      defaults[name] = xml.readElementText();
  }
  ASSERT_FALSE(xml.hasError()) << qPrintable(xml.errorString());
  EXPECT_EQ(ids, QStringList{QString::fromLatin1(SystemOwnerCheck::kPolkitAction)});
  const std::map<QString, QString> selfOnly{{QStringLiteral("allow_any"), QStringLiteral("auth_self")},
                                            {QStringLiteral("allow_inactive"), QStringLiteral("auth_self")},
                                            {QStringLiteral("allow_active"), QStringLiteral("auth_self")}};
  EXPECT_EQ(defaults, selfOnly);
}

}  // namespace
