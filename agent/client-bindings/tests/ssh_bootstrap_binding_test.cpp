/*
 * Checks how the SSH bootstrap binding converts error codes and credentials, and how it answers
 * arguments that rule out an attempt. No SSH server is needed, because the calls made here end in
 * an error that the arguments alone decide.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "brolvane_bootstrap/ssh_bootstrap.hpp"

using namespace brolvane_bootstrap;
namespace e = brolvane_bootstrap::ssh_bootstrap_error;

TEST(SshBootstrapErrorTest, FromCode) {
  // Codes 2 to 11 have a case of their own; authenticationFailed and timeout drop the message. The
  // neighbours 1 and 12, like 0 and -1, become unknown, which keeps both number and text.
  const std::pair<int32_t, SshBootstrapError> cases[] = {
      {2, e::authenticationFailed{}}, {3, e::connectionFailed{"m"}}, {4, e::execFailed{"m"}},
      {5, e::keyLoadFailed{"m"}},     {6, e::moshConnect{"m"}},      {7, e::timeout{}},
      {8, e::runtime{"m"}},           {9, e::hostKeyMismatch{"m"}},  {10, e::etRegisterFailed{"m"}},
      {11, e::etConnectFailed{"m"}},  {1, e::unknown{1, "m"}},       {12, e::unknown{12, "m"}},
      {0, e::unknown{0, "m"}},        {-1, e::unknown{-1, "m"}},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(ssh_bootstrap_error_from(code, "m"), expected) << code;
}

TEST(SshBootstrapErrorTest, TextForm) {
  EXPECT_EQ(to_string(e::timeout{}), "timeout");
  EXPECT_EQ(to_string(e::authenticationFailed{}), "authenticationFailed");
  EXPECT_EQ(to_string(e::hostKeyMismatch{"host key mismatch: expected a, got b"}),
            "hostKeyMismatch(\"host key mismatch: expected a, got b\")");
  EXPECT_EQ(to_string(e::unknown{1, "null host"}), "unknown(1, \"null host\")");
  // An empty message still prints its quotes, so it differs from a case that carries none.
  EXPECT_EQ(to_string(e::connectionFailed{""}), "connectionFailed(\"\")");
}

TEST(EncodedAuthTest, ArgumentGroup) {
  // The kind tells which pointers count, and those that do not apply stay null.
  EncodedAuth pw(ssh_authentication::password{"secret"});
  EXPECT_EQ(pw.kind, 0);
  EXPECT_STREQ(pw.password, "secret");
  EXPECT_EQ(pw.privateKey, nullptr);
  EXPECT_EQ(pw.passphrase, nullptr);

  EncodedAuth key(ssh_authentication::privateKey{"KEY", std::nullopt});
  EXPECT_EQ(key.kind, 1);
  EXPECT_EQ(key.password, nullptr);
  EXPECT_STREQ(key.privateKey, "KEY");
  EXPECT_EQ(key.passphrase, nullptr);

  EncodedAuth empty_pass(ssh_authentication::privateKey{"KEY", std::string()});
  // An empty passphrase is not the same as none: it arrives as a pointer to "", while a missing
  // one is null.
  ASSERT_NE(empty_pass.passphrase, nullptr);
  EXPECT_STREQ(empty_pass.passphrase, "");

  // The explicit length 5 keeps the zero byte inside the string. Read as a C string, the password
  // ends there, leaving "ab".
  EncodedAuth cut(ssh_authentication::password{std::string("ab\0cd", 5)});
  EXPECT_STREQ(cut.password, "ab");

  EncodedAuth none(ssh_authentication::none{});
  EXPECT_EQ(none.kind, 2);
  EXPECT_EQ(none.password, nullptr);
}

TEST(SshBootstrapBindingTest, CErrorsArriveAsThrownCases) {
  // Out-of-range values never reach the library; a zero time limit is "timeout".
  SshConnectionTarget t{"127.0.0.1", 70000, "u", ssh_authentication::none{}, std::nullopt};
  // Port 70000 is above 65535, the highest there is.
  auto r = SshBootstrap().bootstrap(t, "mosh-server", 5).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<e::unknown>(r.error()));
  // With a valid port, only the zero time limit is left to cause the error.
  t.port = 22;
  auto zero = SshBootstrap().bootstrap(t, "mosh-server", 0).get();
  EXPECT_EQ(zero.error(), SshBootstrapError(e::timeout{}));
  EXPECT_EQ(SshHostKey::probe("127.0.0.1", 22, 0).get().error(), SshBootstrapError(e::timeout{}));
  EXPECT_TRUE(std::holds_alternative<e::unknown>(SshHostKey::probe("127.0.0.1", -1, 5).get().error()));
}
