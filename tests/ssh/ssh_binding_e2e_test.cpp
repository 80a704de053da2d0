// SshBootstrap and SshHostKey against sshd, then a mosh session over the started server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "brolvane_bootstrap/ssh_bootstrap.hpp"
#include "brolvane_core/brolvane_session.hpp"
#include "brolvane_core/mosh_udp_transport.hpp"
#include "sshd_fixture.hpp"

using namespace brolvane_bootstrap;
using sshd_fixture::Environment;
using namespace std::chrono_literals;
namespace e = brolvane_bootstrap::ssh_bootstrap_error;

namespace {
// Gets a mosh port and key from the local SSH server, checks how wrong credentials, keys and
// commands are reported, and then runs a terminal session with the result. The connection settings
// built here log in as the test user, and without a fingerprint any host key is accepted and
// reported back. Each asynchronous call is waited for with get(), so the steps run in order. The
// session check then moves packets between the UDP transport and the mosh session until the
// shell's output appears.
SshConnectionTarget target(SshAuthentication auth, std::optional<std::string> fp = std::nullopt) {
  auto& env = Environment::get();
  return {"127.0.0.1", env.target->port(), env.user->name, std::move(auth), std::move(fp)};
}
}  // namespace

TEST(SshBindingE2E, ProbeAndBootstrapAgree) {
  auto& env = Environment::get();
  auto fp = SshHostKey::probe("127.0.0.1", env.target->port(), 10).get();
  ASSERT_TRUE(fp) << to_string(fp.error());
  EXPECT_EQ(*fp, env.target->keygen_fingerprint());
  EXPECT_EQ(SshHostKey::probe("127.0.0.1", env.target->port(), 10).get(), fp);

  auto m = SshBootstrap().bootstrap(target(ssh_authentication::password{env.user->password}), "mosh-server", 30).get();
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_EQ(m->hostKeyFingerprint, *fp);
  // "SHA256:" is 7 characters, and a 32-byte digest in base64 without padding is 43, which makes
  // 50.
  EXPECT_EQ(m->hostKeyFingerprint->size(), 50u);
  EXPECT_EQ(m->sessionKey.size(), 16u);
  EXPECT_NE(m->udpPort, 0);

  auto mismatch =
      SshBootstrap().bootstrap(target(ssh_authentication::password{env.user->password}, ""), "mosh-server", 10).get();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), SshBootstrapError(e::hostKeyMismatch{"host key mismatch: expected , got " + *fp}));

  auto refused = SshBootstrap().bootstrap(target(ssh_authentication::password{"wrong"}), "mosh-server", 10).get();
  EXPECT_EQ(refused.error(), SshBootstrapError(e::authenticationFailed{}));

  auto missing =
      SshBootstrap().bootstrap(target(ssh_authentication::password{env.user->password}), "/no/mosh-server", 10).get();
  ASSERT_FALSE(missing);
  // Login succeeds here and only the command fails: 127 is the shell's status for a command it
  // can't find, so no connect line is printed.
  const auto* mc = std::get_if<e::moshConnect>(&missing.error());
  ASSERT_NE(mc, nullptr) << to_string(missing.error());
  EXPECT_EQ(mc->message.rfind("MOSH CONNECT line not found (remote exited with status 127; ", 0), 0u);

  sshd_fixture::SilentPeer silent;
  auto slow = SshHostKey::probe("127.0.0.1", silent.port(), 1).get();
  EXPECT_EQ(slow.error(), SshBootstrapError(e::timeout{}));
}

// The port and key carry a real mosh session: "echo hi" comes back. (Also used by the
// authentication-session tests of this program.)
void expect_mosh_session_runs(const MoshConnect& m) {
  auto session = brolvane_core::BrolvaneSession::create(m.sessionKey, brolvane_core::BrolvaneRole::client);
  ASSERT_TRUE(session);
  brolvane_core::MoshUdpTransport transport("127.0.0.1", m.udpPort);
  std::mutex mutex;
  std::deque<std::vector<uint8_t>> inbox;
  // Set from the transport's callbacks and read by the loop below, hence atomic.
  std::atomic<bool> ready{false}, failed{false};
  transport.start([&] { ready = true; },
                  [&](std::vector<uint8_t> d) {
                    std::lock_guard lock(mutex);
                    inbox.push_back(std::move(d));
                  },
                  [&](std::error_code) { failed = true; });

  session->pushResize(80, 24);
  std::string screen;
  bool typed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !failed) {
    std::deque<std::vector<uint8_t>> batch;
    {
      // Swapping the queue out keeps the lock short, so packets can keep arriving while the batch
      // is processed.
      std::lock_guard lock(mutex);
      batch.swap(inbox);
    }
    for (const auto& d : batch) (void)session->ingest(d);
    auto bytes = session->drainHostBytes();
    screen.append(bytes.begin(), bytes.end());
    // Typing waits for the first output from the server and happens once.
    if (!typed && !screen.empty()) {
      const std::string line = "echo hi\r";
      session->push({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
      typed = true;
    }
    // The first match is the typed command echoed back. The search goes on 7 characters later,
    // past "echo hi", so that only the command's own output counts.
    size_t echoed = screen.find("echo hi");
    if (echoed != std::string::npos && screen.find("hi", echoed + 7) != std::string::npos) break;
    // Nothing is flushed or sent until the transport reports that it is ready.
    if (ready) {
      session->flushOutgoing();
      while (auto d = session->takeNextOutgoing()) transport.send(*d);
    }
    std::this_thread::sleep_for(20ms);
  }
  // The loop may also have ended by the deadline or a transport failure, so the result is judged
  // again here, with the screen in the message.
  size_t echoed = screen.find("echo hi");
  ASSERT_NE(echoed, std::string::npos) << screen;
  EXPECT_NE(screen.find("hi", echoed + 7), std::string::npos) << screen;
}

TEST(SshBindingE2E, MoshSessionRunsOverBootstrappedServer) {
  auto& env = Environment::get();
  auto m = SshBootstrap()
               .bootstrap(target(ssh_authentication::privateKey{env.user->keys.ed25519, std::nullopt}), "mosh-server",
                          30)
               .get();
  ASSERT_TRUE(m) << to_string(m.error());
  expect_mosh_session_runs(*m);
}
