// The microphone feed: ring layout and writes, the shared object's ownership and mode,
// AAC decoding to 48 kHz mono, and the feed's life cycle on its shared queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include "MissingPeer.hpp"
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "brolvane_mic/ring.h"
#include "helper/MicDecoder.hpp"
#include "helper/MicRing.hpp"
#include "helper/VirtualMicFeed.hpp"
#include "media/AudioEncoder.hpp"

namespace {

// A ring name of its own for each use, so that parallel tests never meet.
std::string privateRingName() {
  // The process id keeps test processes apart and the counter keeps calls within one process
  // apart. The leading slash is the form shm_open() expects, and it lets a test build the object's
  // path as "/dev/shm" + name.
  static std::atomic<int> serial{0};
  return "/bvm-feed-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
}

// AAC-LC packets of a sine tone and the stream's configuration.
struct AacStream {
  std::vector<uint8_t> asc;
  std::vector<std::vector<uint8_t>> packets;
};
// Encodes the whole tone in one encode() call. The first callback delivers the configuration, the
// second each packet; both copy the bytes, since a span owns nothing. Callers use asc and packets
// as soon as this returns.
AacStream aacTone(double hz, int rate, int channels, double seconds) {
  AacStream s;
  AudioEncoder enc(
      false, [&](uint8_t, int, int, std::span<const uint8_t> c) { s.asc.assign(c.begin(), c.end()); },
      [&](std::span<const uint8_t> p, uint64_t) { s.packets.emplace_back(p.begin(), p.end()); });
  const size_t frames = static_cast<size_t>(rate * seconds);
  // Interleaved, with the same tone in every channel: sample c of frame i sits at i * channels +
  // c. 0.2 s of 16 kHz stereo is 3200 frames, so 6400 floats.
  std::vector<float> pcm(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      pcm[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  enc.encode(PcmChunk{pcm, rate, channels, 0});
  return s;
}

// Frequency from rising zero crossings, skipping the first tenth (codec start-up).
double frequencyOf(std::span<const float> samples, int rate) {
  samples = samples.subspan(samples.size() / 10);
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  // A sine crosses zero upwards once per period. One second at 48 kHz leaves 43200 samples, or 0.9
  // s, after the skip; 900 crossings in them give 1000 Hz. A period cut off at an edge shifts the
  // result by only about 1 Hz, well inside the tests' tolerance of 10.
  return crossings / (static_cast<double>(samples.size()) / rate);
}

// Read-only view of a ring, opened by name like any other reader. If the name does not exist, base
// stays null, so tests assert base before they call total() or sample(), which both read through
// it.
struct MappedRing {
  int fd = -1;
  const uint8_t* base = nullptr;
  explicit MappedRing(const std::string& name) {
    fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) base = static_cast<const uint8_t*>(mmap(nullptr, BVM_RING_BYTES, PROT_READ, MAP_SHARED, fd, 0));
  }
  ~MappedRing() {
    if (base) munmap(const_cast<uint8_t*>(base), BVM_RING_BYTES);
    if (fd >= 0) close(fd);
  }
  uint64_t total() const { return bvm_ring_load_total(base); }
  // Takes the frame's index since the ring began, not a slot. Only the newest BVM_RING_CAPACITY
  // frames can be read this way; an older index returns the later frame that replaced it.
  float sample(uint64_t frame) const { return bvm_ring_samples(base)[frame % BVM_RING_CAPACITY]; }
};

// Opens without O_CREAT, so asking never creates the object. Any failure to open counts as absent.
bool ringExists(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// ---- the ring's layout ----

TEST(MicRingWriter, HeaderBytesAndCounter) {
  // Filled with a non-zero byte so that the header's zero bytes, the counter's among them, match
  // only if the writer really stores them.
  std::vector<uint8_t> ring(BVM_RING_BYTES, 0xEE);
  MicRingWriter writer(ring.data());
  const uint8_t header[32] = {0x43, 0x4D, 0x56, 0x42, 0x01, 0x00, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                              0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(ring.data(), header, 32), 0);
  EXPECT_EQ(writer.written(), 0u);
}

TEST(MicRingWriter, FramesLandAtTheirIndexAndWrapMidPacket) {
  std::vector<uint8_t> ring(BVM_RING_BYTES);
  MicRingWriter writer(ring.data());
  std::vector<float> packet(1024);
  uint64_t n = 0;
  // Fifty packets of 1024 make 51200 frames, 3200 more than the ring's 48000 slots. Each sample's
  // value is its own frame number, so a value read back tells which frame landed in that slot; a
  // float holds whole numbers of this size exactly.
  while (n < 51200) {
    for (size_t k = 0; k < packet.size(); ++k) packet[k] = static_cast<float>(n + k);
    writer.write(packet);
    n += packet.size();
  }
  EXPECT_EQ(bvm_ring_load_total(ring.data()), 51200u);
  const float* samples = bvm_ring_samples(ring.data());
  // Frame 50000 belongs in slot 50000 - 48000 = 2000, where it replaced frame 2000.
  EXPECT_EQ(samples[2000], 50000.0f);
  // Packet 46 covers frames 47104..48127: its tail wrapped to the start of the area.
  EXPECT_EQ(samples[47999], 47999.0f);
  // Packet 46 has 896 frames before the end of the area; the other 128 go to slots 0 to 127, which
  // are checked at both ends.
  EXPECT_EQ(samples[0], 48000.0f);
  EXPECT_EQ(samples[127], 48127.0f);
}

TEST(MicRingWriter, MoreThanTheRingHoldsKeepsTheNewestSecond) {
  std::vector<uint8_t> ring(BVM_RING_BYTES);
  MicRingWriter writer(ring.data());
  std::vector<float> burst(50000);
  for (size_t k = 0; k < burst.size(); ++k) burst[k] = static_cast<float>(k);
  writer.write(burst);
  // The counter includes the 2000 frames that did not survive. Readers derive slots from it by
  // modulo, so counting only the stored frames would shift every later position.
  EXPECT_EQ(bvm_ring_load_total(ring.data()), 50000u);
  const float* samples = bvm_ring_samples(ring.data());
  EXPECT_EQ(samples[49999 % 48000], 49999.0f);
  // Frames 2000..49999 survive: 48000..49999 in slots 0..1999, the rest in their own.
  EXPECT_EQ(samples[0], 48000.0f);
  EXPECT_EQ(samples[1999], 49999.0f);
  // The seam of the ring: slot 1999 holds the newest frame and the next slot the oldest one still
  // kept.
  EXPECT_EQ(samples[2000], 2000.0f);
}

// ---- the shared object ----

TEST(SharedMicRing, IsTheCallersWithModeSixHundredAndItsNameGoesWithIt) {
  const std::string name = privateRingName();
  // Left behind by an earlier writer with a wider mode.
  int old = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(old, 0);
  // The umask can narrow the mode given to shm_open(), so the wide mode is set explicitly. Without
  // it the check for 0600 could pass on a leftover that was never wide.
  fchmod(old, 0666);
  close(old);
  {
    auto ring = SharedMicRing::create(name);
    ASSERT_TRUE(ring) << ring.error();
    struct stat st {};
    // Linux shows POSIX shared memory objects under /dev/shm, so mode, size and owner can be read
    // by path. The leftover had size 0, so the size check also proves that create() sized the
    // object.
    ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(BVM_RING_BYTES));
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // Checked after the block because the name goes when the ring object is destroyed.
  EXPECT_FALSE(ringExists(name));
}

TEST(SharedMicRing, AnotherUsersObjectIsRefusedAndLeftAlone) {
  if (geteuid() != 0) SKIP_FOR_MISSING_PEER("needs root to make an object of another user");
  const std::string name = privateRingName();
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // Giving a file to another user needs privilege, hence the skip above when not run as root.
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  auto ring = SharedMicRing::create(name);
  ASSERT_FALSE(ring);
  EXPECT_NE(ring.error().find("another user"), std::string::npos) << ring.error();
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
  // Still empty: the owner was checked before anything resized the object.
  EXPECT_EQ(st.st_size, 0);
  shm_unlink(name.c_str());
}

// ---- decoding ----

TEST(MicDecoder, DecodesAMonoStreamToFortyEightKilohertz) {
  AacStream s = aacTone(1000, 48000, 1, 1.0);
  // Pins the encoder's configuration for this format; the table of configurations below uses the
  // same two bytes as its valid mono case.
  ASSERT_EQ(s.asc, (std::vector<uint8_t>{0x11, 0x88}));
  auto decoder = MicDecoder::open(48000, 1, s.asc);
  ASSERT_TRUE(decoder) << decoder.error();
  std::vector<float> all;
  for (auto& p : s.packets) {
    auto out = decoder->decode(p);
    all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_GT(all.size(), 40000u);
  EXPECT_NEAR(frequencyOf(all, 48000), 1000, 10);
}

TEST(MicDecoder, SlowerStreamsGiveMoreFramesPerPacketThanAFixedBufferHeld) {
  // 16 kHz stereo: each 1024-frame packet becomes 3072 frames at 48 kHz.
  AacStream s = aacTone(500, 16000, 2, 1.0);
  auto decoder = MicDecoder::open(16000, 2, s.asc);
  ASSERT_TRUE(decoder) << decoder.error();
  std::vector<float> all;
  size_t largest = 0;
  for (auto& p : s.packets) {
    auto out = decoder->decode(p);
    largest = std::max(largest, out.size());
    all.insert(all.end(), out.begin(), out.end());
  }
  // The resampler may hold back a few frames of a packet, so the bound is slightly under 3072.
  EXPECT_GE(largest, 3000u);
  // Catches a missing conversion as well: 16 kHz samples passed through unchanged would measure as
  // 1500 Hz here, and samples left interleaved at 48 kHz as 250 Hz.
  EXPECT_NEAR(frequencyOf(all, 48000), 500, 10);
}

TEST(MicDecoder, ConfigurationsTable) {
  const std::vector<uint8_t> monoAsc{0x11, 0x88};
  // With an empty asc every row opens, even with a rate of -1 or 255 channels. Once an asc is
  // given, a bad channel count or unusable bytes make open() fail: 255 channels opens without one
  // and is refused with one.
  struct Row {
    int rate, channels;
    std::vector<uint8_t> asc;
    bool opens;
  } rows[] = {
      {48000, 1, monoAsc, true},     {48000, 1, {}, true},          {44100, 2, {}, true},
      {50000, 0, {}, true},          {-1, -7, {}, true},            {48000, 255, {}, true},
      {48000, 0, monoAsc, false},    {48000, 9, monoAsc, false},    {48000, -1, monoAsc, false},
      {48000, 255, monoAsc, false},  {48000, 1, {0xFF, 0xFF}, false}, {48000, 1, {0x00}, false},
      {48000, 1, std::vector<uint8_t>(4096, 0xA5), false},
  };
  for (const Row& r : rows) {
    auto d = MicDecoder::open(r.rate, r.channels, r.asc);
    EXPECT_EQ(static_cast<bool>(d), r.opens) << r.rate << " " << r.channels << " asc " << r.asc.size();
  }
}

TEST(MicDecoder, GarbageIsSkippedAndTheStreamGoesOn) {
  AacStream s = aacTone(1000, 48000, 1, 0.5);
  auto decoder = MicDecoder::open(48000, 1, s.asc);
  ASSERT_TRUE(decoder);
  std::vector<uint8_t> junk(700);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> huge(1 << 20, 0xFF);
  size_t produced = 0;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    if (i == 5) decoder->decode(junk);
    if (i == 6) decoder->decode(huge);
    if (i == 7) decoder->decode(std::vector<uint8_t>{0});
    // Only output from real packets is counted. The first five hold at most 5 * 1024 = 5120
    // frames, so passing 20000 of the 24000 encoded requires decoding to continue after all three
    // bad inputs.
    produced += decoder->decode(s.packets[i]).size();
  }
  EXPECT_GT(produced, 20000u);
  EXPECT_TRUE(decoder->decode({}).empty());
}

// ---- the feed ----

TEST(VirtualMicFeed, StartCreatesTheRingAndPacketsMoveItsCounter) {
  const std::string name = privateRingName();
  AacStream s = aacTone(1000, 48000, 1, 1.0);
  auto feed = VirtualMicFeed::create(name);
  feed->feed(s.packets[0]);  // before start: nothing
  feed->start(48000, 1, s.asc);
  // The feed does its work on the shared queue, so each check of the ring first waits here for the
  // queued calls to finish.
  VirtualMicFeed::drain();
  MappedRing ring(name);
  ASSERT_NE(ring.base, nullptr);
  uint32_t magic = 0;
  std::memcpy(&magic, ring.base, 4);
  EXPECT_EQ(magic, BVM_RING_MAGIC);
  // Zero also shows that the packet fed before start() was dropped rather than kept for later.
  EXPECT_EQ(ring.total(), 0u);

  feed->feed({});  // empty: nothing
  std::vector<float> written;
  for (auto& p : s.packets) feed->feed(p);
  VirtualMicFeed::drain();
  const uint64_t total = ring.total();
  EXPECT_GT(total, 40000u);
  // The newest half second. It is shorter than the ring, so none of these frames has been
  // overwritten.
  for (uint64_t f = total - 24000; f < total; ++f) written.push_back(ring.sample(f));
  EXPECT_NEAR(frequencyOf(written, 48000), 1000, 10);

  feed->stop();
  VirtualMicFeed::drain();
  EXPECT_FALSE(ringExists(name));
}

TEST(VirtualMicFeed, ASecondStartIsIgnoredAndARestartCountsFromZero) {
  const std::string name = privateRingName();
  AacStream mono = aacTone(1000, 48000, 1, 0.2);
  AacStream stereo = aacTone(1000, 16000, 2, 0.2);
  auto feed = VirtualMicFeed::create(name);
  feed->start(48000, 1, mono.asc);
  feed->start(16000, 2, stereo.asc);  // ignored, also the format
  for (auto& p : mono.packets) feed->feed(p);
  VirtualMicFeed::drain();
  {
    MappedRing ring(name);
    ASSERT_NE(ring.base, nullptr);
    // 0.2 s is 9600 frames, or nine whole packets (9216) and a rest; more than 8000 means at least
    // eight packets arrived.
    EXPECT_GT(ring.total(), 8000u);
    EXPECT_EQ(ring.total() % 1024, 0u);  // 48 kHz packets, 1024 frames each
  }
  feed->stop();
  feed->start(48000, 1, {});  // without a configuration: the rate and channels describe it
  VirtualMicFeed::drain();
  // Mapped anew because stop() removed the old name and the restart made another object; a mapping
  // of the old one would not show the new counter.
  MappedRing again(name);
  ASSERT_NE(again.base, nullptr);
  EXPECT_EQ(again.total(), 0u);
  feed->feed(mono.packets[1]);
  VirtualMicFeed::drain();
  EXPECT_GT(again.total(), 0u);
}

TEST(VirtualMicFeed, RefusedConfigurationsLeaveTheFeedStopped) {
  const std::string name = privateRingName();
  AacStream s = aacTone(1000, 48000, 1, 0.2);
  for (int channels : {0, 9, 255, -1}) {
    auto feed = VirtualMicFeed::create(name);
    feed->start(48000, channels, s.asc);
    // A packet after a refused start must not bring the ring into being either.
    feed->feed(s.packets[1]);
    VirtualMicFeed::drain();
    EXPECT_FALSE(ringExists(name)) << channels;
  }
  auto feed = VirtualMicFeed::create(name);
  feed->start(48000, 1, {0x07});  // the decoder refuses it
  VirtualMicFeed::drain();
  EXPECT_FALSE(ringExists(name));
}

TEST(VirtualMicFeed, AReplacedFeedNeverTakesTheNewRingsName) {
  const std::string name = privateRingName();
  AacStream s = aacTone(1000, 48000, 1, 0.1);
  std::shared_ptr<VirtualMicFeed> current;
  // No drain between rounds, so stops and starts pile up on the queue. If an old feed's cleanup
  // ran after its successor's start, it would remove the name the new ring uses.
  for (int i = 0; i < 30; ++i) {
    // What the session controller does for each configuration: stop and drop the old
    // feed, then create and start the new one.
    if (current) current->stop();
    // The new feed is created before the assignment releases the old one, and started only after
    // that.
    current = VirtualMicFeed::create(name);
    current->start(48000, 1, s.asc);
    current->feed(s.packets[0]);
  }
  VirtualMicFeed::drain();
  EXPECT_TRUE(ringExists(name));
  // No stop() call here: releasing the last reference has to remove the ring by itself.
  current.reset();  // dropping stops it
  VirtualMicFeed::drain();
  EXPECT_FALSE(ringExists(name));
}
}  // namespace
