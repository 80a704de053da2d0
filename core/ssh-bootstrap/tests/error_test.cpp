#include <gtest/gtest.h>

#include "ssh_bootstrap/error.hpp"

using ssh_bootstrap::SshError;

TEST(SshErrorTest, DisplayTextsAndOrder) {
  struct Case {
    SshError error;
    size_t index;
    std::string text;
  };
  const Case cases[] = {
      {SshError::AuthFailed{}, 0, "authentication failed"},
      {SshError::Connect{"refused"}, 1, "connection failed: refused"},
      {SshError::Connect{""}, 1, "connection failed: "},
      {SshError::Exec{"x {} y"}, 2, "exec failed: x {} y"},
      {SshError::Key{"bad"}, 3, "could not load private key: bad"},
      {SshError::MoshConnectNotFound{"no output from server"}, 4, "MOSH CONNECT line not found (no output from server)"},
      {SshError::MoshConnectMalformed{}, 5, "MOSH CONNECT line malformed"},
      {SshError::Timeout{}, 6, "timeout"},
      {SshError::HostKeyMismatch{"SHA256:a", "SHA256:b"}, 7, "host key mismatch: expected SHA256:a, got SHA256:b"},
      {SshError::EtIdPasskeyNotFound{"z"}, 8, "etterminal IDPASSKEY line not found (z)"},
      {SshError::EtIdPasskeyMalformed{}, 9, "etterminal IDPASSKEY payload malformed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.index(), c.index) << c.text;
  }
}
