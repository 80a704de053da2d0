// The owner check's PAM path against service files of our own (pam_permit, pam_deny), and
// its polkit action as the install step lays it out.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QXmlStreamReader>
#include <map>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "platform/owner/SystemOwnerCheck.hpp"

namespace {

class OwnerCheckPam : public ::testing::Test {
 protected:
  OwnerCheckPam() {
    qtTestApp();
    write("permit", "auth required pam_permit.so\naccount required pam_permit.so\n");
    write("deny", "auth required pam_deny.so\naccount required pam_permit.so\n");
    // Asks for a password and takes any.
    write("stress", "auth required pam_stress.so\naccount required pam_permit.so\n");
  }
  void write(const char* name, const char* body) {
    QFile f(dir_.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
  }
  std::string confdir() const { return dir_.path().toStdString(); }

  QTemporaryDir dir_;
};

TEST_F(OwnerCheckPam, PermitAndDenyServices) {
  EXPECT_EQ(pamCheckPassword("permit", "root", "anything", confdir()), OwnerCheck::Outcome::allowed);
  EXPECT_EQ(pamCheckPassword("deny", "root", "anything", confdir()), OwnerCheck::Outcome::refused);
  EXPECT_EQ(pamCheckPassword("permit", "", "anything", confdir()), OwnerCheck::Outcome::unavailable);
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

// The password question answered, refused by PAM, or cancelled; the answer arrives on
// the main thread after the worker's check. An account without a password is never asked:
// owner authentication is unavailable there, and the guarded action runs.
TEST_F(OwnerCheckPam, PasswordQuestionOutcomes) {
  struct Row {
    const char* service;
    bool noPassword;
    std::optional<QString> password;
    OwnerCheck::Outcome expected;
  };
  const Row rows[] = {{"stress", false, QStringLiteral("pw"), OwnerCheck::Outcome::allowed},
                      {"deny", false, QStringLiteral("pw"), OwnerCheck::Outcome::refused},
                      {"stress", false, std::nullopt, OwnerCheck::Outcome::cancelled},
                      {"deny", true, QStringLiteral("pw"), OwnerCheck::Outcome::notRequired}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.service) + (row.noPassword ? " without a password" : ""));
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
    options.askPassword = [&](const QString& reason, std::function<void(std::optional<QString>)> answer) {
      EXPECT_EQ(reason, QStringLiteral("why"));
      ++questions;
      answer(row.password);
    };
    SystemOwnerCheck check(options);
    EXPECT_TRUE(check.available());
    for (int round = 0; round < 2; ++round) {
      std::optional<OwnerCheck::Outcome> got;
      check.verify(QStringLiteral("why"), [&](OwnerCheck::Outcome o) { got = o; });
      EXPECT_TRUE(state_test::waitUntil([&] { return got.has_value(); }));
      EXPECT_EQ(got, row.expected);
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
        [&](OwnerCheck::Outcome) { finished = true; });
    EXPECT_TRUE(state_test::waitUntil([&] { return finished; }));
    EXPECT_EQ(ran, row.expected == OwnerCheck::Outcome::allowed || row.expected == OwnerCheck::Outcome::notRequired);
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
