// The SSH client against OpenSSH's sshd on loopback: host keys, logins, jump hosts,
// time limits and the start of the real mosh-server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sshd_fixture.hpp"
#include "ssh_bootstrap/bootstrap.hpp"

using namespace ssh_bootstrap;
using sshd_fixture::Environment;
using namespace std::chrono_literals;

namespace {

// The Runtime is moved out of the build result, so the caller owns it and has to keep it for as
// long as it makes calls with *rt.
std::unique_ptr<Runtime> runtime() {
  auto rt = Runtime::build();
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

// Sets just what a login needs. The expected host key, the server program and the command keep
// their defaults, so a test overrides the one field it is about. Without an expected key, a
// bootstrap takes whatever key the server shows.
Target target_with(Auth auth) {
  auto& env = Environment::get();
  Target t;
  t.host = "127.0.0.1";
  t.port = env.target->port();
  t.user = env.user->name;
  t.auth = std::move(auth);
  return t;
}

Auth password() { return PasswordAuth{Environment::get().user->password}; }

// The text of the "not found" error a bootstrap with this server program ends in; empty
// (and a failure) when it ends otherwise.
std::string not_found_text(Runtime& rt, const std::string& program) {
  Target t = target_with(password());
  t.server_program = program;
  auto r = bootstrap(rt, t, 10);
  EXPECT_FALSE(r);
  if (r) return {};
  // get<> gives a null pointer when the error is of another kind; the display text in the failure
  // message then tells which kind it was.
  const auto* nf = r.error().get<SshError::MoshConnectNotFound>();
  EXPECT_NE(nf, nullptr) << r.error().display();
  return nf ? nf->text : std::string();
}

// Waits until the sshd log, past `from`, mentions `what`.
std::string log_after(const sshd_fixture::Sshd& sshd, size_t from, const std::string& what) {
  // sshd writes its log from another process, so a line can turn up after the client call has
  // returned. 100 rounds of 50 ms give it about 5 s.
  for (int i = 0; i < 100; ++i) {
    // The log is read afresh each round and cut at `from`, so a line written before the caller's
    // mark cannot match. `from` must not be past the end of the log, or substr throws.
    std::string log = sshd.log().substr(from);
    if (log.find(what) != std::string::npos) return log;
    std::this_thread::sleep_for(50ms);
  }
  // When the time is up the log comes back without `what`, and the caller's own check fails with
  // the text in its message.
  return sshd.log().substr(from);
}

}  // namespace

TEST(SshHostKeyE2E, ProbeEqualsKeygenFingerprint) {
  auto& env = Environment::get();
  auto rt = runtime();
  auto fp = probe_host_key(*rt, "127.0.0.1", env.target->port(), 10);
  ASSERT_TRUE(fp) << fp.error().display();
  EXPECT_EQ(*fp, env.target->keygen_fingerprint());
  // Compared with the first result, not with a string, so a second probe that ends in an error
  // fails the check too.
  EXPECT_EQ(probe_host_key(*rt, "localhost", env.target->port(), 10), fp);
  // The probe never authenticates.
  EXPECT_EQ(env.target->log().find("Accepted"), std::string::npos);
}

TEST(SshHostKeyE2E, MismatchFailsBeforeAnyPasswordIsSent) {
  auto& env = Environment::get();
  auto rt = runtime();
  const std::string real = env.target->keygen_fingerprint();
  // Three near misses of the real fingerprint: other letter case, a newline at the end, and the
  // first seven characters cut off, so that "SHA256:abc" becomes "abc". Each has to be refused, so
  // the comparison may not fold case, trim or add the prefix back.
  std::string lower = real;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& expected : {lower, real + "\n", real.substr(7)}) {
    // Taken anew for each attempt, so the searches below see just the lines this connection
    // caused.
    size_t mark = env.target->log().size();
    Target t = target_with(password());
    t.expected_host_key = expected;
    auto r = bootstrap(*rt, t, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SshError(SshError::HostKeyMismatch{expected, real}));
    // The closing line is waited for first. The two searches for absent words would prove little
    // on a log that sshd had not finished writing for this connection.
    std::string log = log_after(*env.target, mark, "Connection closed by");
    EXPECT_NE(log.find("Connection closed by"), std::string::npos) << log;
    EXPECT_EQ(log.find("password"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth"), std::string::npos) << log;
  }
}

TEST(SshBootstrapE2E, StartsMoshServerWithEachCredential) {
  auto& env = Environment::get();
  auto rt = runtime();
  const std::string real = env.target->keygen_fingerprint();
  const auto& keys = env.user->keys;
  // One row per way to log in. The encrypted key is the row that carries a passphrase; the name is
  // there to tell the rows apart in failure messages.
  const std::pair<const char*, Auth> cases[] = {
      {"password", password()},
      {"ed25519", PrivateKeyAuth{keys.ed25519, std::nullopt}},
      {"encrypted ed25519", PrivateKeyAuth{keys.encrypted_ed25519, keys.passphrase}},
      {"rsa", PrivateKeyAuth{keys.rsa, std::nullopt}},
  };
  for (const auto& [name, auth] : cases) {
    Target t = target_with(auth);
    // With the key pinned, the fingerprint in the result has to be the one that was asked for; the
    // call after the loop covers the unpinned case.
    t.expected_host_key = real;
    auto r = bootstrap(*rt, t, 20);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    EXPECT_NE(r->udp_port, 0) << name;
    EXPECT_NE(r->key, (std::array<uint8_t, 16>{})) << name;
    EXPECT_EQ(r->host_key_fingerprint, real) << name;
  }
  // Without an expected key any key is accepted and reported.
  auto r = bootstrap(*rt, target_with(password()), 20);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->host_key_fingerprint, real);
}

TEST(SshBootstrapE2E, RefusedCredentials) {
  auto& env = Environment::get();
  auto rt = runtime();
  size_t mark = env.target->log().size();
  EXPECT_EQ(bootstrap(*rt, target_with(PasswordAuth{"wrong"}), 10).error(), SshError(SshError::AuthFailed{}));
  // The log shows refused passwords, so the mismatch test above would see one.
  EXPECT_NE(log_after(*env.target, mark, "Failed password").find("Failed password"), std::string::npos);
  // Offering no credential at all ends in the same error as a wrong password, so a caller cannot
  // tell the two apart by the error.
  EXPECT_EQ(bootstrap(*rt, target_with(NoneAuth{}), 10).error(), SshError(SshError::AuthFailed{}));

  // A key that cannot be read for lack of its passphrase is a Key error and not AuthFailed. That
  // lets a caller tell a problem with the local key from a refusal by the server. Text that is no
  // key at all, below, gives the same kind.
  auto enc = bootstrap(*rt, target_with(PrivateKeyAuth{env.user->keys.encrypted_ed25519, std::nullopt}), 10);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(enc.error().is<SshError::Key>()) << enc.error().display();
  auto junk = bootstrap(*rt, target_with(PrivateKeyAuth{"not a key", std::nullopt}), 10);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().is<SshError::Key>());
}

TEST(SshBootstrapE2E, MissingOrHostileServerProgram) {
  auto rt = runtime();
  std::string text = not_found_text(*rt, "/nonexistent/mosh-server");
  // rfind with position 0 can match just at the start, so a result of 0 means "begins with". 127
  // is the status a shell gives for a command it cannot find.
  EXPECT_EQ(text.rfind("remote exited with status 127; ", 0), 0u) << text;
  EXPECT_NE(text.find("/nonexistent/mosh-server"), std::string::npos) << text;

  // A program path from a synchronised host record is one word, never shell syntax.
  const std::filesystem::path marker = Environment::get().dir / "injected";
  // Read as shell syntax this would be three commands, the second of which creates the marker
  // file, while the last echo would swallow whatever is appended. Taken as one word it names a
  // program that does not exist, and not_found_text itself checks that the call ends that way.
  not_found_text(*rt, "mosh-server; touch " + marker.string() + "; echo");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The exit status goes out as soon as the command ends; what a process it left behind
// still writes to the command's pipes comes after it, then end of file.
TEST(SshBootstrapE2E, OutputAfterTheExitStatusIsInTheText) {
  const std::filesystem::path script = Environment::get().dir / "exits-before-its-output";
  {
    // The inner block closes the stream before the script is run: the text is flushed by then, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream out(script);
    // The part in parentheses runs in the background and keeps the command's stderr. The script
    // ends with status 3 at once, and the words follow about 0.3 s later.
    out << "#!/bin/sh\n(sleep 0.3; echo 'the last words' >&2) &\nexit 3\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  auto rt = runtime();
  const std::string text = not_found_text(*rt, script.string());
  EXPECT_EQ(text.rfind("remote exited with status 3; ", 0), 0u) << text;
  // A reader that stopped at the exit status would have returned before these words were written.
  EXPECT_NE(text.find("the last words"), std::string::npos) << text;
}

// A remote program that floods output without ever replying: the reader stays bounded
// and the call ends at its deadline.
TEST(SshBootstrapE2E, EndlessReplyEndsAtDeadline) {
  const auto flood = Environment::get().dir / "flood.sh";
  {
    std::ofstream out(flood);
    // The colon command always succeeds, so the loop has no end of its own and no line of it is
    // the expected reply.
    out << "#!/bin/sh\nwhile :; do echo 'flooding the reply reader'; done\n";
  }
  std::filesystem::permissions(flood, std::filesystem::perms(0755));
  auto rt = runtime();
  Target t = target_with(password());
  t.server_program = flood.string();
  // The error has to be Timeout and not "not found": the output has not ended when the 2 s are
  // over, so there is no final text to report.
  EXPECT_EQ(bootstrap(*rt, t, 2).error(), SshError(SshError::Timeout{}));
}

TEST(SshBootstrapE2E, CommandAfterDoubleDashIsACommandLine) {
  auto rt = runtime();
  Target t = target_with(password());
  // The value carries its own quoting. A shell splits it into sh, -c and the script "sleep 1". The
  // checks below look at the start of the server, not at what the command does.
  t.command = "sh -c 'sleep 1'";
  auto r = bootstrap(*rt, t, 20);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->udp_port, 0);
}

TEST(SshBootstrapE2E, SilentClosedAndZeroTimeLimit) {
  auto& env = Environment::get();
  auto rt = runtime();
  sshd_fixture::SilentPeer silent;
  Target t = target_with(password());
  t.port = silent.port();
  // A port that gives no answer runs into the 1 s limit and ends in Timeout, while the closed port
  // further down ends in Connect. Bootstrap and probe must agree on both.
  EXPECT_EQ(bootstrap(*rt, t, 1).error(), SshError(SshError::Timeout{}));
  EXPECT_EQ(probe_host_key(*rt, "127.0.0.1", silent.port(), 1).error(), SshError(SshError::Timeout{}));

  t.port = sshd_fixture::closed_port();
  // A fingerprint that could not match is set on purpose: with nothing listening there is no key
  // to compare, so the error has to be Connect and not a mismatch.
  t.expected_host_key = env.target->keygen_fingerprint() + "x";
  auto closed = bootstrap(*rt, t, 5);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<SshError::Connect>()) << closed.error().display();
  auto pclosed = probe_host_key(*rt, "127.0.0.1", t.port, 5);
  ASSERT_FALSE(pclosed);
  EXPECT_TRUE(pclosed.error().is<SshError::Connect>());

  // Zero means no time at all, not "no limit": even a good login to a running server ends in
  // Timeout.
  EXPECT_EQ(bootstrap(*rt, target_with(password()), 0).error(), SshError(SshError::Timeout{}));
  EXPECT_EQ(probe_host_key(*rt, "127.0.0.1", env.target->port(), 0).error(), SshError(SshError::Timeout{}));
}

namespace {

// The port is a parameter because the tests use more than one jump sshd. The expected key stays
// unset, so a test that wants the jump host's key checked sets it on the result.
shell::JumpHost jump_host(uint16_t port, Auth auth) {
  auto& env = Environment::get();
  shell::JumpHost j;
  j.host = "127.0.0.1";
  j.port = port;
  j.user = env.user->name;
  j.auth = std::move(auth);
  return j;
}

// Through the jump host: connect, log in to the target and start mosh-server there.
std::expected<MoshConnectReply, SshError> via_jump(const shell::JumpHost& jump, const std::string& target_host,
                                                   const Auth& target_auth, std::optional<std::string> expected,
                                                   const ObservedCell& cell, uint64_t seconds = 20) {
  auto& env = Environment::get();
  auto rt = runtime();
  // One limit covers the connection, the login and the start of the server together. Each step
  // passes its error on unchanged, so a test can see which kind of failure ended the call.
  return rt->block_on<MoshConnectReply>(
      seconds, [&](const std::shared_ptr<Cancel>& cancel) -> std::expected<MoshConnectReply, SshError> {
        // `expected` and `cell` belong to the target's host key; the key expected of the jump host
        // travels inside `jump`.
        auto conn = shell::connect_via_jump(jump, target_host, env.target->port(), expected, cell, cancel);
        if (!conn) return std::unexpected(conn.error());
        if (auto a = authenticate(conn->session(), env.user->name, target_auth); !a) return std::unexpected(a.error());
        return run_mosh_bootstrap(conn->session(), "mosh-server", std::nullopt);
      });
}

}  // namespace

TEST(SshJumpE2E, PasswordAndKeyLoginsThroughJumpHost) {
  auto& env = Environment::get();
  const std::string real = env.target->keygen_fingerprint();
  const std::pair<Auth, Auth> cases[] = {
      {password(), password()},
      {PrivateKeyAuth{env.user->keys.ed25519, std::nullopt}, PrivateKeyAuth{env.user->keys.rsa, std::nullopt}},
  };
  for (const auto& [jump_auth, target_auth] : cases) {
    auto jump = jump_host(env.jump->port(), jump_auth);
    jump.expected_host_key = env.jump->keygen_fingerprint();
    // A new cell for each round, so a fingerprint left by the round before cannot satisfy the
    // check below.
    auto cell = std::make_shared<ObservedHostKey>();
    // "localhost" is resolved by the jump host.
    auto r = via_jump(jump, "localhost", target_auth, real, cell);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NE(r->port, 0);
    EXPECT_EQ(cell->get(), real);
  }
}

TEST(SshJumpE2E, JumpFailures) {
  auto& env = Environment::get();
  const std::string target_fp = env.target->keygen_fingerprint();
  auto cell = std::make_shared<ObservedHostKey>();

  // Forwarding off on the jump host.
  auto closed = via_jump(jump_host(env.jump_no_forwarding->port(), password()), "127.0.0.1", password(), target_fp,
                         cell);
  ASSERT_FALSE(closed);
  const auto* c = closed.error().get<SshError::Connect>();
  ASSERT_NE(c, nullptr) << closed.error().display();
  const std::string prefix = "jump channel to 127.0.0.1:" + std::to_string(env.target->port()) + ": ";
  EXPECT_EQ(c->text.rfind(prefix, 0), 0u) << c->text;
  EXPECT_GT(c->text.size(), prefix.size());

  // A jump host with the wrong key: its own fingerprints are quoted, the target's cell
  // stays empty.
  auto jump = jump_host(env.jump->port(), password());
  jump.expected_host_key = target_fp + "x";
  // The cell used above may have been filled by an earlier call; a new one shows that this call
  // leaves it empty.
  auto fresh = std::make_shared<ObservedHostKey>();
  auto mismatch = via_jump(jump, "127.0.0.1", password(), target_fp, fresh);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), SshError(SshError::HostKeyMismatch{target_fp + "x", env.jump->keygen_fingerprint()}));
  EXPECT_FALSE(fresh->get());

  // Wrong jump password; wrong target key behind a good jump host.
  EXPECT_EQ(via_jump(jump_host(env.jump->port(), PasswordAuth{"nope"}), "127.0.0.1", password(), target_fp, cell)
                .error(),
            SshError(SshError::AuthFailed{}));
  auto wrong_target = via_jump(jump_host(env.jump->port(), password()), "127.0.0.1", password(), "SHA256:x", cell);
  ASSERT_FALSE(wrong_target);
  // The second fingerprint is the target's, which shows that the comparison took place behind the
  // jump host.
  EXPECT_EQ(wrong_target.error(), SshError(SshError::HostKeyMismatch{"SHA256:x", target_fp}));
}
