// The Eternal Terminal session against the test server: the opening exchange, input,
// output, resizes, and every way the opening can fail.
#include <gtest/gtest.h>

#include "et_client/session.hpp"
#include "et_server.hpp"
#include "et_test_support.hpp"

using namespace et_client;
using et_server::ConnectAnswer;
using et_server::EtServer;
using et_server::Faults;
using namespace et_test_support;

namespace {

// Each test starts a server, gives it an identity and optionally a set of faults, and then opens a
// session against it. Successful openings are checked from both ends: payload bytes as the server
// recorded them, and output as the client drained it. Failed openings are reduced to their error
// text, so whole tables of bad answers can be compared as strings. Faults have to be set before
// the opening, since they alter the replies given during it.
std::vector<uint8_t> hex_bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Opens a session on a server whose faults are `faults`; the error's text.
std::string opening_error(const Faults& faults, const std::string& passkey = "") {
  auto server = EtServer::start();
  auto [id, key] = new_identity();
  // A passkey given by the caller goes to both sides, so a failure comes from the key itself and
  // not from a mismatch.
  server->add_session(id, passkey.empty() ? key : passkey);
  server->set_faults(faults);
  auto s = EtSession::open("127.0.0.1", server->port(), id, passkey.empty() ? key : passkey);
  return s ? std::string("(opened)") : s.error().display();
}

}  // namespace

TEST(EtSessionE2E, InputOutputResizeAndClose) {
  auto served = open_served();
  ASSERT_TRUE(served.session);
  auto& server = served.server;
  const std::string& id = served.id;
  auto& s = served.session;

  auto v = server->view(id);
  // Field 1 holding 0, written out although it is the default value.
  EXPECT_EQ(v.initial_payload, hex_bytes({0x08, 0x00}));
  EXPECT_EQ(v.connections, 1);
  EXPECT_EQ(server->attempts().at(0).status_sent, 1);

  s->write(std::vector<uint8_t>{'l', 's', '\n'});
  s->write({});
  s->resize(80, 24, 640, 480);
  s->resize(0, 0, 0, 0);
  // The resizes were issued after the writes, so once both have arrived the input checks below can
  // rely on the same view.
  v = server->wait_for(id, [](const auto& v) { return v.info_payloads.size() == 2; });
  EXPECT_EQ(v.received, "ls\n");
  ASSERT_EQ(v.input_payloads.size(), 2u);
  // The empty write is not skipped: it arrives as a second packet whose field 1 has length 0.
  EXPECT_EQ(v.input_payloads[1], hex_bytes({0x0a, 0x00}));
  ASSERT_EQ(v.info_payloads.size(), 2u);
  EXPECT_EQ(v.info_payloads[0], hex_bytes({0x10, 0x18, 0x18, 0x50, 0x20, 0x80, 0x05, 0x28, 0xe0, 0x03}));
  // Zero sizes are written explicitly as four fields, not dropped as defaults.
  EXPECT_EQ(v.info_payloads[1], hex_bytes({0x10, 0x00, 0x18, 0x00, 0x20, 0x00, 0x28, 0x00}));

  server->send_output(id, "total 0\r\n");
  EXPECT_EQ(drain_until(*s, 9), "total 0\r\n");
  EXPECT_TRUE(s->drain_output().empty());

  // Output that nobody drains accumulates and comes out whole.
  const std::string big = numbered_lines("out", 3 << 20);
  server->send_output(id, big, 65536);
  ASSERT_TRUE(server->wait_output_sent(id));
  EXPECT_EQ(drain_until(*s, big.size()), big);

  s->close();
  // Closing takes effect asynchronously, so the flag is polled.
  EXPECT_TRUE(eventually([&] { return s->is_closed(); }));
  // Commands after the end are dropped without a word.
  s->write(std::vector<uint8_t>{'x'});
  s->resize(1, 1, 1, 1);
  EXPECT_EQ(server->attempts().size(), 1u);
}

TEST(EtSessionE2E, IdleSessionSendsKeepAlives) {
  auto served = open_served();
  ASSERT_TRUE(served.session);
  auto& server = served.server;
  const std::string& id = served.id;
  auto& s = served.session;
  // Keep-alives are sent after about 5 s of idling, so two of them fit into 15 s with room to
  // spare.
  auto v = server->wait_for(id, [](const auto& v) { return v.keepalives_received >= 2; }, 15s);
  EXPECT_GE(v.keepalives_received, 2);
  EXPECT_FALSE(s->is_closed());
  EXPECT_EQ(v.connections, 1);
}

TEST(EtSessionE2E, ConnectStatusesAtOpening) {
  struct Case {
    ConnectAnswer answer;
    std::string expected;
  };
  // A missing error text prints as empty quotes, while quotes, backslashes and newlines inside one
  // are escaped, which keeps the message on one line. Status 2 opens the session just as 1 does.
  // With the third value set, the client reports -1 in place of the given 0.
  const Case cases[] = {
      {{0, std::nullopt}, "server rejected connect: status=0 error=\"\""},
      {{0, std::string("no such session")}, "server rejected connect: status=0 error=\"no such session\""},
      {{3, std::string("say \"bye\"\\\n")}, "server rejected connect: status=3 error=\"say \\\"bye\\\"\\\\\\n\""},
      {{0, std::nullopt, true}, "server rejected connect: status=-1 error=\"\""},
      {{2, std::nullopt}, "(opened)"},
  };
  for (const auto& c : cases) {
    Faults f;
    f.connect.push_back(c.answer);
    EXPECT_EQ(opening_error(f), c.expected);
  }
  // An unknown session id.
  auto server = EtServer::start();
  // The id has 16 characters and the key 32 bytes, so the key length check passes and the refusal
  // comes from the server.
  auto s = EtSession::open("127.0.0.1", server->port(), "XXXunknown000000", std::string(32, 'p'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "server rejected connect: status=0 error=\"unknown client\"");
}

TEST(EtSessionE2E, OpeningFailures) {
  Faults keepalive_first;
  keepalive_first.keepalive_before_initial_response = true;
  EXPECT_EQ(opening_error(keepalive_first), "expected INITIAL_RESPONSE (252), got header 0");

  Faults init_error;
  init_error.initial_response_error = "no shell for you";
  EXPECT_EQ(opening_error(init_error), "server reported init error: no shell for you");
  // An error field that is present but empty does not count as a failure.
  init_error.initial_response_error = "";
  EXPECT_EQ(opening_error(init_error), "(opened)");

  EXPECT_EQ(opening_error(Faults{}, std::string(31, 'k')), "crypto: key must be exactly 32 bytes, got 31");

  struct Raw {
    // True puts the bytes in place of the INITIAL_RESPONSE packet, false in place of the connect
    // response before it.
    bool initial;
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  // The two stages frame lengths differently. A connect response starts with 8 bytes,
  // little-endian and signed: 01 00 00 08 gives 0x08000001 = 134217729, and all 0xff gives -1. A
  // packet starts with 4 bytes, big-endian and unsigned: 08 00 00 01 gives the same 134217729, and
  // all 0xff gives 4294967295. A packet's length counts its two header bytes, so 0 and 1 are too
  // short. The body 08 80 ends inside a varint, and 0a 05 promises five bytes that never come.
  const Raw raws[] = {
      {false, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "io: invalid proto length: -1"},
      {false, {0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}, "io: invalid proto length: 134217729"},
      {false, {0x02, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x80},
       "io: proto decode: failed to decode Protobuf message: ConnectResponse.status: invalid varint"},
      {true, {0, 0, 0, 0}, "io: packet shorter than 2-byte header"},
      {true, {0, 0, 0, 1, 1}, "io: packet shorter than 2-byte header"},
      {true, {0x08, 0, 0, 1}, "io: invalid packet length: 134217729"},
      {true, {0xff, 0xff, 0xff, 0xff}, "io: invalid packet length: 4294967295"},
      // A plaintext INITIAL_RESPONSE is taken as it is; its body does not decode.
      {true, {0, 0, 0, 4, 0, 252, 0x0a, 0x05},
       "proto decode: failed to decode Protobuf message: InitialResponse.error: buffer underflow"},
      {true, {0, 0, 0, 2, 0, 7}, "expected INITIAL_RESPONSE (252), got header 7"},
      // A sealed packet that does not open.
      {true, std::vector<uint8_t>{0, 0, 0, 18, 1, 252, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       "crypto: secretbox open failed (key/nonce mismatch or corrupt ciphertext)"},
  };
  for (const auto& r : raws) {
    Faults f;
    (r.initial ? f.raw_initial_response : f.raw_connect_response) = r.bytes;
    EXPECT_EQ(opening_error(f), r.expected);
  }

  auto closed = EtSession::open("127.0.0.1", 1, "XXXunknown000000", std::string(32, 'p'));
  ASSERT_FALSE(closed);
  // Only the kind of error is checked here, as the wording of a failed connection depends on the
  // system.
  EXPECT_TRUE(closed.error().is<EtError::Io>());
}

TEST(EtSessionE2E, NoInitialResponseTimesOut) {
  Faults f;
  // The connection itself succeeds, so it is the wait for the first packet that has to give up by
  // itself.
  f.no_initial_response = true;
  EXPECT_EQ(opening_error(f), "io: timed out waiting for INITIAL_RESPONSE");
}
