// SshAuthSession, SshShell and SftpClient against sshd and sftp-server on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brolvane_bootstrap/sftp_client.hpp"
#include "brolvane_bootstrap/ssh_auth_session.hpp"
#include "brolvane_bootstrap/ssh_shell.hpp"
#include "sshd_fixture.hpp"

using namespace brolvane_bootstrap;
using sshd_fixture::Environment;
using namespace std::chrono_literals;
namespace e = brolvane_bootstrap::ssh_bootstrap_error;
namespace st = brolvane_bootstrap::ssh_auth_state;

// The declaration is written by hand, so it has to stay in step with the definition. It must also
// stay outside the unnamed namespaces, where it would name a different function and fail to link.
void expect_mosh_session_runs(const MoshConnect& m);  // ssh_binding_e2e_test.cpp

namespace {

// Waits for the connection and gives null when it failed, so each test asserts the pointer before
// using it. The text after << is evaluated just when the check fails, so error() is not called on
// a good result.
std::shared_ptr<SshAuthSession> binding_connect(const sshd_fixture::Sshd& sshd) {
  auto s = SshAuthSession::connect("127.0.0.1", sshd.port(), Environment::get().user->name, std::nullopt, 10,
                                   std::nullopt)
               .get();
  EXPECT_TRUE(s) << to_string(s.error());
  return s ? *s : nullptr;
}

// Returns what has arrived, also when 15 s pass without `want`; callers therefore search the text
// again themselves.
std::string binding_read_until(SshShell& shell, std::string_view want) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && all.find(want) == std::string::npos) {
    // read() gives nothing when no output is waiting. Pieces that are there are taken one after
    // the other, and the pause comes just when there are none.
    if (auto b = shell.read())
      all.append(b->begin(), b->end());
    else
      std::this_thread::sleep_for(10ms);
  }
  return all;
}

// The text goes out as it is, so a command needs its own "\n" before the shell runs it.
void binding_type(SshShell& shell, std::string_view text) {
  shell.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace

TEST(SshAuthBindingE2E, StepsThenShell) {
  auto& env = Environment::get();
  auto s = binding_connect(*env.target);
  ASSERT_TRUE(s);
  // The list names the methods the server still accepts; false says that this was not a partial
  // success.
  EXPECT_EQ(s->tryNone().get(), SshAuthState(st::failure{{"publickey", "password"}, false}));
  EXPECT_EQ(s->tryPassword("wrong").get(), SshAuthState(st::failure{{"publickey", "password"}, false}));
  // Just the kind of error is compared, as the message text is not fixed here. The failed load
  // leaves the session usable: the same key with its passphrase logs in next.
  EXPECT_EQ(s->tryPublicKey(env.user->keys.encrypted_ed25519, std::nullopt).get().error().index(),
            SshBootstrapError(e::keyLoadFailed{}).index());
  EXPECT_EQ(s->tryPublicKey(env.user->keys.encrypted_ed25519, env.user->keys.passphrase).get(),
            SshAuthState(st::success{}));
  auto shell = s->startShell("xterm", 80, 24).get();
  ASSERT_TRUE(shell) << to_string(shell.error());
  EXPECT_EQ((*shell)->hostKeyFingerprint(), env.target->keygen_fingerprint());
  binding_type(**shell, "echo T=$TERM\n");
  // The terminal's echo of the typed line shows T=$TERM unexpanded, so this text can come from the
  // command's output alone.
  auto out = binding_read_until(**shell, "T=xterm\r\n");
  EXPECT_NE(out.find("T=xterm\r\n"), std::string::npos) << out;
  // A second start: the handle is gone.
  EXPECT_EQ(s->startMosh("mosh-server").get().error(), SshBootstrapError(e::runtime{"session already used"}));
  // The shell has taken the session over. From then on a second start reports "already used" and
  // an authentication step reports "cancelled".
  EXPECT_EQ(s->tryNone().get().error(), SshBootstrapError(e::runtime{"session cancelled"}));

  binding_type(**shell, "exit\n");
  // The shell ends on the remote side, and isClosed() turns true some time after the command is
  // sent, hence the wait with a limit.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!(*shell)->isClosed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*shell)->isClosed());
  (*shell)->close();
  (*shell)->close();
  // After the end of the shell and two calls of close(), a read gives nothing and the shell still
  // counts as closed.
  EXPECT_FALSE((*shell)->read());
  EXPECT_TRUE((*shell)->isClosed());
}

TEST(SshAuthBindingE2E, KeyboardInteractiveThenMoshSession) {
  auto& env = Environment::get();
  auto s = binding_connect(env.pam());
  ASSERT_TRUE(s);
  auto info = s->startKeyboardInteractive().get();
  ASSERT_TRUE(info) << to_string(info.error());
  // One prompt without echo, so the reply below has exactly one answer.
  EXPECT_EQ(*info, SshAuthState(st::info{"", "", {{"Password: ", false}}}));
  auto next = s->respondKeyboardInteractive({env.user->password}).get();
  ASSERT_TRUE(next) << to_string(next.error());
  // The server may follow up with a request that has no prompts. It still needs a reply, an empty
  // one, before the login is complete; both ways end in the success checked below.
  if (std::holds_alternative<st::info>(*next)) next = s->respondKeyboardInteractive({}).get();  // sends "[]"
  ASSERT_EQ(*next, SshAuthState(st::success{}));
  auto m = s->startMosh("mosh-server").get();
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_EQ(m->sessionKey.size(), 16u);
  EXPECT_EQ(m->hostKeyFingerprint, env.pam().keygen_fingerprint());
  expect_mosh_session_runs(*m);
}

TEST(SshAuthBindingE2E, CancelAndFailedStarts) {
  auto& env = Environment::get();
  auto s = binding_connect(*env.target);
  ASSERT_TRUE(s);
  auto queued = s->tryPassword("wrong");  // queued before the cancel: still runs
  s->cancel();
  s->cancel();
  // True here means that the step ran and brought an answer, not that the password was accepted.
  EXPECT_TRUE(queued.get());
  // The password is the right one, so the error can come from the cancel alone.
  EXPECT_EQ(s->tryPassword(env.user->password).get().error(), SshBootstrapError(e::runtime{"session cancelled"}));
  EXPECT_EQ(s->startShell("xterm", 80, 24).get().error(), SshBootstrapError(e::runtime{"session already used"}));

  // A start that fails still uses the session up; a missing mosh program is moshConnect.
  auto t = binding_connect(*env.target);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->tryPassword(env.user->password).get(), SshAuthState(st::success{}));
  auto missing = t->startMosh("/nonexistent/mosh-server").get();
  ASSERT_FALSE(missing);
  const auto* mc = std::get_if<e::moshConnect>(&missing.error());
  ASSERT_NE(mc, nullptr) << to_string(missing.error());
  EXPECT_EQ(mc->message.rfind("MOSH CONNECT line not found (remote exited with status 127; ", 0), 0u);
  // The failed start above consumed the session although the login had succeeded. Another try
  // needs a new connection.
  EXPECT_EQ(t->startShell("xterm", 80, 24).get().error(), SshBootstrapError(e::runtime{"session already used"}));

  auto mismatch = SshAuthSession::connect("127.0.0.1", env.target->port(), env.user->name, std::string(), 10,
                                          std::nullopt)
                      .get();
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(std::holds_alternative<e::hostKeyMismatch>(mismatch.error()));
  // 70000 is above 65535, the highest port number, so the call ends in an error without a usable
  // port.
  EXPECT_TRUE(std::holds_alternative<e::unknown>(
      SshAuthSession::connect("127.0.0.1", 70000, "u", std::nullopt, 5, std::nullopt).get().error()));
}

TEST(SshShellBindingE2E, OpenWriteReadResize) {
  auto& env = Environment::get();
  SshConnectionTarget t{"127.0.0.1", env.target->port(), env.user->name,
                        ssh_authentication::password{env.user->password}, env.target->keygen_fingerprint()};
  auto shell = SshShell::open(t, "xterm-256color", 80, 24, 10).get();
  ASSERT_TRUE(shell) << to_string(shell.error());
  auto& sh = **shell;
  sh.write({});
  binding_type(sh, "stty size\n");
  // The size is given as columns and rows, but stty prints rows first: 80 by 24 reads "24 80", and
  // the resize to 100 by 30 below reads "30 100".
  EXPECT_NE(binding_read_until(sh, "24 80\r\n").find("24 80\r\n"), std::string::npos);
  sh.resize(100, 30);
  binding_type(sh, "stty size\n");
  EXPECT_NE(binding_read_until(sh, "30 100\r\n").find("30 100\r\n"), std::string::npos);
  // Gives the prompt that follows the stty output time to arrive. The first read takes it, so the
  // second one finds nothing waiting.
  std::this_thread::sleep_for(100ms);
  (void)sh.read();
  EXPECT_FALSE(sh.read());  // nothing new: absent, not empty

  t.auth = ssh_authentication::password{"wrong"};
  EXPECT_EQ(SshShell::open(t, "xterm", 80, 24, 10).get().error(), SshBootstrapError(e::authenticationFailed{}));
}

namespace {

// The test process creates the directory, but the SFTP login works as the test user and has to be
// able to write there. A failed ASSERT leaves just this helper, not the test that called it.
void binding_own(const std::filesystem::path& p) {
  passwd* pw = ::getpwnam(Environment::get().user->name.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

}  // namespace

TEST(SftpClientBindingE2E, BrowserOperations) {
  auto& env = Environment::get();
  const auto dir = env.user->home / "binding-sftp";
  // Clears what an interrupted run may have left: a failed ASSERT below skips the removal at the
  // end.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  binding_own(dir);
  auto c = SftpClient::open("127.0.0.1", env.target->port(), env.user->name,
                            ssh_authentication::privateKey{env.user->keys.rsa, std::nullopt}, std::nullopt, 30,
                            std::nullopt)
               .get();
  ASSERT_TRUE(c) << to_string(c.error());
  auto& client = **c;
  EXPECT_TRUE(client.list(dir.string()).get().value().empty());

  // An upload the browser's way: 32 KiB pieces, the first truncating; all queued at once.
  std::vector<uint8_t> data(100000);
  // The cast keeps the low eight bits: index 9 gives 279, which is stored as 23.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  const std::string path = (dir / "up.bin").string();
  std::vector<std::future<std::expected<void, SshBootstrapError>>> writes;
  for (size_t off = 0; off < data.size(); off += 32768) {
    const size_t n = std::min<size_t>(32768, data.size() - off);
    // Truncation is asked for at offset 0 alone; on a later piece it would throw away what the
    // earlier ones wrote.
    writes.push_back(client.write(path, off, {data.data() + off, n}, off == 0));
  }
  for (auto& w : writes) EXPECT_TRUE(w.get());
  // Asked after every write has been waited for, so the size is that of the complete file.
  EXPECT_EQ(client.stat(path).get(), static_cast<int64_t>(data.size()));
  std::vector<uint8_t> back;
  for (uint64_t off = 0; off < data.size(); off += 32768) {
    auto piece = client.readRange(path, off, 32768).get();
    ASSERT_TRUE(piece);
    back.insert(back.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(back, data);
  // Reading right at the end of the file succeeds with no bytes; it is not an error.
  EXPECT_TRUE(client.readRange(path, data.size(), 10).get().value().empty());

  // An empty file is one write with an empty buffer.
  EXPECT_TRUE(client.write((dir / "empty").string(), 0, {}, true).get());
  EXPECT_TRUE(client.makeDirectory((dir / "sub").string()).get());
  auto items = client.list(dir.string()).get();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  // "sub" comes before "empty" although it sorts after it by name: directories are listed first,
  // then the files.
  EXPECT_EQ((*items)[0].name(), "sub");
  EXPECT_TRUE((*items)[0].isDirectory());
  EXPECT_EQ((*items)[1].name(), "empty");
  EXPECT_EQ((*items)[1].size(), 0);
  EXPECT_EQ((*items)[2].name(), "up.bin");
  EXPECT_EQ((*items)[2].size(), 100000);
  EXPECT_TRUE(client.rename((dir / "empty").string(), (dir / "empty2").string()).get());
  auto remaining = client.list(dir.string()).get();
  ASSERT_TRUE(remaining);
  // The listing is fetched again after the rename, so the names are the current ones. remove() has
  // to be told whether the entry is a directory.
  for (const auto& i : *remaining)
    EXPECT_TRUE(client.remove((dir / i.name()).string(), i.isDirectory()).get()) << i.name();
  EXPECT_TRUE(client.list(dir.string()).get().value().empty());

  auto missing = client.readRange((dir / "nope").string(), 0, 10).get();
  ASSERT_FALSE(missing);
  const auto* ef = std::get_if<e::execFailed>(&missing.error());
  ASSERT_NE(ef, nullptr);
  // The text names the step that failed, here the opening of the file.
  EXPECT_EQ(ef->message.rfind("exec failed: sftp open: ", 0), 0u);

  auto refused = SftpClient::open("127.0.0.1", env.jump_no_forwarding->port(), env.user->name,
                                  ssh_authentication::password{env.user->password}, std::nullopt, 10, std::nullopt)
                     .get();
  ASSERT_FALSE(refused);
  // The jump host test logs in to this sshd with the same password, so what fails here is the
  // start of SFTP, and the error is not one of authentication.
  EXPECT_TRUE(std::holds_alternative<e::execFailed>(refused.error()));
  std::filesystem::remove_all(dir);
}
