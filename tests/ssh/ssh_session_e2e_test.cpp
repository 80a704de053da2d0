// Step-wise authentication, shells and hand-overs of the SSH client against OpenSSH's
// sshd on loopback (password, keys, PAM keyboard-interactive, key-then-password).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ssh_bootstrap/auth_session.hpp"
#include "ssh_bootstrap/sftp.hpp"
#include "ssh_bootstrap/shell_session.hpp"
#include "sshd_fixture.hpp"

using namespace ssh_bootstrap;
using namespace ssh_bootstrap::shell;
using sshd_fixture::Environment;
using namespace std::chrono_literals;

namespace {

using Failure = AuthState::Failure;

// `timeout` is the limit the tests below run into in a single step. A failed connection gives
// null, so callers assert the pointer before they use it.
std::unique_ptr<AuthSession> session_to(const sshd_fixture::Sshd& sshd, uint32_t timeout = 10,
                                        std::optional<std::string> expected = std::nullopt) {
  auto s = AuthSession::connect("127.0.0.1", sshd.port(), Environment::get().user->name, std::move(expected),
                                timeout, std::nullopt);
  EXPECT_TRUE(s) << s.error().display();
  return s ? std::move(*s) : nullptr;
}

AuthState success() { return {AuthState::Success{}}; }
// `remaining` is compared in the order the server lists its methods. `partial` is true when the
// server accepted the step but wants another one.
AuthState failure(std::vector<std::string> remaining, bool partial) {
  return {Failure{std::move(remaining), partial}};
}

// Everything the shell printed until `pred` holds for it (or the time is up).
std::string shell_read_until(ShellSession& shell, const std::function<bool(const std::string&)>& pred,
                             std::chrono::seconds limit = 15s) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto bytes = shell.drain_output();
    all.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The predicate gets the whole text so far, so a match that is split over two drains is still
    // found.
    if (pred(all)) break;
    std::this_thread::sleep_for(10ms);
  }
  return all;
}

void shell_type(ShellSession& shell, std::string_view text) {
  shell.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// SIGSTOP freezes the server's side while the TCP connection stays open, which makes a server that
// is silent but not gone. The process list is read at each call.
void signal_connections(const sshd_fixture::Sshd& sshd, int sig) {
  for (pid_t p : sshd.connection_pids()) ::kill(p, sig);
}

}  // namespace

TEST(SshAuthStepsE2E, MethodsAndAnswersInOpenSshOrder) {
  auto& env = Environment::get();
  auto s = session_to(*env.target);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host_key_fingerprint(), env.target->keygen_fingerprint());
  EXPECT_EQ(s->try_none(), failure({"publickey", "password"}, false));
  EXPECT_EQ(s->try_password("wrong"), failure({"publickey", "password"}, false));
  // A key the server does not know is a refusal, not an error.
  const std::string unknown = (env.dir / "unknown_key").string();
  // ssh-keygen asks before it overwrites a file, so old files are removed first. Its own output is
  // discarded, which leaves the private key printed by cat as the command's output.
  auto other = sshd_fixture::run("rm -f " + unknown + " " + unknown + ".pub; ssh-keygen -q -t ed25519 -N '' -f " +
                                 unknown + " >/dev/null 2>&1; cat " + unknown);
  EXPECT_EQ(s->try_publickey(other.output, std::nullopt), failure({"publickey", "password"}, false));
  EXPECT_EQ(s->try_password(env.user->password), success());
}

TEST(SshAuthStepsE2E, EveryKeyKindLogsIn) {
  auto& env = Environment::get();
  const auto& k = env.user->keys;
  const std::pair<std::string, std::optional<std::string>> keys[] = {
      {k.ed25519, std::nullopt}, {k.rsa, std::nullopt}, {k.encrypted_ed25519, k.passphrase}};
  for (const auto& [key, pass] : keys) {
    // A new connection for each key, so every login stands on its own and does not build on an
    // earlier success.
    auto s = session_to(*env.target);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->try_publickey(key, pass), success());
  }
}

TEST(SshAuthStepsE2E, UnreadableKeyNeverReachesTheServer) {
  auto& env = Environment::get();
  auto s = session_to(*env.target);
  ASSERT_TRUE(s);
  const size_t mark = env.target->log().size();
  // Once without a passphrase and once with a wrong one. Both have to fail as Key errors on the
  // client's side.
  for (const std::optional<std::string>& pass : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    auto r = s->try_publickey(env.user->keys.encrypted_ed25519, pass);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SshError::Key>()) << r.error().display();
  }
  EXPECT_FALSE(s->try_publickey("not a key", std::nullopt));
  // The session is still good, and the server saw no key at all.
  EXPECT_EQ(s->try_password(env.user->password), success());
  // sshd writes its log on its own time; the pause lets a late line arrive before the search for a
  // word that must be absent.
  std::this_thread::sleep_for(200ms);
  const std::string log = env.target->log().substr(mark);
  EXPECT_EQ(log.find("publickey"), std::string::npos) << log;
}

TEST(SshAuthStepsE2E, PamKeyboardInteractive) {
  auto& env = Environment::get();
  auto& pam = env.pam();
  auto s = session_to(pam);
  ASSERT_TRUE(s);
  auto info = s->ki_start();
  ASSERT_TRUE(info) << info.error().display();
  const auto* i = std::get_if<AuthState::Info>(&info->value);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->name, "");
  EXPECT_EQ(i->instructions, "");
  ASSERT_EQ(i->prompts.size(), 1u);
  EXPECT_EQ(i->prompts[0].prompt, "Password: ");
  EXPECT_FALSE(i->prompts[0].echo);
  // The number of answers matches the single prompt checked above.
  auto next = s->ki_respond({env.user->password});
  ASSERT_TRUE(next) << next.error().display();
  // OpenSSH's PAM conversation may end with a request that has no prompts.
  if (const auto* empty = std::get_if<AuthState::Info>(&next->value)) {
    EXPECT_TRUE(empty->prompts.empty());
    next = s->ki_respond({});
    ASSERT_TRUE(next) << next.error().display();
  }
  EXPECT_EQ(*next, success());
}

TEST(SshAuthStepsE2E, KeyboardInteractiveAnswersWithoutARequest) {
  auto s = session_to(*Environment::get().target);
  ASSERT_TRUE(s);
  // No request from the server is open at this point, so the answer is an error of the Connect
  // kind and not a refusal.
  auto r = s->ki_respond({"x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<SshError::Connect>()) << r.error().display();
}

TEST(SshAuthStepsE2E, PartialSuccessThenPassword) {
  auto& env = Environment::get();
  auto s = session_to(env.key_then_password());
  ASSERT_TRUE(s);
  // This sshd wants the key first and the password second. The right password is refused at first,
  // with publickey as the one method left. The accepted key then gives a partial success with
  // password left, and the same password completes the login.
  EXPECT_EQ(s->try_password(env.user->password), failure({"publickey"}, false));
  EXPECT_EQ(s->try_publickey(env.user->keys.ed25519, std::nullopt), failure({"password"}, true));
  EXPECT_EQ(s->try_password(env.user->password), success());
}

TEST(SshAuthStepsE2E, WrongFingerprintBeforeAnyUserauth) {
  auto& env = Environment::get();
  const size_t mark = env.target->log().size();
  const std::string real = env.target->keygen_fingerprint();
  auto s = AuthSession::connect("127.0.0.1", env.target->port(), env.user->name, real + "x", 10, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), SshError(SshError::HostKeyMismatch{real + "x", real}));
  std::this_thread::sleep_for(200ms);
  // The search starts at the mark taken before the connection, so lines of earlier tests do not
  // count.
  EXPECT_EQ(env.target->log().substr(mark).find("userauth"), std::string::npos);
}

// A step whose answer comes after its deadline times out; the session stays usable, and
// the late answer is not taken for the next step's: a late success is the next step's.
TEST(SshAuthStepsE2E, TimedOutStepAndItsLateAnswer) {
  auto& env = Environment::get();
  // The step after the timeout waits for the late password check: 3 s keep a busy machine
  // from running it out.
  auto s = session_to(*env.target, 3);
  ASSERT_TRUE(s);
  // The request goes to a stopped process, so no answer comes and the step runs into its 3 s
  // limit.
  signal_connections(*env.target, SIGSTOP);
  auto late = s->try_password(env.user->password);
  // The server is woken before the result is checked: a failed ASSERT leaves the test at once and
  // would leave the connection processes stopped.
  signal_connections(*env.target, SIGCONT);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), SshError(SshError::Timeout{}));
  // The server works through the password request once it is awake. Its success answers this step,
  // although no credential is sent here.
  EXPECT_EQ(s->try_none(), success());
  // The start takes the session by move, so `s` is empty from here on and the shell owns the
  // connection.
  auto shell = AuthSession::into_shell(std::move(s), "xterm", 80, 24);
  ASSERT_TRUE(shell) << shell.error().display();
  shell_type(**shell, "echo late-ok\n");
  auto out = shell_read_until(**shell, [](const std::string& o) { return o.find("late-ok\r\n") != o.npos; });
  EXPECT_NE(out.find("late-ok\r\n"), std::string::npos) << out;

  // A late refusal: the next step still sends its own request.
  // Here the step after the timeout waits for two password checks in turn.
  auto t = session_to(*env.target, 3);
  ASSERT_TRUE(t);
  signal_connections(*env.target, SIGSTOP);
  auto refused = t->try_password("wrong");
  signal_connections(*env.target, SIGCONT);
  EXPECT_EQ(refused.error(), SshError(SshError::Timeout{}));
  // Success shows that the late refusal of "wrong" was not taken as the answer to this password.
  EXPECT_EQ(t->try_password(env.user->password), success());
}

TEST(SshAuthStepsE2E, ConnectionThatEnded) {
  auto& env = Environment::get();
  auto s = session_to(*env.target, 5);
  ASSERT_TRUE(s);
  signal_connections(*env.target, SIGKILL);
  // Gives the client time to notice the end of the connection before the next step is tried.
  std::this_thread::sleep_for(300ms);
  // The plain methods see a failure without methods, or a request that cannot go out.
  auto none = s->try_none();
  if (none) {
    EXPECT_EQ(*none, failure({}, false));
  } else {
    EXPECT_TRUE(none.error().is<SshError::Connect>()) << none.error().display();
  }
  auto ki = s->ki_start();
  // Unlike try_none() above, the start of keyboard-interactive has one accepted outcome here, an
  // error of the Connect kind.
  ASSERT_FALSE(ki);
  EXPECT_TRUE(ki.error().is<SshError::Connect>()) << ki.error().display();
}

TEST(SshHandOverE2E, MoshAndEtStarts) {
  auto& env = Environment::get();
  auto s = session_to(*env.target);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->try_password(env.user->password), success());
  auto mosh = AuthSession::into_mosh(std::move(s), "mosh-server", std::nullopt);
  ASSERT_TRUE(mosh) << mosh.error().display();
  EXPECT_NE(mosh->reply.port, 0);
  EXPECT_EQ(mosh->host_key_fingerprint, env.target->keygen_fingerprint());

  // into_mosh took the first session, so the failing start needs a connection and a login of its
  // own.
  auto missing = session_to(*env.target);
  ASSERT_EQ(missing->try_password(env.user->password), success());
  auto m = AuthSession::into_mosh(std::move(missing), "/nonexistent/mosh-server", std::nullopt);
  ASSERT_FALSE(m);
  const auto* nf = m.error().get<SshError::MoshConnectNotFound>();
  ASSERT_NE(nf, nullptr) << m.error().display();
  EXPECT_EQ(nf->text.rfind("remote exited with status 127; ", 0), 0u) << nf->text;

  // No etterminal on this machine: the shell's complaint and status come back.
  auto et = session_to(*env.target);
  ASSERT_EQ(et->try_password(env.user->password), success());
  auto r = AuthSession::into_et(std::move(et), "xterm-256color");
  ASSERT_FALSE(r);
  const auto* enf = r.error().get<SshError::EtIdPasskeyNotFound>();
  // The Et start has its own kind of error, but its text is built like that of the mosh start: the
  // exit status first, then what the remote side printed.
  ASSERT_NE(enf, nullptr) << r.error().display();
  EXPECT_EQ(enf->text.rfind("remote exited with status 127; ", 0), 0u) << enf->text;
}

TEST(SshShellE2E, TerminalSizeResizeAndLastOutput) {
  auto& env = Environment::get();
  ShellParams p;
  p.host = "127.0.0.1";
  p.port = env.target->port();
  p.user = env.user->name;
  p.auth = PasswordAuth{env.user->password};
  p.expected_host_key = env.target->keygen_fingerprint();
  p.term = "xterm-256color";
  p.timeout_secs = 10;
  auto shell = ShellSession::open(p);
  ASSERT_TRUE(shell) << shell.error().display();
  auto& sh = **shell;
  EXPECT_EQ(sh.host_key_fingerprint(), env.target->keygen_fingerprint());
  sh.write({});  // nothing is sent
  shell_type(sh, "echo T=$TERM; stty size\n");
  // The size is printed last, so once it has arrived the T= line, checked next, is there too.
  auto out = shell_read_until(sh, [](const std::string& o) { return o.find("24 80\r\n") != o.npos; });
  EXPECT_NE(out.find("T=xterm-256color\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;

  sh.resize(100, 30);
  shell_type(sh, "stty size\n");
  out = shell_read_until(sh, [](const std::string& o) { return o.find("30 100\r\n") != o.npos; });
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;

  // Output printed just before the shell exits arrives whole; then the shell is closed.
  shell_type(sh, "stty -echo; head -c 300000 /dev/zero | tr '\\0' '\\161'; exit 3\n");
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!sh.is_closed() && std::chrono::steady_clock::now() < deadline) {
    auto b = sh.drain_output();
    all.append(reinterpret_cast<const char*>(b.data()), b.size());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sh.is_closed());
  // Output can arrive between the last drain in the loop and the moment the shell counts as
  // closed; this last drain picks it up.
  auto rest = sh.drain_output();
  all.append(reinterpret_cast<const char*>(rest.data()), rest.size());
  EXPECT_EQ(std::count(all.begin(), all.end(), 'q'), 300000);
  sh.write(std::vector<uint8_t>{'a'});  // dropped
  sh.resize(1, 1);                       // dropped
  EXPECT_TRUE(sh.drain_output().empty());
}

TEST(SshShellE2E, OpenFailures) {
  auto& env = Environment::get();
  ShellParams p;
  p.host = "127.0.0.1";
  p.port = env.target->port();
  p.user = env.user->name;
  p.auth = PasswordAuth{env.user->password};
  p.timeout_secs = 10;
  // Each case below changes one thing in the same parameters, so its cause is clear.
  p.expected_host_key = "SHA256:nope";
  auto mismatch = ShellSession::open(p);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is<SshError::HostKeyMismatch>());
  // Without this the mismatch would end the following calls before they came to the credentials.
  p.expected_host_key.reset();
  p.auth = PasswordAuth{"wrong"};
  EXPECT_EQ(ShellSession::open(p).error(), SshError(SshError::AuthFailed{}));
  p.auth = PrivateKeyAuth{"junk", std::nullopt};
  auto key = ShellSession::open(p);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is<SshError::Key>());
  // The good password is put back, so the zero limit is the one thing left that can fail.
  p.auth = PasswordAuth{env.user->password};
  p.timeout_secs = 0;
  EXPECT_EQ(ShellSession::open(p).error(), SshError(SshError::Timeout{}));
}

// Undrained output stops at the cap while the window holds the server back; nothing is
// lost once the caller drains again.
TEST(SshShellE2E, UndrainedOutputIsBounded) {
  auto& env = Environment::get();
  ShellParams p;
  p.host = "127.0.0.1";
  p.port = env.target->port();
  p.user = env.user->name;
  p.auth = PasswordAuth{env.user->password};
  p.timeout_secs = 10;
  auto shell = ShellSession::open(p);
  ASSERT_TRUE(shell) << shell.error().display();
  auto& sh = **shell;
  // 4 MiB, or 4194304 bytes; the shell prints three times that, far more than may pile up
  // undrained.
  constexpr size_t kCap = 4u << 20;
  constexpr size_t kTotal = 3 * kCap;
  sh.set_output_cap(kCap);
  // The shell joins RE''ADY to READY, while the echo of the typed line keeps the quotes. Seeing
  // READY therefore means that the command ran and that echo is already off, so the next command
  // line does not show up in the output.
  shell_type(sh, "stty -echo; echo RE''ADY\n");
  shell_read_until(sh, [](const std::string& o) { return o.find("READY") != o.npos; });
  // Octal 171 is the letter y. The bare echo ends the long line, so END stands on a line of its
  // own.
  shell_type(sh, "head -c " + std::to_string(kTotal) + " /dev/zero | tr '\\0' '\\171'; echo; echo END\n");
  // Nothing is drained during this time, so the buffer can fill up to the cap.
  std::this_thread::sleep_for(3s);
  auto first_buffer = sh.drain_output();
  auto first = first_buffer.bytes();
  RecordProperty("undrained_bytes", std::to_string(first.size()));
  // The cap, plus at most what libssh delivered in one go.
  EXPECT_GE(first.size(), kCap);
  // The slack is 2 MiB, so the first drain may hold up to 6291456 bytes.
  EXPECT_LE(first.size(), kCap + (2u << 20));
  // The letters are counted and not the bytes, because line ends and prompts are in the output
  // too.
  size_t ys = static_cast<size_t>(std::count(first.begin(), first.end(), 'y'));
  std::string tail;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto buffer = sh.drain_output();
    auto b = buffer.bytes();
    ys += static_cast<size_t>(std::count(b.begin(), b.end(), 'y'));
    // Keeps the last 64 bytes of each piece, or the whole of a shorter one, joined to those
    // before. An END that is split over two pieces is found this way without storing the 12 MiB.
    tail.append(b.end() - std::min<size_t>(b.size(), 64), b.end());
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    if (tail.find("END") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  // An exact count: it would show lost output as well as output delivered twice.
  EXPECT_EQ(ys, kTotal);
  EXPECT_NE(tail.find("END"), std::string::npos);
}

// A request without an answer fails after 10 s; its late answer is dropped and the
// session goes on.
TEST(SftpSessionE2E, SilentServerRequestTimesOut) {
  auto& env = Environment::get();
  sftp::OpenParams p;
  p.host = "127.0.0.1";
  p.port = env.target->port();
  p.user = env.user->name;
  p.auth = PasswordAuth{env.user->password};
  p.timeout_secs = 10;
  auto s = sftp::SftpSession::open(p);
  ASSERT_TRUE(s) << s.error().display();
  // Shows that the session answers before the server is stopped, so the failure below comes from
  // the stop.
  ASSERT_TRUE((*s)->stat(env.user->home.string()));
  signal_connections(*env.target, SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  auto r = (*s)->stat(env.user->home.string());
  const auto waited = std::chrono::steady_clock::now() - start;
  // Woken before the checks, since a failed ASSERT would leave the server's processes stopped.
  signal_connections(*env.target, SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SshError(SshError::Exec{"sftp stat: no answer from the server within 10 s"}));
  // The limit is 10 s. The bounds leave a second below it and room above it for a busy machine.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 20s);
  // The answer to the timed-out request can arrive about now. This call asks for another path and
  // has to get its own answer.
  auto later = (*s)->stat("/");
  ASSERT_TRUE(later) << later.error().display();
  auto listing = (*s)->list(env.user->home.string());
  EXPECT_TRUE(listing) << listing.error().display();
}
