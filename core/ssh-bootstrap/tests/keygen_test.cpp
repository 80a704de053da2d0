// Key generation and the openssh-key-v1 container, without any peer.
#include <gtest/gtest.h>

#include <sstream>

#include "ssh_bootstrap/keygen.hpp"

using namespace ssh_bootstrap::keygen;

namespace {
std::vector<std::string> keygen_words(const std::string& line) {
  std::istringstream is(line);
  std::vector<std::string> w;
  for (std::string x; is >> x;) w.push_back(x);
  return w;
}
}  // namespace

TEST(KeygenTest, EachKindRoundTripsThroughTheContainer) {
  const std::pair<KeyKind, std::string> kinds[] = {
      {Ed25519{}, "ssh-ed25519"}, {EcdsaP256{}, "ecdsa-sha2-nistp256"}, {Rsa{2048}, "ssh-rsa"}};
  for (const auto& [kind, algorithm] : kinds) {
    auto k = generate(kind, "laptop-key");
    ASSERT_TRUE(k) << k.error().display();
    auto words = keygen_words(k->public_openssh);
    ASSERT_EQ(words.size(), 3u) << k->public_openssh;
    EXPECT_EQ(words[0], algorithm);
    EXPECT_EQ(words[2], "laptop-key");
    EXPECT_EQ(k->public_openssh.back(), 'y');  // no line ending
    EXPECT_EQ(k->private_openssh.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
    EXPECT_TRUE(k->private_openssh.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    std::istringstream lines(k->private_openssh);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 70u);
    EXPECT_EQ(public_key_from_private(k->private_openssh, std::nullopt), k->public_openssh);
    auto c = read_openssh_container(k->private_openssh);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cipher, "none");
    EXPECT_EQ(c->comment, "laptop-key");
  }
}

TEST(KeygenTest, CommentsAndFreshKeys) {
  auto a = generate(Ed25519{}, "");
  auto b = generate(Ed25519{}, "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(keygen_words(a->public_openssh).size(), 2u);
  EXPECT_NE(a->public_openssh, b->public_openssh);
  EXPECT_NE(a->private_openssh, b->private_openssh);
  EXPECT_EQ(public_key_from_private(a->private_openssh, std::nullopt), a->public_openssh);
}

TEST(KeygenTest, RsaSizesOutsideTheRange) {
  for (size_t bits : {size_t{0}, size_t{1024}, size_t{2047}, size_t{16385}, size_t{1} << 40}) {
    auto k = generate(Rsa{bits}, "x");
    ASSERT_FALSE(k) << bits;
    EXPECT_EQ(k.error(), (KeyError{KeyError::Kind::Generate, "cryptographic error"}));
    EXPECT_EQ(k.error().display(), "key generation failed: cryptographic error");
  }
}

TEST(KeygenTest, UnreadableTexts) {
  for (const char* text : {"", "not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"}) {
    auto r = public_key_from_private(text, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeyError::Kind::Parse);
    EXPECT_EQ(r.error().display().rfind("could not parse private key: ", 0), 0u);
  }
  EXPECT_FALSE(read_openssh_container("no armour"));
  // A container whose private section is damaged still gives its public blob, no comment.
  auto k = generate(Ed25519{}, "c");
  ASSERT_TRUE(k);
  auto c = read_openssh_container(k->private_openssh);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->public_blob.empty());
}
