/*
 * Tests both halves of a client's state synchronisation. The user stream tests queue events, flush
 * them into numbered states, and check that the built instruction carries everything past the last
 * acknowledged state. The host stream tests feed instructions made by host_inst() and host_diff()
 * into ingest(), then check the outcome, the held states and what the drains return. Drains empty
 * their queue, so the order of ingests and drains within a test matters.
 */
#include <gtest/gtest.h>

#include "hex_support.hpp"
#include "mosh_sync/client_stream.hpp"

namespace {

using namespace mosh_sync;
using namespace mosh_sync::client_stream;
using Bytes = std::vector<uint8_t>;

using mosh_sync_test::hex;

// A HostMessage: one host-bytes entry per string, then one echo ack per number.
Bytes host_diff(std::vector<std::string> outputs, std::vector<uint64_t> acks = {}) {
  // Built inside out, since each length prefix needs its finished payload; inner and entry are
  // fresh in each pass because the encoders append.
  Bytes msg;
  for (const auto& o : outputs) {
    Bytes inner, entry;
    wire::encode_length_delimited(4, brolvane::common::as_bytes(o), inner);
    wire::encode_length_delimited(2, inner, entry);
    wire::encode_length_delimited(1, entry, msg);
  }
  for (auto a : acks) {
    Bytes inner, entry;
    wire::encode_varint_field(8, a, inner);
    wire::encode_length_delimited(7, inner, entry);
    wire::encode_length_delimited(1, entry, msg);
  }
  return msg;
}

Instruction host_inst(uint64_t base, uint64_t target, Bytes diff, uint64_t prune = 0) {
  Instruction i;
  i.base_num = base;
  i.target_num = target;
  i.prune_num = prune;
  i.diff = std::move(diff);
  return i;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(UserStream, FreshStreamBuildsEmptyInstruction) {
  ClientUserStream s;
  auto i = s.build_instruction(0, 0);
  EXPECT_EQ(i.base_num, 0u);
  EXPECT_EQ(i.target_num, 0u);
  EXPECT_TRUE(i.diff.empty());
  EXPECT_EQ(i.version, 2u);
}

// An acknowledged state becomes the new base: once state 1 is confirmed, state 0 is gone and the
// next instruction runs from 1 to 1 with an empty diff.
TEST(UserStream, ResizeFlushAckCycle) {
  ClientUserStream s;
  s.push_resize(80, 24);
  s.flush();
  EXPECT_EQ(s.state_beyond_confirmed(1).value(), hex("0a061a0428503018"));
  auto i = s.build_instruction(3, 0);
  EXPECT_EQ(i.base_num, 0u);
  EXPECT_EQ(i.target_num, 1u);
  EXPECT_EQ(i.ack_num, 3u);
  EXPECT_EQ(i.diff, hex("0a061a0428503018"));
  s.record_peer_ack(1);
  EXPECT_FALSE(s.holds(0));
  auto j = s.build_instruction(0, 0);
  EXPECT_EQ(j.base_num, 1u);
  EXPECT_EQ(j.target_num, 1u);
  EXPECT_TRUE(j.diff.empty());
}

// A flush with nothing queued makes no state. Keys a and b share state 1 yet stay separate
// entries, and c becomes state 2, so the diff from 0 holds all three until an ack of 1 leaves only
// c.
TEST(UserStream, OneStatePerFlushAndDiffCoversAllUnconfirmed) {
  ClientUserStream s;
  s.flush();
  EXPECT_EQ(s.most_recent_num(), 0u);
  s.push_keystroke(Bytes{'a'});
  s.push_keystroke(Bytes{'b'});
  s.flush();
  EXPECT_EQ(s.most_recent_num(), 1u);
  s.push_keystroke(Bytes{'c'});
  s.flush();
  auto i = s.build_instruction(0, 0);
  EXPECT_EQ(i.base_num, 0u);
  EXPECT_EQ(i.target_num, 2u);
  EXPECT_EQ(i.diff, hex("0a0512032201" "61" "0a0512032201" "62" "0a0512032201" "63"));
  s.record_peer_ack(1);
  EXPECT_EQ(s.build_instruction(0, 0).diff, hex("0a0512032201" "63"));
}

// State 7 was never made and 0 is already confirmed, so both acks are ignored and states 0 and 1
// stay held. Repeating the ack of 1 changes nothing either.
TEST(UserStream, UnknownOrOldAcksChangeNothing) {
  ClientUserStream s;
  s.push_resize(1, 1);
  s.flush();
  s.record_peer_ack(7);
  s.record_peer_ack(0);
  EXPECT_EQ(s.confirmed_num(), 0u);
  EXPECT_EQ(s.state_count(), 2u);
  s.record_peer_ack(1);
  s.record_peer_ack(1);
  EXPECT_EQ(s.confirmed_num(), 1u);
}

TEST(HostStream, AppliesInOrderAndDrainsOnce) {
  ClientHostStream h;
  auto r = h.ingest(host_inst(0, 1, host_diff({"hi"})));
  // Applied holds the target just taken, then the newest state number; the two differ when a
  // target arrives late.
  EXPECT_EQ(r.value(), IngestOutcome(ingest_outcome::Applied{1, 1}));
  EXPECT_EQ(text(h.drain_host_bytes()), "hi");
  EXPECT_TRUE(h.drain_host_bytes().empty());
  h.ingest(host_inst(1, 2, host_diff({"!"})));
  EXPECT_EQ(text(h.drain_host_bytes()), "!");
}

// A repeated target must not queue its echo ack or its output a second time, and a difference from
// the unknown state 7 adds no output, so the last drain gives a single "a".
TEST(HostStream, DuplicateAndMissingBaseChangeNothing) {
  ClientHostStream h;
  h.ingest(host_inst(0, 1, host_diff({"a"}, {1})));
  EXPECT_EQ(h.drain_echo_acks(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(h.ingest(host_inst(0, 1, host_diff({"a"}, {1}))).value(),
            IngestOutcome(ingest_outcome::Duplicate{1}));
  EXPECT_TRUE(h.drain_echo_acks().empty());
  EXPECT_EQ(h.ingest(host_inst(7, 8, host_diff({"x"}))).value(), IngestOutcome(ingest_outcome::MissingBase{7}));
  EXPECT_EQ(text(h.drain_host_bytes()), "a");
}

// The server diffs from the state it last heard acknowledged while a newer one is on
// its way back (states 1 "one ", 2 "one two " held; 2 is the newest).
TEST(HostStream, DifferenceFromAnOlderHeldState) {
  // From base 1 the client already has "two ", so "two three " yields just "three ". The output is
  // compared as joined bytes, so where it is split between entries does not matter.
  struct Case {
    const char* name;
    uint64_t base, target;
    std::vector<std::string> outputs;
    bool applied;
    const char* drained;  // after "one two "
  };
  const Case cases[] = {
      {"its output begins with what came since: only the rest is new", 1, 3, {"two ", "three "}, true, "three "},
      {"across host-bytes entries", 1, 3, {"tw", "o thr", "ee "}, true, "three "},
      {"nothing beyond what came since (an echo acknowledgement)", 1, 3, {"two "}, true, ""},
      {"from the first state", 0, 3, {"one two three "}, true, "three "},
      {"other output", 1, 3, {"TWO three "}, false, ""},
      {"shorter than what came since", 1, 3, {"tw"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHostStream h;
    h.ingest(host_inst(0, 1, host_diff({"one "})));
    h.ingest(host_inst(1, 2, host_diff({"two "})));
    EXPECT_EQ(text(h.drain_host_bytes()), "one two ");
    const auto outcome = h.ingest(host_inst(c.base, c.target, host_diff(c.outputs, {4}))).value();
    if (c.applied) {
      EXPECT_EQ(outcome, IngestOutcome(ingest_outcome::Applied{3, 3}));
      EXPECT_EQ(h.drain_echo_acks(), (std::vector<uint64_t>{4}));
    } else {
      // A refused difference must leave its echo ack unqueued as well, so that it is not half
      // applied.
      EXPECT_EQ(outcome, IngestOutcome(ingest_outcome::StaleBase{c.base}));
      EXPECT_TRUE(h.drain_echo_acks().empty());
    }
    EXPECT_EQ(text(h.drain_host_bytes()), c.drained);
    // The stream goes on from the newest state either way.
    const uint64_t newest = h.most_recent_num();
    EXPECT_EQ(h.ingest(host_inst(newest, newest + 1, host_diff({"!"}))).value(),
              IngestOutcome(ingest_outcome::Applied{newest + 1, newest + 1}));
    EXPECT_EQ(text(h.drain_host_bytes()), "!");
  }
}

TEST(HostStream, OutputKeptForOlderStatesEndsWithThePruneAndTheLimit) {
  ClientHostStream h;
  h.ingest(host_inst(0, 1, host_diff({"a"})));
  h.ingest(host_inst(1, 2, host_diff({"b"}), 1));  // state 0 goes
  EXPECT_EQ(h.ingest(host_inst(0, 3, host_diff({"abc"}))).value(), IngestOutcome(ingest_outcome::MissingBase{0}));
  // "b" already followed state 1, so only "c" is new.
  EXPECT_EQ(h.ingest(host_inst(1, 3, host_diff({"bc"}))).value(), IngestOutcome(ingest_outcome::Applied{3, 3}));
  EXPECT_EQ(text(h.drain_host_bytes()), "abc");

  // More output after a held state than is kept: a difference from it is refused.
  const std::string big(ClientHostStream::kHistoryLimit, 'x');
  h.ingest(host_inst(3, 4, host_diff({big})));
  h.ingest(host_inst(4, 5, host_diff({"y"})));
  EXPECT_EQ(h.held_states(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // Since state 3 came kHistoryLimit bytes plus "y", one byte more than is kept. Since state 4
  // came only "y", so the next call succeeds and adds "z".
  EXPECT_EQ(h.ingest(host_inst(3, 6, host_diff({big + "yz"}))).value(), IngestOutcome(ingest_outcome::StaleBase{3}));
  EXPECT_EQ(h.ingest(host_inst(4, 6, host_diff({"yz"}))).value(), IngestOutcome(ingest_outcome::Applied{6, 6}));
  EXPECT_EQ(h.drain_host_bytes().size(), big.size() + 2);
  // A late state, below the newest, from an older one: refused.
  EXPECT_EQ(h.ingest(host_inst(6, 9, host_diff({"!"}))).value(), IngestOutcome(ingest_outcome::Applied{9, 9}));
  EXPECT_EQ(h.ingest(host_inst(5, 8, host_diff({"z"}))).value(), IngestOutcome(ingest_outcome::StaleBase{5}));
  EXPECT_EQ(text(h.drain_host_bytes()), "!");
}

// The expected sets depend on pruning before the new target is added: with 10 above every held
// number, the highest, 2, survives and 3 joins it. Pruning afterwards would keep 3 alone.
TEST(HostStream, PruneKeepsStatesFromPruneNumOrTheHighest) {
  ClientHostStream h;
  h.ingest(host_inst(0, 1, host_diff({"a"})));
  h.ingest(host_inst(1, 2, host_diff({"b"})));
  EXPECT_EQ(h.held_states(), (std::vector<uint64_t>{0, 1, 2}));
  h.ingest(host_inst(2, 3, host_diff({"c"}), 10));
  EXPECT_EQ(h.held_states(), (std::vector<uint64_t>{2, 3}));
  h.ingest(host_inst(3, 4, host_diff({"d"}), 3));
  EXPECT_EQ(h.held_states(), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(text(h.drain_host_bytes()), "abcd");
}

// State 3 is accepted from base 5, the newest, but its "x" is not queued because the output
// already stands at state 5.
TEST(HostStream, LateTargetBelowNewestIsHeldButNeverShown) {
  ClientHostStream h;
  h.ingest(host_inst(0, 5, host_diff({"five"})));
  EXPECT_EQ(h.ingest(host_inst(5, 3, host_diff({"x"}))).value(), IngestOutcome(ingest_outcome::Applied{3, 5}));
  EXPECT_EQ(text(h.drain_host_bytes()), "five");
  EXPECT_EQ(h.most_recent_num(), 5u);
}

// Both failures must come back as errors and leave state 1 unheld: the first has an unsupported
// version, the second an entry with no content.
TEST(HostStream, BadVersionOrBadMessageIsAnError) {
  ClientHostStream h;
  auto i = host_inst(0, 1, host_diff({"a"}));
  i.version = 3;
  EXPECT_FALSE(h.ingest(i).has_value());
  EXPECT_FALSE(h.ingest(host_inst(0, 1, hex("0a00"))).has_value());
  EXPECT_EQ(h.held_states(), (std::vector<uint64_t>{0}));
}

}  // namespace
