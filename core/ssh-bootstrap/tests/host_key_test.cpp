#include <gtest/gtest.h>

#include "brolvane/common/encoding.hpp"
#include "ssh_bootstrap/host_key.hpp"

using namespace ssh_bootstrap;

TEST(HostKeyTest, FingerprintForm) {
  // SHA-256 of nothing, as OpenSSH would print it.
  EXPECT_EQ(fingerprint_of_blob({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  auto fp = fingerprint_of_blob(brolvane::common::as_bytes("ssh-ed25519 blob"));
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_NE(fp.back(), '=');
  EXPECT_EQ(fp, fingerprint_of_blob(brolvane::common::as_bytes("ssh-ed25519 blob")));
}

TEST(HostKeyTest, MismatchRules) {
  const std::string real = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  ObservedHostKey cell;
  // Nothing observed yet (the connection failed before key exchange): no mismatch.
  EXPECT_FALSE(host_key_mismatch(std::string("SHA256:x"), cell));
  cell.record(real);
  EXPECT_FALSE(host_key_mismatch(std::nullopt, cell));
  EXPECT_FALSE(host_key_mismatch(real, cell));
  std::string lower = real;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& expected : {lower, real + "\n", real.substr(7), real + "=", std::string(), " " + real}) {
    auto e = host_key_mismatch(expected, cell);
    ASSERT_TRUE(e) << expected;
    EXPECT_EQ(*e, SshError(SshError::HostKeyMismatch{expected, real}));
  }
}

TEST(HostKeyTest, HandlerRecordsRejectedKeyToo) {
  auto cell = std::make_shared<ObservedHostKey>();
  ClientHandler h{std::string("SHA256:nope"), cell};
  EXPECT_FALSE(h.check_server_key(nullptr));
  EXPECT_TRUE(cell->get().has_value());
}
