// The device's read cycles over the ring: anchoring, short cycles, a writer far ahead,
// a replaced ring, and every kind of damaged ring giving silence.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"

#include <atomic>
#include <vector>

#include "RingTestWriter.hpp"
#include "ring_reader.h"

namespace {

std::string readerRingName() {
  static std::atomic<int> serial{0};
  return "/bvm-reader-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
}

struct Reader {
  bvm_reader r;
  explicit Reader(const std::string& name) { bvm_reader_init(&r, name.c_str()); }
  ~Reader() { bvm_reader_stop(&r); }
  std::vector<float> read(size_t n) {
    std::vector<float> out(n, -1.0f);
    bvm_reader_read(&r, out.data(), n);
    return out;
  }
};

bool silent(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

std::vector<float> frames(uint64_t from, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
  return v;
}

TEST(RingReader, AnchoredAtTheCounterAFewNewFramesGiveSilenceThenPlayOneCycleBehind) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  ASSERT_TRUE(w.ok());
  w.writeUpTo(52000, 100000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.read_frame, 100000u);
  w.writeUpTo(100000, 100300);  // fewer than one cycle
  EXPECT_TRUE(silent(reader.read(512)));
  EXPECT_EQ(reader.r.read_frame, 100300u - 512u);
  EXPECT_EQ(reader.read(512), frames(100300 - 512, 512));  // already in the ring
}

TEST(RingReader, AnchoredAtTheCounterEnoughNewFramesPlayAtOnce) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(52000, 100000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  w.writeUpTo(100000, 100600);
  EXPECT_EQ(reader.read(512), frames(100000, 512));
  EXPECT_EQ(reader.r.read_frame, 100512u);
}

// A writer that stops writing (a stalled network, a host that died) leaves its last
// frames in the ring: the device goes silent instead of playing them again and again.
TEST(RingReader, AStalledWriterGivesSilenceAndNoFrameIsPlayedTwice) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  w.writeUpTo(0, 1000);
  EXPECT_EQ(reader.read(512), frames(0, 512));
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_TRUE(silent(reader.read(512)));  // 488 new frames: short
  }
  w.writeUpTo(1000, 1100);  // 588 unplayed frames now
  EXPECT_EQ(reader.read(512), frames(512, 512));
  EXPECT_TRUE(silent(reader.read(512)));
  w.writeUpTo(1100, 2000);
  EXPECT_EQ(reader.read(512), frames(1024, 512));  // on from what was played
}

// A ring whose writer went away without removing it (a host that was killed) holds its
// last frames: a reader that starts on it stays silent until a writer writes again.
TEST(RingReader, ARingLeftBehindGivesSilenceUntilItsWriterWritesAgain) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(0, 50000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_TRUE(silent(reader.read(512)));
  }
  w.writeUpTo(50000, 50600);
  EXPECT_EQ(reader.read(512), frames(50000, 512));
}

TEST(RingReader, ACounterBelowOneCycleGivesSilenceAndPositionZero) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  w.writeUpTo(0, 300);
  EXPECT_TRUE(silent(reader.read(512)));
  EXPECT_EQ(reader.r.read_frame, 0u);
}

TEST(RingReader, CyclesCrossTheEndOfTheSampleArea) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(47000, 47800);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  w.writeUpTo(47800, 49000);
  reader.read(0);
  EXPECT_EQ(reader.read(1000), frames(47800, 1000));  // slots 47800..47999, then 0..799
}

TEST(RingReader, OverARingBehindItPlaysTheNewestFramesInOrder) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.read_frame, 0u);
  w.writeUpTo(0, 200000);  // a burst after a stall
  EXPECT_EQ(reader.read(480), frames(200000 - 480, 480));
  w.writeUpTo(200000, 200480);
  EXPECT_EQ(reader.read(480), frames(200000, 480));
}

TEST(RingReader, WithoutARingItIsSilentAndFindsTheRingOnceItExists) {
  const std::string name = readerRingName();
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.read_frame, 0u);
  EXPECT_TRUE(silent(reader.read(256)));
  RingTestWriter w(name);
  w.writeUpTo(0, 1000);
  EXPECT_EQ(reader.read(256), frames(0, 256));
}

TEST(RingReader, ARecreatedRingIsFollowedAtTheNextShortCycle) {
  const std::string name = readerRingName();
  auto first = std::make_unique<RingTestWriter>(name);
  first->writeUpTo(0, 5000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  first->writeUpTo(5000, 6000);
  EXPECT_EQ(reader.read(1000), frames(5000, 1000));
  // The writer stops (the name goes) and a new writer starts counting from 0.
  first->unlink();
  RingTestWriter second(name);
  const float one = 1.0f;
  second.writeUpTo(0, 2000, &one);
  EXPECT_TRUE(silent(reader.read(500)));  // the old ring stands still: a short cycle
  EXPECT_EQ(reader.r.read_frame, 1500u);
  EXPECT_EQ(reader.read(500), std::vector<float>(500, 1.0f));
}

TEST(RingReader, DamagedRingsGiveSilence) {
  struct Case {
    const char* what;
    size_t size;
    uint32_t magic;
  } cases[] = {
      {"wrong magic", BVM_RING_BYTES, 0x43564D42},
      {"empty object (writer died before sizing it)", 0, BVM_RING_MAGIC},
      {"one byte short", BVM_RING_BYTES - 1, BVM_RING_MAGIC},
      {"header only", BVM_RING_HEADER_BYTES, BVM_RING_MAGIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = readerRingName();
    RingTestWriter w(name, c.size, c.magic);
    ASSERT_TRUE(w.ok());
    Reader reader(name);
    bvm_reader_start(&reader.r);
    EXPECT_EQ(reader.r.base, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(silent(reader.read(480)));
  }
}

TEST(RingReader, AnotherUsersRingIsNotMapped) {
  if (geteuid() != 0) SKIP_FOR_MISSING_PEER("needs root to make an object of another user");
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(0, 10000);
  ASSERT_EQ(fchown(w.fd(), 65534, 65534), 0);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.base, nullptr);
  EXPECT_TRUE(silent(reader.read(480)));
}

TEST(RingReader, WildCountersAndCycleSizesNeverReadOutsideTheRing) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(0, 1000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  for (uint64_t c : {UINT64_MAX, uint64_t{0}, UINT64_MAX - 10, uint64_t{1} << 63, uint64_t{48000}}) {
    w.setCounter(c);
    for (size_t n : {size_t{1}, size_t{480}, size_t{48000}, size_t{48001}, size_t{100000}}) {
      auto out = reader.read(n);
      EXPECT_EQ(out.size(), n);
    }
  }
  std::vector<float> big(100000, -1.0f);
  bvm_reader_read(&reader.r, big.data(), big.size());
  EXPECT_TRUE(silent(big));  // more than the ring holds
}

TEST(RingReader, StopUnmapsAndStartAnchorsAgain) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(0, 7000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_NE(reader.r.base, nullptr);
  bvm_reader_stop(&reader.r);
  EXPECT_EQ(reader.r.base, nullptr);
  EXPECT_EQ(reader.r.fd, -1);
  w.writeUpTo(7000, 9000);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.read_frame, 9000u);
}
}  // namespace
