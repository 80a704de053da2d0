// The owner check's PAM path against service files of our own (pam_permit, pam_deny).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

}  // namespace
