/*
 * Drives a client session through the C interface against an in-process ServerPeer, passing
 * datagrams by hand. A typical test pushes input, flushes, takes the queued datagrams and lets the
 * peer decode them, or seals server states and ingests them before draining what they produced.
 * Pushing alone sends nothing: a flush has to turn pending input or a due acknowledgement into
 * datagrams. The small helpers copy what the interface returns and release it at once, so that the
 * tests compare ordinary C++ values.
 */
#include <gtest/gtest.h>

#include <memory>

#include "brolvane.h"
#include "brolvane/common/encoding.hpp"
#include "brolvane_ffi/session.hpp"
#include "server_peer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using mosh_test::ServerPeer;

struct SessionDeleter {
  void operator()(BrolvaneMoshSession* s) const { brolvane_session_free(s); }
};
using SessionPtr = std::unique_ptr<BrolvaneMoshSession, SessionDeleter>;

SessionPtr new_client() {
  const auto& k = mosh_test::test_key_bytes();
  // Role 0 is the client; the peer is built with the server's side of the transport.
  return SessionPtr(brolvane_session_new(k.data(), k.size(), 0));
}

std::optional<Bytes> take(BrolvaneSessionHandle h, uint8_t* (*fn)(BrolvaneSessionHandle, size_t*)) {
  // A value that no call would return, so the check below proves that an empty result sets the
  // length to 0 and does not just leave it.
  size_t len = 12345;
  uint8_t* p = fn(h, &len);
  if (p == nullptr) {
    EXPECT_EQ(len, 0u);
    return std::nullopt;
  }
  Bytes out(p, p + len);
  brolvane_bytes_free(p, len);
  return out;
}

std::vector<Bytes> take_all_outgoing(BrolvaneSessionHandle h) {
  std::vector<Bytes> out;
  while (auto d = take(h, brolvane_session_take_next_outgoing)) out.push_back(*d);
  return out;
}

// Draining empties the queue, so a second call shows whether a request was reported twice. An
// empty queue must set the count to 0, or the range below would run over 99 elements that do not
// exist.
std::vector<uint32_t> requests(BrolvaneSessionHandle h) {
  size_t n = 99;
  uint32_t* p = brolvane_session_drain_session_requests(h, &n);
  std::vector<uint32_t> out(p, p + n);
  brolvane_u32_array_free(p, n);
  return out;
}

// ASSERT_EQ needs a void function, and on failure it leaves just this helper: the calling test
// goes on.
void push(BrolvaneSessionHandle h, const Bytes& b) { ASSERT_EQ(brolvane_session_push_keystroke(h, b.data(), b.size()), 0); }

// Nothing taken and an empty text look the same here; tests that care about the difference check
// the optional itself.
std::string text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

int32_t ingest(BrolvaneSessionHandle h, const Bytes& d) { return brolvane_session_ingest(h, d.data(), d.size()); }

TEST(SessionNew, KeyLengthKeyPointerAndRole) {
  // One byte more than the longest length tried, so 15, 16 and 17 all stay inside the buffer and a
  // refusal is due to the length alone.
  Bytes k(17, 1);
  EXPECT_EQ(brolvane_session_new(k.data(), 15, 0), nullptr);
  EXPECT_EQ(brolvane_session_new(k.data(), 17, 0), nullptr);
  EXPECT_EQ(brolvane_session_new(nullptr, 16, 0), nullptr);
  EXPECT_EQ(brolvane_session_new(k.data(), 16, 2), nullptr);
  SessionPtr a(brolvane_session_new(k.data(), 16, 0));
  SessionPtr b(brolvane_session_new(k.data(), 16, 1));
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
}

TEST(SessionNull, EveryFunctionIsNeutralOnNullHandle) {
  // Must still be 77 after all the calls below: with a NULL handle the length is not written,
  // unlike with a valid handle whose queue is empty.
  size_t len = 77;
  Bytes b{1};
  EXPECT_EQ(brolvane_session_ingest(nullptr, b.data(), 1), -1);
  EXPECT_EQ(brolvane_session_push_keystroke(nullptr, b.data(), 1), -1);
  EXPECT_EQ(brolvane_session_push_resize(nullptr, 1, 1), -1);
  EXPECT_EQ(brolvane_session_flush_outgoing(nullptr), 0u);
  EXPECT_EQ(brolvane_session_take_next_outgoing(nullptr, &len), nullptr);
  EXPECT_EQ(brolvane_session_take_prediction_overlay(nullptr, &len), nullptr);
  EXPECT_EQ(brolvane_session_drain_host_bytes(nullptr, &len), nullptr);
  EXPECT_EQ(brolvane_session_drain_echo_acks(nullptr, &len), nullptr);
  EXPECT_EQ(brolvane_session_drain_session_requests(nullptr, &len), nullptr);
  EXPECT_EQ(len, 77u);
  EXPECT_EQ(brolvane_session_prediction_mode(nullptr), 0);
  EXPECT_EQ(brolvane_session_set_prediction_mode(nullptr, 1), -1);
  brolvane_session_free(nullptr);

  auto s = new_client();
  EXPECT_EQ(brolvane_session_take_next_outgoing(s.get(), nullptr), nullptr);
  // A NULL pointer with length 0 counts as an empty datagram, which fails to open (-4). With a
  // length above 0 it is a bad argument (-1).
  EXPECT_EQ(brolvane_session_ingest(s.get(), nullptr, 0), -4);
  EXPECT_EQ(brolvane_session_ingest(s.get(), nullptr, 5), -1);
  // An empty block of keys is accepted even without a pointer.
  EXPECT_EQ(brolvane_session_push_keystroke(s.get(), nullptr, 0), 0);
  EXPECT_EQ(brolvane_session_push_keystroke(s.get(), nullptr, 3), -1);
}

TEST(SessionFlush, NothingToSendThenResizeGoesOut) {
  auto s = new_client();
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 0u);
  EXPECT_FALSE(take(s.get(), brolvane_session_take_next_outgoing));
  brolvane_session_push_resize(s.get(), 80, 24);
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  auto out = take_all_outgoing(s.get());
  ASSERT_EQ(out.size(), 1u);
  // The datagram starts with its number in eight clear bytes; the first one from a client has
  // number 0.
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 8), Bytes(8, 0));
  ServerPeer server;
  auto inst = server.receive(out[0]);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->base_num, 0u);
  EXPECT_EQ(inst->target_num, 1u);
  EXPECT_EQ(inst->ack_num, 0u);
  // One entry, 0a 06, holding 1a 04 with the size: 28 50 is field 5 = 80 columns and 30 18 is
  // field 6 = 24 rows.
  EXPECT_EQ(brolvane::common::hex_encode(inst->diff), "0a061a0428503018");
  EXPECT_EQ(inst->prune_num, 0u);
}

TEST(SessionFlush, ServerMayDropOurStatesBelowTheAcknowledgedOne) {
  auto s = new_client();
  ServerPeer server;
  // Each flush with new input makes one state: 'a' becomes state 1 and 'b' state 2. Their
  // datagrams are thrown away, as the server's answer below is made up.
  push(s.get(), Bytes{'a'});
  brolvane_session_flush_outgoing(s.get());
  push(s.get(), Bytes{'b'});
  brolvane_session_flush_outgoing(s.get());
  take_all_outgoing(s.get());
  // The server has states 1 and 2 and says it has 2.
  ASSERT_EQ(ingest(s.get(), server.send_output(0, 1, "ab", 2)[0]), 0);
  push(s.get(), Bytes{'c'});
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  auto inst = server.receive(take_all_outgoing(s.get()).at(0));
  ASSERT_TRUE(inst);
  // The acknowledged state 2 becomes the base of the next one, and the prune number lets the
  // server forget what came before it.
  EXPECT_EQ(inst->base_num, 2u);
  EXPECT_EQ(inst->target_num, 3u);
  EXPECT_EQ(inst->prune_num, 2u);
}

// One row of the table: the blocks are pushed one after the other, then the requests and the bytes
// sent are compared. Request 0 means quit and 1 suspend.
struct EscapeCase {
  const char* name;
  std::vector<Bytes> blocks;
  std::vector<uint32_t> requests;
  std::string sent;  // hex of the keystroke bytes that reach the server
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, FiltersKeystrokes) {
  auto s = new_client();
  for (const auto& b : GetParam().blocks) push(s.get(), b);
  EXPECT_EQ(requests(s.get()), GetParam().requests);
  // The drain above must have emptied the queue.
  EXPECT_TRUE(requests(s.get()).empty());
  brolvane_session_flush_outgoing(s.get());
  auto out = take_all_outgoing(s.get());
  // Keys that the escape filter swallows whole make no new state, so there is not even an empty
  // datagram.
  if (GetParam().sent.empty()) {
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  ServerPeer server;
  auto inst = server.receive(out[0]);
  ASSERT_TRUE(inst);
  // One keystroke entry: 0a LL 12 LL 22 LL <bytes>
  std::string diff = brolvane::common::hex_encode(inst->diff);
  // Skips the six header bytes, 12 hex digits, of the first entry. This holds while each length
  // fits in one byte. In the row QuitSplitAcrossBlocks the rest is 61, then the whole second entry
  // 0a 05 12 03 22 01 62: the 1E was held back at the end of the first block and consumed by the
  // 2E that opened the second.
  EXPECT_EQ(diff.substr(12), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Escape,
    ::testing::Values(EscapeCase{"CtrlCaretDotQuits", {{0x1E, 0x2E}}, {0}, ""},
                      EscapeCase{"CtrlCaretCtrlZSuspends", {{0x1E, 0x1A}}, {1}, ""},
                      EscapeCase{"CtrlCaretGraveSendsCtrlCaret", {{0x1E, 0x60}}, {}, "1e"},
                      EscapeCase{"CtrlCaretThenOtherKeyPassThrough", {{0x1E, 0x61}}, {}, "1e61"},
                      EscapeCase{"CtrlCaretTwicePassesThrough", {{0x1E, 0x1E}}, {}, "1e1e"},
                      EscapeCase{"QuitSplitAcrossBlocks", {{0x61, 0x1E}, {0x2E, 0x62}}, {0}, "610a051203220162"},
                      EscapeCase{"QuitThenSuspendInOneBlock", {{0x1E, 0x2E, 0x1E, 0x1A}}, {0, 1}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionPrediction, OverlayForTypedTextAndNeverMode) {
  auto s = new_client();
  push(s.get(), {0x61});
  // The typed character between ESC [ 4 m and ESC [ 24 m, which switch underlining on and off.
  EXPECT_EQ(brolvane::common::hex_encode(*take(s.get(), brolvane_session_take_prediction_overlay)),
            "1b5b346d611b5b32346d");
  EXPECT_FALSE(take(s.get(), brolvane_session_take_prediction_overlay));
  push(s.get(), {0x62});
  // Changing to mode 2 also drops the prediction for 'b' that is already waiting.
  EXPECT_EQ(brolvane_session_set_prediction_mode(s.get(), 2), 0);
  EXPECT_FALSE(take(s.get(), brolvane_session_take_prediction_overlay));
  push(s.get(), {0x63});
  EXPECT_FALSE(take(s.get(), brolvane_session_take_prediction_overlay));
  // An unknown mode is refused and the one set before stays in force.
  EXPECT_EQ(brolvane_session_set_prediction_mode(s.get(), 3), -3);
  EXPECT_EQ(brolvane_session_prediction_mode(s.get()), 2);
  EXPECT_EQ(brolvane_session_set_prediction_mode(s.get(), 1), 0);
  EXPECT_EQ(brolvane_session_prediction_mode(s.get()), 1);
}

// The predictions of a session, taken through the C interface.
struct TakenPrediction {
  uint64_t state_num;
  std::string text;
  bool complete;
  bool operator==(const TakenPrediction&) const = default;
};
// Empties the queue: 1 means that a prediction was taken, and 0 or -1 ends the loop. The text is
// copied before its buffer is released, and the release needs the length given with it.
std::vector<TakenPrediction> predictions(BrolvaneSessionHandle h) {
  std::vector<TakenPrediction> out;
  BrolvanePrediction p;
  while (brolvane_session_take_prediction(h, &p) == 1) {
    out.push_back({p.state_num, std::string(p.text, p.text + p.text_len), p.complete});
    brolvane_bytes_free(p.text, p.text_len);
  }
  return out;
}

TEST(SessionPrediction, EveryBlockIsTaggedWithTheStateThatCarriesIt) {
  auto s = new_client();
  push(s.get(), {'l', 's'});
  push(s.get(), {'\r'});
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);  // state 1 carries both blocks
  // State 1 is already sent, so these blocks belong to state 2. The text keeps what can be shown:
  // 0x7F is left out, giving "xy", and the block is marked incomplete. The two-byte character
  // below gives no text at all.
  push(s.get(), {'x', 0x7F, 'y'});
  push(s.get(), {0xC3, 0xA9});  // one character of two bytes
  EXPECT_EQ(predictions(s.get()), (std::vector<TakenPrediction>{
                                      {1, "ls", true}, {1, "", false}, {2, "xy", false}, {2, "", false}}));
  BrolvanePrediction p;
  // An empty queue is 0, a missing handle or result pointer -1.
  EXPECT_EQ(brolvane_session_take_prediction(s.get(), &p), 0);
  EXPECT_EQ(brolvane_session_take_prediction(nullptr, &p), -1);
  EXPECT_EQ(brolvane_session_take_prediction(s.get(), nullptr), -1);
  // The overlay form takes from the same queue and passes over blocks without text.
  push(s.get(), {'\r'});
  push(s.get(), {'a'});
  EXPECT_EQ(text(take(s.get(), brolvane_session_take_prediction_overlay)), "\x1b[4ma\x1b[24m");
  EXPECT_TRUE(predictions(s.get()).empty());
  // Never mode queues nothing.
  brolvane_session_set_prediction_mode(s.get(), 2);
  push(s.get(), {'b'});
  EXPECT_TRUE(predictions(s.get()).empty());
}

TEST(SessionShutdown, SentAtEveryFlushUntilTheServerAcknowledgesIt) {
  auto s = new_client();
  ServerPeer server;
  push(s.get(), {'q'});
  EXPECT_FALSE(brolvane_session_shutdown_acknowledged(s.get()));
  EXPECT_EQ(brolvane_session_start_shutdown(s.get()), 0);
  EXPECT_EQ(brolvane_session_start_shutdown(nullptr), -1);
  push(s.get(), {'z'});  // dropped
  brolvane_session_push_resize(s.get(), 100, 30);  // dropped
  // Nothing is acknowledged between the rounds, so the second flush must repeat the shutdown from
  // the same base.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(brolvane_session_flush_outgoing(s.get()), 1u) << round;
    auto inst = server.receive(take_all_outgoing(s.get()).at(0));
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->base_num, 0u);
    EXPECT_EQ(inst->target_num, UINT64_MAX);
    // The keystroke pushed before the shutdown still goes out with it; the later ones do not.
    EXPECT_EQ(brolvane::common::hex_encode(inst->diff), "0a051203220171");
  }
  // An answer that does not acknowledge the shutdown changes nothing.
  ASSERT_EQ(ingest(s.get(), server.send_output(0, 1, "bye", 0)[0]), 0);
  EXPECT_FALSE(brolvane_session_shutdown_acknowledged(s.get()));
  // The acknowledgement names the shutdown's own number, 2^64 - 1. From then on a flush sends
  // nothing, not even an acknowledgement of the server's state 2.
  ASSERT_EQ(ingest(s.get(), server.send_output(1, 2, "", UINT64_MAX)[0]), 0);
  EXPECT_TRUE(brolvane_session_shutdown_acknowledged(s.get()));
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 0u);
  EXPECT_FALSE(brolvane_session_shutdown_acknowledged(nullptr));
}

// The server's shell ended: its last state (numbered 2^64 - 1) brings the last output,
// is acknowledged so that the server may go, and asks once to close this side.
TEST(SessionShutdown, TheServersLastStateEndsTheSession) {
  auto s = new_client();
  ServerPeer server;
  ASSERT_EQ(ingest(s.get(), server.send_output(0, 1, "$ ")[0]), 0);
  EXPECT_TRUE(requests(s.get()).empty());
  ASSERT_EQ(ingest(s.get(), server.send_output(1, UINT64_MAX, "logout\r\n")[0]), 0);
  // The output of both states comes out in one piece because nothing was drained in between.
  EXPECT_EQ(text(take(s.get(), brolvane_session_drain_host_bytes)), "$ logout\r\n");
  // The same request that the quit keys make, so a caller handles both endings alike.
  EXPECT_EQ(requests(s.get()), std::vector<uint32_t>{0});
  ASSERT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  auto inst = server.receive(take_all_outgoing(s.get()).at(0));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->ack_num, UINT64_MAX);
  // Sent again (the acknowledgement was lost): no second request.
  EXPECT_EQ(ingest(s.get(), server.send_output(1, UINT64_MAX, "logout\r\n")[0]), 0);
  EXPECT_TRUE(requests(s.get()).empty());
}

TEST(SessionIngest, OutputFlowsAndIsAcknowledgedOnce) {
  auto s = new_client();
  ServerPeer server;
  auto d = server.send_output(0, 1, "hello");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(ingest(s.get(), d[0]), 0);
  // The same datagram again carries a number already seen and is refused as stale (-9), so its
  // text cannot appear twice.
  EXPECT_EQ(ingest(s.get(), d[0]), -9);
  EXPECT_EQ(text(take(s.get(), brolvane_session_drain_host_bytes)), "hello");
  EXPECT_FALSE(take(s.get(), brolvane_session_drain_host_bytes));
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  auto out = take_all_outgoing(s.get());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(server.receive(out[0])->ack_num, 1u);
  // The acknowledgement went out with the flush before; with nothing new there is nothing to send.
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 0u);
}

TEST(SessionIngest, OlderDatagramNumberIsStale) {
  auto s = new_client();
  ServerPeer server;
  std::vector<Bytes> d;
  // Sealed in order, so the datagram numbers rise with the index. Each state builds on the one
  // before, which lets the test skip ahead.
  for (int i = 0; i < 8; ++i) d.push_back(server.send_output(i, i + 1, "x")[0]);
  EXPECT_EQ(ingest(s.get(), d[7]), 0);  // base 7 missing: accepted, nothing applied
  // Number 5 comes after number 7 and is refused for its number, before its state plays any part.
  EXPECT_EQ(ingest(s.get(), d[5]), -9);
  EXPECT_FALSE(take(s.get(), brolvane_session_drain_host_bytes));
}

TEST(SessionIngest, DuplicateOfNewestStateIsAcknowledgedAgain) {
  auto s = new_client();
  ServerPeer server;
  ingest(s.get(), server.send_output(0, 1, "a")[0]);
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  take_all_outgoing(s.get());
  // Our ack was lost; the server resends state 1 in a new datagram.
  EXPECT_EQ(ingest(s.get(), server.send_output(0, 1, "a")[0]), 0);
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  auto out = take_all_outgoing(s.get());
  EXPECT_EQ(server.receive(out.at(0))->ack_num, 1u);
  EXPECT_EQ(brolvane_session_flush_outgoing(s.get()), 0u);
  EXPECT_EQ(text(take(s.get(), brolvane_session_drain_host_bytes)), "a");
}

// A typed key over a slow link: the server echoes it in state 1, and sends its echo
// acknowledgement in state 2 from state 0 (our acknowledgement of 1 is still on its way).
TEST(SessionIngest, StateFromTheLastAcknowledgedOneIsTakenWhenItExtendsTheScreen) {
  auto s = new_client();
  ServerPeer server;
  push(s.get(), {'e'});
  ASSERT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  take_all_outgoing(s.get());
  ASSERT_EQ(ingest(s.get(), server.send_output(0, 1, "e", 1)[0]), 0);
  EXPECT_EQ(text(take(s.get(), brolvane_session_drain_host_bytes)), "e");
  ASSERT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  EXPECT_EQ(server.receive(take_all_outgoing(s.get()).at(0))->ack_num, 1u);

  // Built from state 0, so its diff repeats the "e" of state 1 before the new echo
  // acknowledgement. Applied blindly, it would print the letter twice.
  mosh_sync::Instruction echoed;
  echoed.base_num = 0;
  echoed.target_num = 2;
  echoed.ack_num = 1;
  mosh_test::add_host_bytes(echoed.diff, "e");
  mosh_test::add_echo_ack(echoed.diff, 1);
  ASSERT_EQ(ingest(s.get(), server.send(echoed)[0]), 0);
  EXPECT_FALSE(take(s.get(), brolvane_session_drain_host_bytes)) << "the screen shows the echo already";
  size_t n = 0;
  uint64_t* acks = brolvane_session_drain_echo_acks(s.get(), &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(acks[0], 1u);
  brolvane_u64_array_free(acks, n);
  ASSERT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  EXPECT_EQ(server.receive(take_all_outgoing(s.get()).at(0))->ack_num, 2u);

  // From state 0 with other output than states 1 and 2 added: not shown, state 2
  // acknowledged again.
  EXPECT_EQ(ingest(s.get(), server.send_output(0, 3, "X")[0]), 0);
  EXPECT_FALSE(take(s.get(), brolvane_session_drain_host_bytes));
  ASSERT_EQ(brolvane_session_flush_outgoing(s.get()), 1u);
  EXPECT_EQ(server.receive(take_all_outgoing(s.get()).at(0))->ack_num, 2u);
  // State 3 comes again, now from state 2, which the client holds. It can be applied because the
  // first attempt left nothing behind.
  ingest(s.get(), server.send_output(2, 3, "!")[0]);
  EXPECT_EQ(text(take(s.get(), brolvane_session_drain_host_bytes)), "!");
}

// The times a datagram carries, on a clock of the test's own.
TEST(SessionTimestamps, EachDatagramCarriesItsTimeAndRepliesOnceToTheServersNewest) {
  // Built directly and not through the C interface, so that the test can replace the clock.
  BrolvaneMoshSession s(*mosh_crypto::SessionKey::from_bytes(mosh_test::test_key_bytes()),
                        brolvane_ffi::session::Role::Client);
  uint64_t now = 70000;  // 70000 mod 65536 = 4464
  s.set_clock([&] { return now; });
  ServerPeer server;
  struct Sent {
    std::optional<uint16_t> timestamp, reply;
    bool operator==(const Sent&) const = default;
  };
  // Sends one datagram and opens it at the transport level, where the times are. Without a
  // keystroke the flush relies on a due acknowledgement; with none due it needs the key to have
  // something to send.
  auto flush = [&](bool keystroke) {
    if (keystroke) s.push_keystroke(std::vector<uint8_t>{'k'});
    EXPECT_EQ(s.flush_outgoing(), 1u);
    auto opened = server.transport().open(*s.take_next_outgoing());
    return opened ? Sent{opened->timestamp, opened->timestamp_reply} : Sent{};
  };
  uint64_t state = 0;
  // Each call moves the server to a new state with an empty diff. That shows nothing but makes an
  // acknowledgement due, so flush(false) has a datagram to send.
  auto from_server = [&](std::optional<uint16_t> timestamp) {
    mosh_sync::Instruction inst;
    inst.base_num = state;
    inst.target_num = ++state;
    return ingest(&s, server.send(inst, timestamp)[0]);
  };

  EXPECT_EQ(flush(true), (Sent{4464, std::nullopt})) << "nothing heard yet";
  ASSERT_EQ(from_server(1000), 0);
  now += 30;
  // The server's 1000 was held for 30 ms and goes back as 1030, so the wait in the client does not
  // count as travel time. The client's own time is 4464 + 30.
  EXPECT_EQ(flush(false), (Sent{4494, 1030})) << "its time, advanced by how long it was held";
  now += 5;
  EXPECT_EQ(flush(true), (Sent{4499, std::nullopt})) << "replied to once";

  ASSERT_EQ(from_server(2000), 0);
  // The limit is 1000 ms (4499 + 1000 = 5499), and a time held for exactly that long is already
  // too old to answer.
  now += BrolvaneMoshSession::kTimestampReplyLimitMs;
  EXPECT_EQ(flush(false), (Sent{5499, std::nullopt})) << "held a second: no reply";

  ASSERT_EQ(from_server(std::nullopt), 0);
  EXPECT_EQ(flush(false), (Sent{5499, std::nullopt})) << "a datagram without a time";

  // Times wrap at 16 bits; a time of 0xFFFF, which means none on the wire, goes as 0.
  now = 0x2FFFF - 20;
  ASSERT_EQ(from_server(65530), 0);
  now += 20;
  EXPECT_EQ(flush(false), (Sent{0, 14}));

  // A stale datagram's time is not taken.
  mosh_sync::Instruction older, newer;
  older.base_num = state;
  older.target_num = state + 1;
  newer.base_num = state + 1;
  newer.target_num = state + 2;
  // Sealed first, so it has the lower datagram number, but it is delivered after the newer one.
  const auto olderDatagram = server.send(older, 100)[0];
  ASSERT_EQ(ingest(&s, server.send(newer, 200)[0]), 0);  // its base is missing: taken, nothing applied
  EXPECT_EQ(flush(true), (Sent{0, 200}));
  EXPECT_EQ(ingest(&s, olderDatagram), -9);
  // The 200 was used up by the flush before, and the stale datagram's 100 must not take its place.
  EXPECT_EQ(flush(true), (Sent{0, std::nullopt}));
}

TEST(SessionIngest, FragmentsCompleteOnlyWhenAllArrive) {
  auto s = new_client();
  ServerPeer server;
  std::string big;
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    // A simple generator with unsigned wrap-around gives the same text in each run, varied enough
    // that it still needs at least two fragments after compression.
    x = x * 1103515245u + 12345u;
    big += static_cast<char>('!' + (x >> 16) % 90);
  }
  auto d = server.send_output(0, 1, big);
  ASSERT_GE(d.size(), 2u);
  // Each part is accepted with 0 though nothing can be shown yet, so a result of 0 does not mean
  // that a state was applied.
  for (std::size_t i = 0; i + 1 < d.size(); ++i) EXPECT_EQ(ingest(s.get(), d[i]), 0);
  EXPECT_FALSE(take(s.get(), brolvane_session_drain_host_bytes));
  EXPECT_EQ(ingest(s.get(), d.back()), 0);
  EXPECT_EQ(text(take(s.get(), brolvane_session_drain_host_bytes)), big);
}

TEST(SessionIngest, BadInputCodes) {
  auto s = new_client();
  ServerPeer server;
  // Shorter than the ten-byte header of a fragment.
  Bytes short_frag(5, 0);
  EXPECT_EQ(ingest(s.get(), server.seal_fragment(short_frag)), -5);

  auto frag = [](Bytes contents) {
    // A whole message in one fragment: eight bytes of id, here 9, then 0x80 0x00, the flag for the
    // last fragment with index 0.
    Bytes f{0, 0, 0, 0, 0, 0, 0, 9, 0x80, 0};
    f.insert(f.end(), contents.begin(), contents.end());
    return f;
  };
  // A valid zlib header followed by a byte that cannot start a deflate block.
  EXPECT_EQ(ingest(s.get(), server.seal_fragment(frag({0x78, 0x9C, 0xFF}))), -6);
  // Decompresses well, but the result is not accepted as an instruction.
  EXPECT_EQ(ingest(s.get(), server.seal_fragment(frag(mosh_sync::compress::compress(Bytes{0x08, 0x03})))), -7);
  mosh_sync::Instruction bad;
  bad.target_num = 1;
  bad.ack_num = 1;
  bad.diff = {0x0a, 0x00};
  // The instruction itself decodes; -8 refuses what it carries.
  EXPECT_EQ(ingest(s.get(), server.send(bad)[0]), -8);
  // A compression bomb: 5 MiB of zeros is refused as a decompression failure.
  mosh_sync::Instruction bomb;
  bomb.target_num = 1;
  bomb.filler.assign(5 * 1024 * 1024, 0);
  auto bomb_datagrams = server.send(bomb);
  int32_t last = 0;
  // The zeros shrink to a few fragments, so the earlier results say nothing: the size shows once
  // the last part arrives and the whole is decompressed.
  for (const auto& d : bomb_datagrams) last = ingest(s.get(), d);
  EXPECT_EQ(last, -6);

  // Right key, wrong direction: a datagram sealed by a client is refused by a client, so a session
  // cannot be fed its own traffic.
  mosh_transport::session::Session other_client(*mosh_crypto::SessionKey::from_bytes(mosh_test::test_key_bytes()), false);
  EXPECT_EQ(ingest(s.get(), *other_client.seal({})), -4);
  auto forged = server.send_output(0, 1, "x")[0];
  // One changed bit breaks the authentication, which gives the same -4.
  forged.back() ^= 1;
  EXPECT_EQ(ingest(s.get(), forged), -4);
  // After all that the session still works.
  EXPECT_EQ(ingest(s.get(), server.send_output(0, 1, "ok")[0]), 0);
  EXPECT_EQ(text(take(s.get(), brolvane_session_drain_host_bytes)), "ok");
}

TEST(SessionIngest, EchoAcksReachPredictorAndCaller) {
  auto s = new_client();
  ServerPeer server;
  push(s.get(), {0x61});
  brolvane_session_flush_outgoing(s.get());
  take_all_outgoing(s.get());
  mosh_sync::Instruction inst;
  inst.target_num = 1;
  inst.ack_num = 1;
  // The diff has an echo acknowledgement and no output: state 1, which carried the key, has been
  // echoed.
  mosh_test::add_echo_ack(inst.diff, 1);
  ingest(s.get(), server.send(inst)[0]);
  size_t n = 0;
  uint64_t* acks = brolvane_session_drain_echo_acks(s.get(), &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(acks[0], 1u);
  brolvane_u64_array_free(acks, n);
  EXPECT_EQ(brolvane_session_drain_echo_acks(s.get(), &n), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(CommonFunctions, HelloAndReleases) {
  char* h = brolvane_hello("x");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h, "hello, x (from brolvane-core 0.1.0)");
  brolvane_free_string(h);
  EXPECT_EQ(brolvane_hello(nullptr), nullptr);
  // Bytes that are not UTF-8 are refused like a NULL name.
  EXPECT_EQ(brolvane_hello("\xff\xfe"), nullptr);
  brolvane_free_string(nullptr);
  brolvane_bytes_free(nullptr, 5);
  // Lives on the stack, so a release that did not stop at length 0 would free memory that was
  // never allocated.
  uint8_t dummy[4];
  brolvane_bytes_free(dummy, 0);
  brolvane_u32_array_free(nullptr, 3);
  brolvane_u32_array_free(reinterpret_cast<uint32_t*>(dummy), 0);
  brolvane_u64_array_free(nullptr, 3);
}

}  // namespace
