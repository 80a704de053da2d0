// The binding side of the SSH session families without a server: the auth-step JSON and
// listing decoders, the serial queue and the key functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brolvane_bootstrap/serial_queue.hpp"
#include "brolvane_bootstrap/sftp_client.hpp"
#include "brolvane_bootstrap/ssh_auth_session.hpp"
#include "brolvane_bootstrap/ssh_keygen.hpp"

using namespace brolvane_bootstrap;
namespace st = brolvane_bootstrap::ssh_auth_state;

TEST(AuthStateParseTest, Table) {
  // A missing or mistyped field takes its default, but a bad element empties its whole list:
  // remaining ["a",1] gives no methods, not just "a". A prompt object without fields is kept with
  // an empty text, while a number among the prompts discards them all. Only the state is required,
  // and it is matched exactly, including its case.
  const std::pair<const char*, std::optional<SshAuthState>> cases[] = {
      {R"({"state":"success"})", st::success{}},
      {R"({"partial":false,"remaining":["publickey","keyboard-interactive"],"state":"failure"})",
       st::failure{{"publickey", "keyboard-interactive"}, false}},
      {R"({"partial":true,"remaining":["password"],"state":"failure"})", st::failure{{"password"}, true}},
      {R"({"state":"failure"})", st::failure{{}, false}},
      {R"({"remaining":["a",1],"partial":"yes","state":"failure"})", st::failure{{}, false}},
      {R"({"instructions":"i","name":"n","prompts":[{"echo":true,"prompt":"User: "},{"echo":false,"prompt":"Pass: "}],"state":"info"})",
       st::info{"n", "i", {{"User: ", true}, {"Pass: ", false}}}},
      {R"({"state":"info"})", st::info{}},
      // A prompt that does not say whether it echoes is hidden.
      {R"({"prompts":[{"prompt":"Code: "},{}],"state":"info"})", st::info{"", "", {{"Code: ", false}, {"", false}}}},
      {R"({"prompts":[{"prompt":"x"},1],"state":"info"})", st::info{}},
      {R"({"state":"partial"})", std::nullopt},
      {R"({"state":"SUCCESS"})", std::nullopt},
      {R"({"state":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["state","success"])", std::nullopt},
      {"not json", std::nullopt},
      {nullptr, std::nullopt},
  };
  // One row is a null pointer, which needs a label of its own in the failure text.
  for (const auto& [json, want] : cases) EXPECT_EQ(parse_auth_state(json), want) << (json ? json : "NULL");
}

TEST(ListingParseTest, Table) {
  auto names = [](const std::vector<SftpItem>& items) {
    std::vector<std::tuple<std::string, bool, int64_t>> out;
    for (const auto& i : items) out.emplace_back(i.name(), i.isDirectory(), i.size());
    return out;
  };
  auto ok = parse_listing(R"([{"is_dir":true,"name":"docs","size":4096},{"is_dir":false,"name":"a\"b","size":12}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(names(*ok), (std::vector<std::tuple<std::string, bool, int64_t>>{{"docs", true, 4096}, {"a\"b", false, 12}}));
  EXPECT_EQ(parse_listing("[]").value().size(), 0u);
  // Mistyped fields fall back to their defaults, so the size "12" reads as 0 and the name 5 as
  // empty. The last size is 2^64 - 1, which becomes -1 as a signed 64-bit number.
  auto partial = parse_listing(R"([{},{"size":"12","is_dir":1,"name":5},{"size":18446744073709551615}])");
  ASSERT_TRUE(partial);
  EXPECT_EQ(names(*partial),
            (std::vector<std::tuple<std::string, bool, int64_t>>{{"", false, 0}, {"", false, 0}, {"", false, -1}}));
  // Text that is no listing is an error, never an empty directory.
  const SshBootstrapError invalid = ssh_bootstrap_error::unknown{0, "invalid directory listing"};
  // An element that is no object spoils the whole listing, although an object without fields is
  // accepted above. Text after a complete array, as in "[] x", is refused too.
  for (const char* bad : {"not json", "{}", R"([{"name":"a"},1])", "", "[] x"}) EXPECT_EQ(parse_listing(bad).error(), invalid) << bad;
  EXPECT_EQ(parse_listing(nullptr).error(), invalid);
}

TEST(SerialQueueTest, RunsInOrderAndSurvivesItsOwnerGoingOnTheWorker) {
  std::vector<int> order;
  {
    SerialQueue q("test.queue");
    // The items append without a lock, which holds because they run one after another and the
    // vector is read only after the queue is destroyed. The index is captured by value, since the
    // loop moves on before the item runs.
    for (int i = 0; i < 100; ++i) q.submit([&order, i] { order.push_back(i); });
  }  // the destructor waits for what was queued
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);

  // The last reference to the owner is dropped by a work item on the worker thread.
  struct Owner {
    SerialQueue queue{"test.owner"};
  };
  std::atomic<bool> ran{false};
  {
    auto owner = std::make_shared<Owner>();
    // The item's own reference becomes the last one when the block ends. Releasing it destroys the
    // owner, and with it the queue, on the queue's own thread, where waiting for that thread to
    // finish would never return.
    owner->queue.submit([keep = owner, &ran] {
      // Keeps the item running until the block has given up its reference.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ran = true;
    });
  }
  // Polls for at most two seconds (200 times 10 ms).
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran);
  // The flag is set before the item lets go of the owner, so this leaves time for the destruction
  // to happen within the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(SshKeygenBindingTest, KindsAndFailures) {
  auto ed = SshKeygen::generate(ssh_key_kind::ed25519{}, "binding").get();
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->publicOpenSSH.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_TRUE(ed->publicOpenSSH.ends_with(" binding"));
  // The call is given no comment, yet the result ends in "binding" like the generated key, so the
  // comment is read from the private key.
  EXPECT_EQ(SshKeygen::publicKey(ed->privateOpenSSH, std::nullopt).get(), ed->publicOpenSSH);
  auto ec = SshKeygen::generate(ssh_key_kind::ecdsaP256{}, "").get();
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->publicOpenSSH.rfind("ecdsa-sha2-nistp256 ", 0), 0u);

  auto small = SshKeygen::generate(ssh_key_kind::rsa{1024}, "x").get();
  EXPECT_EQ(small.error(), SshKeygenError(ssh_keygen_error::failed{"key generation failed: cryptographic error"}));
  // The low 32 bits of 2^40 are all zero, so a narrowing conversion would lose the size; it has to
  // fail just as the too small key does.
  auto huge = SshKeygen::generate(ssh_key_kind::rsa{int64_t{1} << 40}, "x").get();
  EXPECT_EQ(huge.error(), SshKeygenError(ssh_keygen_error::failed{"key generation failed: cryptographic error"}));

  auto empty = SshKeygen::publicKey("", std::nullopt).get();
  ASSERT_FALSE(empty);
  const auto* f = std::get_if<ssh_keygen_error::failed>(&empty.error());
  ASSERT_NE(f, nullptr);
  // Only the prefix is fixed; the rest is the parser's own wording.
  EXPECT_EQ(f->message.rfind("could not parse private key: ", 0), 0u);
}

TEST(SshKeygenBindingTest, NegativeRsaSizeIsTheDefault) {
  auto k = SshKeygen::generate(ssh_key_kind::rsa{-5}, "").get();
  ASSERT_TRUE(k);
  // 4096-bit modulus: the Base64 of the public blob is about 716 characters.
  EXPECT_GT(k->publicOpenSSH.size(), 700u);
  // Together with "ssh-rsa " in front, a 4096-bit key comes to about 724 characters. A 3072-bit
  // one would be near 552, so the two bounds tell the sizes apart.
  EXPECT_LT(k->publicOpenSSH.size(), 730u);
}
