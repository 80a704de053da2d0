// Registration with etterminal over OpenSSH's sshd, then an Eternal Terminal session
// on the test server with the registered id and passkey.
#include <gtest/gtest.h>

#include <filesystem>

#include "et_client/session.hpp"
#include "et_server.hpp"
#include "et_test_support.hpp"
#include "ssh_bootstrap/bootstrap.hpp"
#include "sshd_fixture.hpp"

using namespace et_test_support;
using sshd_fixture::Environment;

namespace {

// The tests log in to a local sshd with a password, run the registration there and get back an id
// and passkey, or an error. In the good case those credentials then open a direct session to the
// test server, which shows that both ends hold the same pair. The other case removes the remote
// program and checks the error that comes back. Both use the shared environment's program
// directory, so each test first puts it into the state it needs.
std::expected<ssh_bootstrap::EtIdPasskey, ssh_bootstrap::SshError> register_over_ssh(const std::string& term) {
  auto& env = Environment::get();
  auto rt = ssh_bootstrap::Runtime::build();
  // A runtime that cannot be built is reported as an Exec error, so callers have a single error
  // type to handle.
  if (!rt) return std::unexpected(ssh_bootstrap::SshError::Exec{rt.error()});
  return (*rt)->block_on<ssh_bootstrap::EtIdPasskey>(
      20, [&](const std::shared_ptr<ssh_bootstrap::Cancel>& cancel)
              -> std::expected<ssh_bootstrap::EtIdPasskey, ssh_bootstrap::SshError> {
        auto cell = std::make_shared<ssh_bootstrap::ObservedHostKey>();
        auto conn = ssh_bootstrap::shell::connect("127.0.0.1", env.target->port(), std::nullopt, cell, cancel);
        if (!conn) return std::unexpected(conn.error());
        auto auth = ssh_bootstrap::authenticate(conn->session(), env.user->name,
                                                ssh_bootstrap::PasswordAuth{env.user->password});
        if (!auth) return std::unexpected(auth.error());
        return ssh_bootstrap::run_et_register(conn->session(), term);
      });
}

}  // namespace

TEST(EtRegisterE2E, RegistersOverSshAndOpensTheSession) {
  auto server = et_server::EtServer::start();
  // This must come before the registration, because the remote command looks for etterminal in
  // this directory.
  server->install_etterminal(Environment::get().bin);
  // A TERM holding a quote and shell syntax reaches etterminal as plain text.
  const std::string term = "xterm-'$(touch /tmp/brolvurn-et-injected)'";
  auto reg = register_over_ssh(term);
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(reg->id.size(), 16u);
  EXPECT_EQ(reg->passkey.size(), 32u);
  EXPECT_EQ(reg->id.substr(0, 3), "XXX");

  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The registration line has the form id/passkey_TERM, with the quote and the $(...) in TERM
  // unchanged.
  EXPECT_EQ(regs[0].line, reg->id + "/" + reg->passkey + "_" + term);
  EXPECT_EQ(regs[0].args, "--verbose=1");
  // The passkey never stands in a command line.
  EXPECT_EQ(regs[0].parent.find(reg->passkey), std::string::npos) << regs[0].parent;
  // The file would exist if a shell on the way had expanded the $(touch ...) part.
  EXPECT_FALSE(std::filesystem::exists("/tmp/brolvurn-et-injected"));
  EXPECT_EQ(server->view(reg->id).term, term);

  auto s = et_client::EtSession::open("127.0.0.1", server->port(), reg->id, reg->passkey);
  ASSERT_TRUE(s) << s.error().display();
  s->write(std::vector<uint8_t>{'e', 'c', 'h', 'o'});
  EXPECT_EQ(server->wait_for(reg->id, [](const auto& v) { return v.received == "echo"; }).received, "echo");
  server->send_output(reg->id, "prompt$ ");
  std::string got = drain_until(*s, 8);
  EXPECT_EQ(got, "prompt$ ");
}

TEST(EtRegisterE2E, MissingEtterminalReportsTheExitStatus) {
  // An install by the other test may still be there; removing a file that does not exist is no
  // error, so the tests can run in either order.
  std::filesystem::remove(Environment::get().bin / "etterminal");
  auto reg = register_over_ssh("xterm");
  ASSERT_FALSE(reg);
  const auto* nf = reg.error().get<ssh_bootstrap::SshError::EtIdPasskeyNotFound>();
  ASSERT_NE(nf, nullptr) << reg.error().display();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check. A
  // shell exits with 127 when it cannot find the command.
  EXPECT_EQ(nf->text.rfind("remote exited with status 127; ", 0), 0u) << nf->text;
  EXPECT_NE(nf->text.find("etterminal"), std::string::npos) << nf->text;
}
