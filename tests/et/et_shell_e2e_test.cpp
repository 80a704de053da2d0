// EtShell, the application's binding of an Eternal Terminal session.
#include <gtest/gtest.h>

#include "brolvane_bootstrap/et_shell.hpp"
#include "brolvane_ffi/et.hpp"
#include "et_server.hpp"
#include "et_test_support.hpp"

using brolvane_bootstrap::EtShell;
using et_server::EtServer;
using namespace et_test_support;

namespace {

// Members are destroyed in reverse order, so the shell goes before the server it is connected to.
struct ShellOnServer {
  std::unique_ptr<EtServer> server;
  std::string id;
  std::unique_ptr<EtShell> shell;
};

// The shell stays null when the session did not open, so each test asserts it before use.
ShellOnServer open_shell() {
  auto o = open_served();
  ShellOnServer r{std::move(o.server), o.id, nullptr};
  if (o.session) r.shell = std::make_unique<EtShell>(brolvane_ffi::et::into_handle(std::move(*o.session)), "SHA256:abc");
  return r;
}

std::string read_shell(EtShell& shell) {
  auto b = shell.read();
  // A present buffer must hold bytes; nullopt becomes an empty string that polling can append.
  EXPECT_TRUE(!b || !b->empty());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

}  // namespace

TEST(EtShellE2E, ReadWriteResize) {
  ShellOnServer o = open_shell();
  ASSERT_TRUE(o.shell);
  EXPECT_EQ(o.shell->hostKeyFingerprint(), "SHA256:abc");
  EXPECT_FALSE(o.shell->isClosed());
  // Nothing to read gives nothing, never an empty buffer.
  EXPECT_EQ(o.shell->read(), std::nullopt);

  // Empty data sends nothing at all.
  o.shell->write({});
  const std::vector<uint8_t> a = {'a'};
  o.shell->write(a);
  // Values outside 0 .. 65535 are clamped.
  o.shell->resize(-5, 70000, 640, 480);
  // The resize goes out last, so an extra payload from the empty write would be counted below.
  auto v = o.server->wait_for(o.id, [](const auto& v) { return !v.info_payloads.empty(); });
  ASSERT_EQ(v.input_payloads.size(), 1u);
  EXPECT_EQ(v.input_payloads[0], (std::vector<uint8_t>{0x0a, 0x01, 'a'}));
  ASSERT_EQ(v.info_payloads.size(), 1u);
  // Protobuf varint fields, the second argument first: 70000 is clamped to 65535 (ff ff 03) and -5
  // to 0. Then 640 is 80 05 (0 + 5 * 128) and 480 is e0 03 (96 + 3 * 128).
  EXPECT_EQ(v.info_payloads[0],
            (std::vector<uint8_t>{0x10, 0xff, 0xff, 0x03, 0x18, 0x00, 0x20, 0x80, 0x05, 0x28, 0xe0, 0x03}));

  o.server->send_output(o.id, "one,");
  o.server->send_output(o.id, "two");
  ASSERT_TRUE(o.server->wait_output_sent(o.id));
  std::string got;
  // The two outputs may come in one read or several, so pieces are joined until all 4 + 3 bytes
  // are there.
  eventually([&] {
    got += read_shell(*o.shell);
    return got.size() >= 7;
  });
  EXPECT_EQ(got, "one,two");
}

TEST(EtShellE2E, CloseOnceThenNothing) {
  ShellOnServer o = open_shell();
  ASSERT_TRUE(o.shell);
  o.server->send_output(o.id, "unread");
  ASSERT_TRUE(o.server->wait_output_sent(o.id));
  o.shell->close();
  o.shell->close();  // the handle is released once (a second release would crash here)
  EXPECT_TRUE(o.shell->isClosed());
  // Output sent before the close is no longer handed out after it.
  EXPECT_EQ(o.shell->read(), std::nullopt);
  o.shell->write(std::vector<uint8_t>{'x'});
  o.shell->resize(1, 1, 1, 1);
  o.shell.reset();
}

TEST(EtShellE2E, ServerGoneForGood) {
  ShellOnServer o = open_shell();
  ASSERT_TRUE(o.shell);
  o.server->end_session(o.id);
  // The shell learns of the ended session asynchronously, hence the polling.
  EXPECT_TRUE(eventually([&] { return o.shell->isClosed(); }));
  o.shell->write(std::vector<uint8_t>{'x'});
  EXPECT_EQ(o.shell->read(), std::nullopt);
}
