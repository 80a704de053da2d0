// The brolvane_et_* C functions over a session on the test server.
#include <gtest/gtest.h>

#include "brolvane.h"
#include "brolvane_ffi/et.hpp"
#include "et_server.hpp"
#include "et_test_support.hpp"

using et_server::EtServer;
using namespace et_test_support;

namespace {

// These tests drive a terminal session purely through the C interface, while a test server on the
// other side records what arrives. A helper opens a C++ session and moves it into an opaque
// handle, and the tests then write, resize, read and close through that handle. Calls return
// before the server has seen their effect, so checks wait or poll. The handle is a raw pointer
// that nothing here releases automatically, so each test ends by closing it.
struct FfiSession {
  std::unique_ptr<EtServer> server;
  std::string id;
  BrolvaneEtHandle handle = nullptr;
};

FfiSession open_ffi_session() {
  auto o = open_served();
  FfiSession f{std::move(o.server), o.id};
  if (o.session) f.handle = brolvane_ffi::et::into_handle(std::move(*o.session));
  return f;
}

std::string read_all(BrolvaneEtHandle h) {
  // The odd starting value proves that a read returning NULL really stores 0 in the length.
  size_t len = 12345;
  uint8_t* p = brolvane_et_read(h, &len);
  if (p == nullptr) {
    EXPECT_EQ(len, 0u);
    return {};
  }
  std::string out(reinterpret_cast<char*>(p), len);
  // The buffer belongs to the caller once returned, and it is freed with the same length the read
  // reported.
  brolvane_bytes_free(p, len);
  return out;
}

}  // namespace

TEST(EtFfi, NullArguments) {
  EXPECT_EQ(brolvane_et_write(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), 1);
  EXPECT_EQ(brolvane_et_resize(nullptr, 80, 24, 0, 0), 1);
  size_t len = 7;
  EXPECT_EQ(brolvane_et_read(nullptr, &len), nullptr);
  // With a NULL handle the length is left as it was, unlike an empty read on a live handle, which
  // sets it to 0.
  EXPECT_EQ(len, 7u);
  EXPECT_TRUE(brolvane_et_is_closed(nullptr));
  brolvane_et_close(nullptr);

  FfiSession f = open_ffi_session();
  ASSERT_NE(f.handle, nullptr);
  EXPECT_EQ(brolvane_et_write(f.handle, nullptr, 5), 1);
  EXPECT_EQ(brolvane_et_read(f.handle, nullptr), nullptr);
  // NULL bytes with no length is an empty input.
  EXPECT_EQ(brolvane_et_write(f.handle, nullptr, 0), 0);
  auto v = f.server->wait_for(f.id, [](const auto& v) { return !v.input_payloads.empty(); });
  ASSERT_EQ(v.input_payloads.size(), 1u);
  // Field 1 with length 0: the empty write still travels as a packet of its own.
  EXPECT_EQ(v.input_payloads[0], (std::vector<uint8_t>{0x0a, 0x00}));
  brolvane_et_close(f.handle);
}

TEST(EtFfi, InputOutputAndResize) {
  FfiSession f = open_ffi_session();
  ASSERT_NE(f.handle, nullptr);
  EXPECT_FALSE(brolvane_et_is_closed(f.handle));
  EXPECT_EQ(brolvane_et_write(f.handle, reinterpret_cast<const uint8_t*>("pwd\n"), 4), 0);
  EXPECT_EQ(brolvane_et_resize(f.handle, 80, 24, 640, 480), 0);
  auto v = f.server->wait_for(f.id, [](const auto& v) { return !v.info_payloads.empty(); });
  EXPECT_EQ(v.received, "pwd\n");
  ASSERT_EQ(v.info_payloads.size(), 1u);
  // Rows go before columns: 0x18 is 24, 0x50 is 80, then the varints 0x80 0x05 (0 + 5*128 = 640)
  // and 0xe0 0x03 (96 + 3*128 = 480).
  EXPECT_EQ(v.info_payloads[0], (std::vector<uint8_t>{0x10, 0x18, 0x18, 0x50, 0x20, 0x80, 0x05, 0x28, 0xe0, 0x03}));

  // Nothing new: NULL and 0, twice.
  EXPECT_EQ(read_all(f.handle), "");
  EXPECT_EQ(read_all(f.handle), "");
  // Output that nobody reads accumulates and comes out whole.
  f.server->send_output(f.id, "/home/user\r\n", 3);
  ASSERT_TRUE(f.server->wait_output_sent(f.id));
  std::string got;
  eventually([&] {
    // One read may return only part of the 12 bytes, so the pieces are joined until the count is
    // reached.
    got += read_all(f.handle);
    return got.size() >= 12;
  });
  EXPECT_EQ(got, "/home/user\r\n");
  brolvane_et_close(f.handle);
  // The server sees the connection end and no reconnection.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.server->attempts().size(), 1u);
}

TEST(EtFfi, SessionEndedByTheServer) {
  FfiSession f = open_ffi_session();
  ASSERT_NE(f.handle, nullptr);
  f.server->end_session(f.id);
  EXPECT_TRUE(eventually([&] { return brolvane_et_is_closed(f.handle); }));
  // Commands after the end are accepted and dropped.
  EXPECT_EQ(brolvane_et_write(f.handle, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  EXPECT_EQ(brolvane_et_resize(f.handle, 1, 1, 1, 1), 0);
  EXPECT_EQ(read_all(f.handle), "");
  brolvane_et_close(f.handle);
}
