/*
 * Checks how an agent's certificate, key and pairing token are created, reloaded, replaced and
 * wiped in a folder on disk. Each test has its own temporary folder and drives
 * AgentIdentity::load_or_create through it, often changing or removing files between calls.
 * Comparing the identity from one call with that from the next shows what was kept and what was
 * made anew.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_util.hpp"
#include "vurn_net/identity.hpp"

using namespace vurn_net;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with 0700 or 0600.
  return st.st_mode & 0777;
}

// The temporary stream is destroyed at the semicolon, which closes the file, so the next load sees
// the whole text.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(Identity, CreatedPrivateAndPersistent) {
  test_util::TempDir tmp;
  auto dir = tmp.path() / "a" / "b";
  auto first = AgentIdentity::load_or_create(dir);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 32 bytes in base64 without padding take 43 characters: 256 bits at 6 per character, rounded
  // up.
  EXPECT_EQ(first->fingerprint.size(), 43u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  for (const char* f : {"agent-cert.der", "agent-key.der", "pairing-token"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  auto second = AgentIdentity::load_or_create(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(second->cert_der, first->cert_der);
}

TEST(Identity, LostFilesAreReplacedOneByOne) {
  test_util::TempDir tmp;
  auto first = *AgentIdentity::load_or_create(tmp.path());
  // Losing the key alone forces a new fingerprint, while the token is independent of it and stays.
  fs::remove(tmp.path() / "agent-key.der");
  auto no_key = *AgentIdentity::load_or_create(tmp.path());
  EXPECT_NE(no_key.fingerprint, first.fingerprint);
  EXPECT_EQ(no_key.token, first.token);
  fs::remove(tmp.path() / "pairing-token");
  auto no_token = *AgentIdentity::load_or_create(tmp.path());
  EXPECT_EQ(no_token.fingerprint, no_key.fingerprint);
  EXPECT_NE(no_token.token, no_key.token);
}

TEST(Identity, TokenFileIsTrimmedAndEmptyOneReplaced) {
  test_util::TempDir tmp;
  ASSERT_TRUE(AgentIdentity::load_or_create(tmp.path()));
  write_text(tmp.path() / "pairing-token", "abc\n");
  EXPECT_EQ(AgentIdentity::load_or_create(tmp.path())->token, "abc");
  for (const char* empty : {"", " \n\t"}) {
    write_text(tmp.path() / "pairing-token", empty);
    auto id = AgentIdentity::load_or_create(tmp.path());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->token.size(), 32u) << "an empty token must never be used";
    std::ifstream in(tmp.path() / "pairing-token");
    std::string stored;
    in >> stored;
    EXPECT_EQ(stored, id->token);
  }
}

TEST(Identity, WipeGivesNewFingerprintAndToken) {
  test_util::TempDir tmp;
  auto first = *AgentIdentity::load_or_create(tmp.path());
  wipe_identity(tmp.path());
  wipe_identity(tmp.path());  // missing files are fine
  EXPECT_FALSE(fs::exists(tmp.path() / "agent-cert.der"));
  auto next = *AgentIdentity::load_or_create(tmp.path());
  EXPECT_NE(next.fingerprint, first.fingerprint);
  EXPECT_NE(next.token, first.token);
}

TEST(Identity, UncreatableFolderIsAnIoError) {
  test_util::TempDir tmp;
  fs::create_directories(tmp.path());
  write_text(tmp.path() / "file", "x");
  // A regular file stands where a parent folder is needed, so creation fails whatever rights the
  // user has.
  auto id = AgentIdentity::load_or_create(tmp.path() / "file" / "sub");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is<NetError::Io>());
}

}  // namespace
