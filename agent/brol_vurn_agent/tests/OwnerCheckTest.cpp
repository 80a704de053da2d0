// The owner check's PAM path against service files of our own (pam_permit, pam_deny), and
// its polkit action as the install step lays it out.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QXmlStreamReader>
#include <map>
#include <QTemporaryDir>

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

// The password question answered, refused by PAM, or cancelled; the answer arrives on
// the main thread after the worker's check.
TEST_F(OwnerCheckPam, PasswordQuestionOutcomes) {
  struct Row {
    const char* service;
    std::optional<QString> password;
    OwnerCheck::Outcome expected;
  };
  const Row rows[] = {{"permit", QStringLiteral("pw"), OwnerCheck::Outcome::allowed},
                      {"deny", QStringLiteral("pw"), OwnerCheck::Outcome::refused},
                      {"permit", std::nullopt, OwnerCheck::Outcome::cancelled}};
  for (const auto& row : rows) {
    SystemOwnerCheck::Options options;
    options.usePolkit = false;
    options.pamService = row.service;
    options.pamConfdir = confdir();
    QString askedReason;
    options.askPassword = [&](const QString& reason, std::function<void(std::optional<QString>)> answer) {
      askedReason = reason;
      answer(row.password);
    };
    SystemOwnerCheck check(options);
    EXPECT_TRUE(check.available());
    std::optional<OwnerCheck::Outcome> got;
    check.verify(QStringLiteral("why"), [&](OwnerCheck::Outcome o) { got = o; });
    EXPECT_TRUE(state_test::waitUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(askedReason, QStringLiteral("why"));
  }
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
