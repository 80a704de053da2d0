// An Eternal Terminal shell started from a step-wise authenticated SSH connection: the
// registration runs over OpenSSH's sshd (the test server's stand-in etterminal on the
// user's PATH), then the session opens on the test server. Through the C function and
// through SshAuthSession::startEt.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brolvane.h"
#include "brolvane_bootstrap/ssh_auth_session.hpp"
#include "et_server.hpp"
#include "et_test_support.hpp"
#include "sshd_fixture.hpp"

using brolvane_bootstrap::EtShell;
using brolvane_bootstrap::SshAuthSession;
using brolvane_bootstrap::SshBootstrapError;
using et_server::EtServer;
using et_server::Faults;
using sshd_fixture::Environment;
using namespace et_test_support;
namespace be = brolvane_bootstrap::ssh_bootstrap_error;

namespace {

// The target sshd with the stand-in etterminal of `server` installed for its sessions.
void et_start_install(const EtServer& server) { server.install_etterminal(Environment::get().bin); }

// A connected authentication handle, the password already accepted.
BrolvaneSshAuthHandle et_start_login() {
  auto& env = Environment::get();
  BrolvaneHandleResult c = brolvane_ssh_auth_connect("127.0.0.1", env.target->port(), env.user->name.c_str(),
                                                     env.target->keygen_fingerprint().c_str(), 20, nullptr, 0,
                                                     nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(c.error_code, 0) << (c.error_message ? c.error_message : "");
  brolvane_free_string(c.error_message);
  if (c.handle == nullptr) return nullptr;
  auto* h = static_cast<BrolvaneSshAuthHandle>(c.handle);
  BrolvaneAuthStepResult step = brolvane_ssh_auth_try_password(h, env.user->password.c_str());
  EXPECT_STREQ(step.state_json, R"({"state":"success"})");
  brolvane_free_string(step.state_json);
  brolvane_free_string(step.error_message);
  return h;
}

struct EtStarted {
  BrolvaneEtHandle handle = nullptr;
  int32_t code = -1;
  std::optional<std::string> message;
  std::optional<std::string> fingerprint;
};

EtStarted et_start_take(BrolvaneShellResult r) {
  EtStarted out;
  out.handle = static_cast<BrolvaneEtHandle>(r.handle);
  out.code = r.error_code;
  if (r.error_message) out.message = r.error_message;
  if (r.host_key_fingerprint) out.fingerprint = r.host_key_fingerprint;
  brolvane_free_string(r.error_message);
  brolvane_free_string(r.host_key_fingerprint);
  return out;
}

// The id of the newest registration ("<id>/<passkey>_<TERM>").
std::string et_start_last_id(const EtServer& server) {
  auto regs = server.registrations();
  return regs.empty() ? std::string() : regs.back().line.substr(0, regs.back().line.find('/'));
}

// Waits until this process has no connection left on the target sshd.
bool et_start_ssh_gone() {
  return eventually([] { return Environment::get().target->connection_pids().empty(); }, 10s);
}

std::string et_start_read(BrolvaneEtHandle h, size_t size) {
  std::string got;
  eventually([&] {
    size_t len = 0;
    if (uint8_t* p = brolvane_et_read(h, &len)) {
      got.append(reinterpret_cast<const char*>(p), len);
      brolvane_bytes_free(p, len);
    }
    return got.size() >= size;
  });
  return got;
}

}  // namespace

TEST(EtStartCapi, RegistersOverSshThenRunsTheSession) {
  auto server = EtServer::start();
  et_start_install(*server);
  auto r = et_start_take(brolvane_ssh_auth_start_et(et_start_login(), "127.0.0.1", server->port(), "vt220"));
  ASSERT_EQ(r.code, 0) << r.message.value_or("");
  ASSERT_NE(r.handle, nullptr);
  EXPECT_FALSE(r.message);
  EXPECT_EQ(r.fingerprint, Environment::get().target->keygen_fingerprint());
  const std::string id = et_start_last_id(*server);
  EXPECT_EQ(server->view(id).term, "vt220");
  // The SSH connection was closed once the registration was done.
  EXPECT_TRUE(et_start_ssh_gone());

  const uint8_t typed[] = {'l', 's'};
  EXPECT_EQ(brolvane_et_write(r.handle, typed, sizeof typed), 0);
  EXPECT_EQ(brolvane_et_write(r.handle, nullptr, 0), 0);
  EXPECT_EQ(brolvane_et_resize(r.handle, 80, 24, 640, 480), 0);
  auto v = server->wait_for(id, [](const auto& v) { return v.input_payloads.size() >= 2 && !v.info_payloads.empty(); });
  EXPECT_EQ(v.received, "ls");
  ASSERT_GE(v.input_payloads.size(), 2u);
  EXPECT_EQ(v.input_payloads[1], (std::vector<uint8_t>{0x0a, 0x00}));  // the empty write
  ASSERT_EQ(v.info_payloads.size(), 1u);
  EXPECT_EQ(v.info_payloads[0], (std::vector<uint8_t>{0x10, 0x18, 0x18, 0x50, 0x20, 0x80, 0x05, 0x28, 0xe0, 0x03}));

  server->send_output(id, "total 0\r\n");
  EXPECT_EQ(et_start_read(r.handle, 9), "total 0\r\n");
  EXPECT_FALSE(brolvane_et_is_closed(r.handle));
  brolvane_et_close(r.handle);
}

TEST(EtStartCapi, FailuresStillConsumeTheHandle) {
  auto server = EtServer::start();
  et_start_install(*server);

  auto null_session = et_start_take(brolvane_ssh_auth_start_et(nullptr, "127.0.0.1", server->port(), nullptr));
  EXPECT_EQ(null_session.code, 1);
  EXPECT_EQ(null_session.message, "null session");

  // No host: the SSH session is released (its connection closes) and nothing registers.
  auto no_host = et_start_take(brolvane_ssh_auth_start_et(et_start_login(), nullptr, server->port(), nullptr));
  EXPECT_EQ(no_host.handle, nullptr);
  EXPECT_EQ(no_host.code, 1);
  EXPECT_EQ(no_host.message, "null et_host");
  EXPECT_FALSE(no_host.fingerprint);
  EXPECT_TRUE(et_start_ssh_gone());
  EXPECT_TRUE(server->registrations().empty());

  // The session cannot be opened: code 11 with the session's own text, after the
  // registration (TERM defaults to xterm-256color).
  struct Case {
    const char* what;
    Faults faults;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"connect refused", {}, "server rejected connect: status=0 error=\"\""});
  cases.back().faults.connect.push_back({0, std::nullopt});
  cases.push_back({"keep-alive first", {}, "expected INITIAL_RESPONSE (252), got header 0"});
  cases.back().faults.keepalive_before_initial_response = true;
  cases.push_back({"init error", {}, "server reported init error: no shell"});
  cases.back().faults.initial_response_error = "no shell";
  cases.push_back({"silent", {}, "io: timed out waiting for INITIAL_RESPONSE"});
  cases.back().faults.no_initial_response = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server->set_faults(c.faults);
    auto r = et_start_take(brolvane_ssh_auth_start_et(et_start_login(), "127.0.0.1", server->port(), nullptr));
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.fingerprint);
    EXPECT_EQ(server->view(et_start_last_id(*server)).term, "xterm-256color");
  }
  server->set_faults({});

  // Nothing listens on the port.
  auto closed =
      et_start_take(brolvane_ssh_auth_start_et(et_start_login(), "127.0.0.1", sshd_fixture::closed_port(), "xterm"));
  EXPECT_EQ(closed.code, 11);
  ASSERT_TRUE(closed.message);
  EXPECT_EQ(closed.message->rfind("io: ", 0), 0u) << *closed.message;

  // The registration itself fails: the SSH error's code (10) and text.
  std::filesystem::remove(Environment::get().bin / "etterminal");
  auto unregistered = et_start_take(brolvane_ssh_auth_start_et(et_start_login(), "127.0.0.1", server->port(), "xterm"));
  EXPECT_EQ(unregistered.code, 10);
  ASSERT_TRUE(unregistered.message);
  EXPECT_NE(unregistered.message->find("remote exited with status 127; "), std::string::npos) << *unregistered.message;
}

namespace {

std::shared_ptr<SshAuthSession> et_start_binding_login() {
  auto& env = Environment::get();
  auto s = SshAuthSession::connect("127.0.0.1", env.target->port(), env.user->name, std::nullopt, 20, std::nullopt)
               .get();
  EXPECT_TRUE(s) << brolvane_bootstrap::to_string(s.error());
  if (!s) return nullptr;
  EXPECT_EQ((*s)->tryPassword(env.user->password).get(),
            brolvane_bootstrap::SshAuthState(brolvane_bootstrap::ssh_auth_state::success{}));
  return *s;
}

}  // namespace

TEST(EtStartBinding, PortChecksThenTheShell) {
  auto server = EtServer::start();
  et_start_install(*server);

  // A port outside 1 .. 65535 leaves the session usable: a shell still starts from it.
  auto s = et_start_binding_login();
  ASSERT_TRUE(s);
  for (int64_t port : {int64_t{0}, int64_t{70000}, int64_t{-1}}) {
    auto r = s->startEt("127.0.0.1", port, "xterm").get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SshBootstrapError(be::etConnectFailed{"invalid etserver port " + std::to_string(port)}));
  }
  auto shell = s->startShell("xterm", 80, 24).get();
  ASSERT_TRUE(shell) << brolvane_bootstrap::to_string(shell.error());
  (*shell)->close();
  auto again = s->startEt("127.0.0.1", server->port(), "xterm").get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SshBootstrapError(be::runtime{"session already used"}));

  // A started shell: typed bytes arrive, output returns, the fingerprint is the server's.
  auto t = et_start_binding_login();
  ASSERT_TRUE(t);
  auto et = t->startEt("127.0.0.1", server->port(), "xterm").get();
  ASSERT_TRUE(et) << brolvane_bootstrap::to_string(et.error());
  EtShell& sh = **et;
  EXPECT_EQ(sh.hostKeyFingerprint(), Environment::get().target->keygen_fingerprint());
  const std::string id = et_start_last_id(*server);
  sh.write(std::vector<uint8_t>{'p', 'w', 'd'});
  EXPECT_EQ(server->wait_for(id, [](const auto& v) { return v.received == "pwd"; }).received, "pwd");
  server->send_output(id, "/home\r\n");
  std::string got;
  eventually([&] {
    if (auto b = sh.read()) got.append(b->begin(), b->end());
    return got.size() >= 7;
  });
  EXPECT_EQ(got, "/home\r\n");
  sh.close();
  EXPECT_TRUE(sh.isClosed());

  // An opening failure arrives as the Eternal Terminal connection error.
  auto u = et_start_binding_login();
  ASSERT_TRUE(u);
  auto refused = u->startEt("127.0.0.1", sshd_fixture::closed_port(), "xterm").get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().index(), SshBootstrapError(be::etConnectFailed{}).index());
}
