// The device's read cycles over the ring: waiting for a cushion of new frames, following
// the writer frame after frame, a stalled writer, a writer far ahead, a replaced ring,
// and every kind of damaged ring giving silence.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"

#include <atomic>
#include <vector>

#include "RingTestWriter.hpp"
#include "ring_reader.h"

namespace {

constexpr uint64_t kCushion = BVM_READER_CUSHION;
constexpr uint64_t kSlack = BVM_READER_SLACK;

std::string readerRingName() {
  static std::atomic<int> serial{0};
  return "/bvm-reader-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
}

// A reader that remembers every frame it played: none may come twice or out of order.
struct Reader {
  bvm_reader r;
  std::vector<float> played;
  explicit Reader(const std::string& name) { bvm_reader_init(&r, name.c_str()); }
  ~Reader() { bvm_reader_stop(&r); }
  std::vector<float> read(size_t n, uint64_t dueAfter = 0) {
    std::vector<float> out(n, -1.0f);
    bvm_reader_read_due(&r, out.data(), n, sizeof(float), dueAfter);
    for (float x : out)
      if (x != 0.0f) played.push_back(x);
    return out;
  }
  // Every frame played came after the one before it.
  bool neverBackwards() const {
    for (size_t i = 1; i < played.size(); ++i)
      if (played[i] <= played[i - 1]) return false;
    return true;
  }
};

bool silent(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

// Frame numbers from..from+n-1 (frame 0 reads as silence).
std::vector<float> frames(uint64_t from, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
  return v;
}

TEST(RingReader, AtTheStartItWaitsForACushionOfNewFramesThenPlaysEveryFrameOnceInOrder) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  ASSERT_TRUE(w.ok());
  w.writeUpTo(52000, 100000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.read_frame, 100000u);
  EXPECT_EQ(reader.r.playing, 0);
  w.writeUpTo(100000, 100000 + kCushion);  // a cushion, but not yet a cycle on top of it
  EXPECT_TRUE(silent(reader.read(512)));
  w.writeUpTo(100000 + kCushion, 100000 + kCushion + 600);
  // The newest frame due is the cushion behind the counter.
  EXPECT_EQ(reader.read(512), frames(100000 + 88, 512));
  EXPECT_EQ(reader.r.playing, 1);
  // From then on the device's cycles take frame after frame, whatever the writer's
  // packets look like, as long as it keeps within the cushion.
  uint64_t c = 100000 + kCushion + 600, next = 100000 + 88 + 512;
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle % 2 == 0) {
      w.writeUpTo(c, c + 1024);  // a packet every other cycle
      c += 1024;
    }
    EXPECT_EQ(reader.read(512), frames(next, 512));
    next += 512;
  }
  EXPECT_TRUE(reader.neverBackwards());
}

// A writer that stops writing (a stalled network, a host that died) leaves its last
// frames in the ring: the device goes silent instead of playing them again and again.
TEST(RingReader, AStalledWriterGivesSilenceAndNoFrameIsPlayedTwice) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(0, 1);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  const uint64_t stalled = 1 + 512 + kCushion + 100;
  w.writeUpTo(1, stalled);
  EXPECT_EQ(reader.read(512), frames(101, 512));
  // The writer stalls: the device plays what it has, the last cycle in part, then silence.
  uint64_t next = 613;
  while (next + 512 <= stalled) {
    EXPECT_EQ(reader.read(512), frames(next, 512));
    next += 512;
  }
  const auto last = reader.read(512);
  const size_t rest = stalled - next;
  ASSERT_LT(rest, 512u);
  EXPECT_EQ(std::vector<float>(last.begin(), last.begin() + static_cast<long>(rest)), frames(next, rest));
  EXPECT_TRUE(silent(std::vector<float>(last.begin() + static_cast<long>(rest), last.end())));
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_TRUE(silent(reader.read(512)));
  }
  // It writes again: silence until a cushion is there, then on a cushion behind it.
  uint64_t c = stalled;
  int silentCycles = 0;
  std::vector<float> out;
  do {
    w.writeUpTo(c, c + 512);
    c += 512;
    out = reader.read(512);
    silentCycles += silent(out);
  } while (silent(out) && silentCycles < 100);
  EXPECT_EQ(out, frames(c - kCushion - 512, 512));
  EXPECT_GE(silentCycles, static_cast<int>(kCushion / 512));
  // It stalls again and comes back with a burst: the oldest frames are dropped, none
  // is played again.
  for (int cycle = 0; cycle < 30; ++cycle) reader.read(512);
  EXPECT_EQ(reader.r.playing, 0);
  c = static_cast<uint64_t>(reader.played.back()) + 1;
  w.writeUpTo(c, c + 40000);
  c += 40000;
  EXPECT_EQ(reader.read(512), frames(c - kCushion - 512, 512));
  EXPECT_TRUE(reader.neverBackwards());
}

// A ring whose writer went away without removing it (a host that was killed) holds its
// last frames: a reader that starts on it stays silent until a writer writes again, and
// then plays only the new frames.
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
  w.writeUpTo(50000, 50000 + 512 + kCushion);
  EXPECT_EQ(reader.read(512), frames(50000, 512));
  EXPECT_TRUE(reader.neverBackwards());
}

// A device whose clock has reached further than the cycle it fills keeps its newest
// frame due, not the cycle's last one, a cushion behind the writer.
TEST(RingReader, TheNewestFrameDueIsKeptACushionBehindTheWriter) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(0, 1000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  uint64_t c = 1000 + 480 + 960 + kCushion;
  w.writeUpTo(1000, c);
  EXPECT_TRUE(silent(reader.read(480, 961)));
  EXPECT_EQ(reader.read(480, 960), frames(1000, 480));
  EXPECT_EQ(reader.r.read_frame, c - kCushion - 960);
  // Playing, the frames due no longer matter until the writer runs further ahead than
  // the cushion and the slack: then the oldest frames are dropped.
  EXPECT_EQ(reader.read(480, 20000), frames(1480, 480));
  w.writeUpTo(c, 1960 + 580 + kCushion + kSlack);
  c = 1960 + 580 + kCushion + kSlack;
  EXPECT_EQ(reader.read(480, 100), frames(1960, 480));
  w.writeUpTo(c, 2440 + 580 + kCushion + kSlack + 1);
  c = 2440 + 580 + kCushion + kSlack + 1;
  EXPECT_EQ(reader.read(480, 100), frames(c - kCushion - 580, 480));
  EXPECT_TRUE(reader.neverBackwards());
}

TEST(RingReader, CyclesCrossTheEndOfTheSampleAreaAndFillStridedBuffers) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(41000, 42000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  w.writeUpTo(42000, 47800 + 1000 + kCushion);
  reader.read(0);
  EXPECT_EQ(reader.read(1000), frames(47800, 1000));  // slots 47800..47999, then 0..799
  // Frames two floats apart (the first channel of a stereo buffer), the others untouched.
  w.writeUpTo(47800 + 1000 + kCushion, 47800 + 1300 + kCushion);
  std::vector<float> stereo(600, -1.0f);
  bvm_reader_read_due(&reader.r, stereo.data(), 300, 2 * sizeof(float), 0);
  for (size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(stereo[2 * i], static_cast<float>(48800 + i));
    EXPECT_EQ(stereo[2 * i + 1], -1.0f);
  }
}

TEST(RingReader, WithoutARingItIsSilentAndFindsTheRingOnceItExists) {
  const std::string name = readerRingName();
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.read_frame, 0u);
  EXPECT_TRUE(silent(reader.read(256)));
  RingTestWriter w(name);
  w.writeUpTo(0, 256 + kCushion);
  EXPECT_EQ(reader.read(256), frames(0, 256));  // all its frames came after the start
}

TEST(RingReader, ARecreatedRingIsFollowedOnceTheOldOneRunsDry) {
  const std::string name = readerRingName();
  auto first = std::make_unique<RingTestWriter>(name);
  first->writeUpTo(0, 5000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  first->writeUpTo(5000, 6000 + kCushion);
  EXPECT_EQ(reader.read(1000), frames(5000, 1000));
  // The writer stops (the name goes) and a new writer starts counting from 0.
  first->unlink();
  RingTestWriter second(name);
  const float one = 1.0f;
  second.writeUpTo(0, 500 + kCushion, &one);
  // The old ring's cushion is played out, then the new ring's frames follow.
  std::vector<float> out;
  int cycles = 0;
  do out = reader.read(500);
  while (out != std::vector<float>(500, 1.0f) && ++cycles < 30);
  EXPECT_EQ(out, std::vector<float>(500, 1.0f));
  EXPECT_EQ(reader.played.size() - 500, 1000 + kCushion);  // every old frame once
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
    for (size_t n : {size_t{1}, size_t{480}, size_t{BVM_READER_MAX_CYCLE}, size_t{48001}, size_t{100000}}) {
      for (uint64_t due : {uint64_t{0}, uint64_t{48000}, UINT64_MAX}) {
        auto out = reader.read(n, due);
        EXPECT_EQ(out.size(), n);
      }
    }
  }
  std::vector<float> big(BVM_READER_MAX_CYCLE + 1, -1.0f);
  w.writeUpTo(0, 48000);
  bvm_reader_read(&reader.r, big.data(), big.size());
  EXPECT_TRUE(silent(big));  // more than the ring can serve
}

TEST(RingReader, StopUnmapsAndStartWaitsAgain) {
  const std::string name = readerRingName();
  RingTestWriter w(name);
  w.writeUpTo(0, 7000);
  Reader reader(name);
  bvm_reader_start(&reader.r);
  EXPECT_NE(reader.r.base, nullptr);
  w.writeUpTo(7000, 7000 + 480 + kCushion);
  EXPECT_FALSE(silent(reader.read(480)));
  bvm_reader_stop(&reader.r);
  EXPECT_EQ(reader.r.base, nullptr);
  EXPECT_EQ(reader.r.fd, -1);
  w.writeUpTo(7000 + 480 + kCushion, 20000);
  bvm_reader_start(&reader.r);
  EXPECT_EQ(reader.r.read_frame, 20000u);
  EXPECT_EQ(reader.r.playing, 0);
  EXPECT_TRUE(silent(reader.read(480)));
}
}  // namespace
