// brolvane_ssh_bootstrap and brolvane_ssh_probe_host_key against sshd on loopback.
#include <gtest/gtest.h>

#include <string>

#include "brolvane.h"
#include "sshd_fixture.hpp"

using sshd_fixture::Environment;

namespace {

// A copy of the C result that owns its strings. The session key is reduced to whether all its
// bytes are zero, and the optionals keep a null pointer apart from an empty text.
struct Mosh {
  uint16_t port;
  bool key_zero;
  int32_t code;
  std::optional<std::string> message;
  std::optional<std::string> fingerprint;
};

// Takes over the result: the strings are copied first and freed after, each once. The caller must
// not use the pointers of the struct it passed in again.
Mosh take(BrolvaneMoshConnectResult r) {
  Mosh m{r.udp_port, true, r.error_code, std::nullopt, std::nullopt};
  // Starts as true and is cleared by the first byte that is not zero; later bytes cannot set it
  // again.
  for (uint8_t b : r.session_key) m.key_zero = m.key_zero && b == 0;
  if (r.error_message) m.message = r.error_message;
  if (r.host_key_fingerprint) m.fingerprint = r.host_key_fingerprint;
  brolvane_free_string(r.error_message);
  brolvane_free_string(r.host_key_fingerprint);
  return m;
}

struct Str {
  std::optional<std::string> value;
  int32_t code;
  std::optional<std::string> message;
};

// The same rule of ownership for the other result type: copy, then free. The type of the argument
// picks the overload.
Str take(BrolvaneStringResult r) {
  Str s{std::nullopt, r.error_code, std::nullopt};
  if (r.value) s.value = r.value;
  if (r.error_message) s.message = r.error_message;
  brolvane_free_string(r.value);
  brolvane_free_string(r.error_message);
  return s;
}

// Connects to the fixture's target port and passes no passphrase. Kind 0 logs in with the password
// and kind 1 with the key; the tests pass null for the one that is not used.
Mosh boot(const char* host, const char* user, uint8_t kind, const char* password, const char* key,
          const char* server, const char* expected, uint32_t secs = 20) {
  auto& env = Environment::get();
  return take(brolvane_ssh_bootstrap(host, env.target->port(), user, kind, password, key, nullptr, server, expected,
                                     secs));
}

}  // namespace

// Argument checks come before any network activity (port 1 would refuse anyway).
TEST(SshFfiArgs, MissingArgumentsAndBadAuthGroups) {
  struct Case {
    const char* host;
    const char* user;
    uint8_t kind;
    const char* key;
    int32_t code;
    const char* message;
  };
  // The rows also fix the order of the checks: with host and user both null, the host is reported.
  // Text that is not UTF-8 counts as null: 0xff cannot occur in UTF-8, and 0xc3 needs a second
  // byte after it. A missing argument is code 1, an unknown kind code 2.
  const Case cases[] = {
      {nullptr, "u", 0, nullptr, 1, "null host"},
      {"\xff\xfe", "u", 0, nullptr, 1, "null host"},
      {nullptr, nullptr, 0, nullptr, 1, "null host"},
      {"127.0.0.1", nullptr, 0, nullptr, 1, "null user"},
      {"127.0.0.1", "\xc3", 0, nullptr, 1, "null user"},
      {"127.0.0.1", "u", 1, nullptr, 1, "null key material"},
      {"127.0.0.1", "u", 7, nullptr, 2, "unknown auth kind"},
  };
  for (const auto& c : cases) {
    auto m = take(brolvane_ssh_bootstrap(c.host, 1, c.user, c.kind, nullptr, c.key, nullptr, nullptr, nullptr, 5));
    EXPECT_EQ(m.code, c.code) << c.message;
    // An optional compared with a C string: a missing message is unequal to any text, so a null
    // pointer fails here as well.
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.port, 0);
    EXPECT_TRUE(m.key_zero);
    EXPECT_FALSE(m.fingerprint);
  }
  auto p = take(brolvane_ssh_probe_host_key(nullptr, 22, 5));
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.message, "null host");
  EXPECT_FALSE(p.value);
}

TEST(SshFfiE2E, ProbeThenBootstrapWithThatFingerprint) {
  auto& env = Environment::get();
  auto p = take(brolvane_ssh_probe_host_key("127.0.0.1", env.target->port(), 10));
  ASSERT_EQ(p.code, 0) << p.message.value_or("");
  ASSERT_TRUE(p.value);
  EXPECT_FALSE(p.message);
  EXPECT_EQ(*p.value, env.target->keygen_fingerprint());

  const std::string& user = env.user->name;
  // The probed fingerprint goes back in as the expected key, the way a caller pins a host after a
  // first look. The server program is null, and a mosh-server is still started.
  auto m = boot("127.0.0.1", user.c_str(), 0, env.user->password.c_str(), nullptr, nullptr, p.value->c_str());
  ASSERT_EQ(m.code, 0) << m.message.value_or("");
  EXPECT_FALSE(m.message);
  EXPECT_NE(m.port, 0);
  EXPECT_FALSE(m.key_zero);
  EXPECT_EQ(m.fingerprint, p.value);

  // Without an expected key the result still carries the fingerprint, and it equals the probed
  // one.
  auto k = boot("127.0.0.1", user.c_str(), 1, nullptr, env.user->keys.ed25519.c_str(), "mosh-server", nullptr);
  ASSERT_EQ(k.code, 0) << k.message.value_or("");
  EXPECT_EQ(k.fingerprint, p.value);
}

TEST(SshFfiE2E, FailureCodes) {
  auto& env = Environment::get();
  const std::string real = env.target->keygen_fingerprint();
  const char* user = env.user->name.c_str();
  const char* pw = env.user->password.c_str();

  // An expected fingerprint that is not UTF-8 is a mismatch, not "no check".
  auto bad = boot("127.0.0.1", user, 0, pw, nullptr, nullptr, "SHA256:\xff\xfe");
  EXPECT_EQ(bad.code, 9) << bad.message.value_or("");
  ASSERT_TRUE(bad.message);
  // The real fingerprint in the message shows that the server's key was received and compared, and
  // that the argument was not rejected beforehand.
  EXPECT_NE(bad.message->find("got " + real), std::string::npos) << *bad.message;
  EXPECT_FALSE(bad.fingerprint);

  auto empty = boot("127.0.0.1", user, 0, pw, nullptr, nullptr, "");
  EXPECT_EQ(empty.code, 9);
  EXPECT_EQ(empty.message, "host key mismatch: expected , got " + real);

  // NULL password is the empty password: the server refuses it.
  auto nopw = boot("127.0.0.1", user, 0, nullptr, nullptr, nullptr, nullptr);
  // The unknown auth kind in the argument test above has code 2 as well; the message tells the two
  // apart.
  EXPECT_EQ(nopw.code, 2);
  EXPECT_EQ(nopw.message, "authentication failed");

  auto missing = boot("127.0.0.1", user, 0, pw, nullptr, "/nonexistent/mosh-server", real.c_str());
  EXPECT_EQ(missing.code, 6);
  ASSERT_TRUE(missing.message);
  // Just the beginning is compared, since the rest is the remote shell's own wording.
  EXPECT_EQ(missing.message->rfind("MOSH CONNECT line not found (remote exited with status 127; ", 0), 0u)
      << *missing.message;

  auto zero = boot("127.0.0.1", user, 0, pw, nullptr, nullptr, nullptr, 0);
  // The login data are good, so the zero limit alone is the cause. The probe below gives the same
  // code.
  EXPECT_EQ(zero.code, 7);
  EXPECT_EQ(zero.message, "timeout");
  auto pzero = take(brolvane_ssh_probe_host_key("127.0.0.1", env.target->port(), 0));
  EXPECT_EQ(pzero.code, 7);

  auto closed = take(brolvane_ssh_probe_host_key("127.0.0.1", sshd_fixture::closed_port(), 5));
  EXPECT_EQ(closed.code, 3);
  ASSERT_TRUE(closed.message);
  // What follows the prefix depends on the system, so it is left unchecked.
  EXPECT_EQ(closed.message->rfind("connection failed: ", 0), 0u);
}
