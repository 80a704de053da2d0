// The device as recorders meet it: `arecord -D brolvanemic` of a user whose ALSA
// configuration names the plug-in as the installation writes it, at
// every common rate and sample format, all at once, while a 440 Hz tone is written into
// the ring at the ring's rate in the packets a viewer's microphone arrives in. Every
// recording holds the tone at its pitch for ten seconds without a gap or a repeat: the
// periods between its rising zero crossings stay even. Uses the real ring name and holds
// the machine's lock for it.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "HelperTestSupport.hpp"
#include "MachineLock.hpp"
#include "brolvane_mic/MicHelper.hpp"
#include "MissingPeer.hpp"
#include "RingTestWriter.hpp"
#include "ring_reader.h"

namespace fs = std::filesystem;

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTone = 440.0;
constexpr double kSeconds = 10.0;

// The tone in packets of 1024 frames (as the microphone's decoder writes them), each
// written once its last frame is due. It notes how late it ever was: a writer held up
// for longer than the device's cushion is not one at the ring's rate, and the device
// rightly answers it with silence. To be held up less on a busy machine it asks for a
// real-time priority, where it may have one.
class ToneWriter {
 public:
  ToneWriter() {
    thread_ = std::thread([this] {
      sched_param realTime{};
      realTime.sched_priority = 10;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
      const auto t0 = Clock::now();
      uint64_t written = 0;
      std::vector<float> packet(1024);
      while (!stop_) {
        const auto due = static_cast<uint64_t>(std::chrono::duration<double>(Clock::now() - t0).count() * 48000);
        if (due > written + 1024) lateFrames_ = std::max<uint64_t>(lateFrames_, due - written - 1024);
        while (written + 1024 <= due) {
          for (uint64_t i = 0; i < 1024; ++i)
            packet[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * kTone * static_cast<double>(written + i) / 48000));
          ring_.writePacket(written, packet.data(), packet.size());
          written += 1024;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ToneWriter() {
    stop_ = true;
    thread_.join();
  }
  // The most frames a packet was written after it was due.
  uint64_t lateFrames() const { return lateFrames_; }

 private:
  RingTestWriter ring_{BVM_RING_NAME};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lateFrames_{0};
  std::thread thread_;
};

// A sample format of the recorders, and its first channel's value from -1 to 1.
struct Format {
  const char* name;
  size_t bytes;
  double decode(const unsigned char* p) const {
    int32_t v = 0;
    switch (bytes) {
      case 1: return (p[0] - 128.0) / 128.0;
      case 2: return static_cast<int16_t>(p[0] | (p[1] << 8)) / 32768.0;
      case 3:
        v = p[0] | (p[1] << 8) | (p[2] << 16);
        return (v & 0x800000 ? v - 0x1000000 : v) / 8388608.0;
      default: {
        if (std::strcmp(name, "FLOAT_LE") == 0) {
          float f;
          std::memcpy(&f, p, 4);
          return f;
        }
        std::memcpy(&v, p, 4);
        return v / 2147483648.0;
      }
    }
  }
};
const Format kFormats[] = {{"U8", 1}, {"S16_LE", 2}, {"S24_3LE", 3}, {"S32_LE", 4}, {"FLOAT_LE", 4}};
const unsigned kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};

// What one recording holds.
struct Heard {
  double pitch = 0;         // Hz, over the whole tone
  double toneSeconds = 0;   // from the tone's onset to its last period
  double after = 0;         // seconds of the recording after the tone's last period
  double worstPeriod = 0;   // the period furthest from the tone's, in ring frames off
  double worstAt = 0;       // where it ends, seconds into the recording
  size_t unevenPeriods = 0; // periods more than half a ring frame off
};

// The first channel of an interleaved recording, as numbers from -1 to 1.
std::vector<double> firstChannel(const std::string& raw, const Format& f, unsigned channels) {
  std::vector<double> out;
  const size_t frame = f.bytes * channels;
  for (size_t i = 0; i + frame <= raw.size(); i += frame)
    out.push_back(f.decode(reinterpret_cast<const unsigned char*>(raw.data()) + i));
  return out;
}

// The tone's rising zero crossings (interpolated) from its onset on, skipping the first
// 20 ms (the converter's filter starting up), where it is at least a quarter loud.
Heard listen(const std::vector<double>& s, double rate) {
  Heard h;
  const auto onset = std::find_if(s.begin(), s.end(), [](double x) { return std::abs(x) > 0.25; });
  if (onset == s.end()) return h;
  const size_t from = static_cast<size_t>(onset - s.begin()) + static_cast<size_t>(rate / 50);
  const size_t half = static_cast<size_t>(rate / kTone / 2) + 1;
  std::vector<double> crossings;
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (!(s[i] < 0 && s[i + 1] >= 0)) continue;
    double peak = 0;
    for (size_t j = i > half ? i - half : 0; j < std::min(s.size(), i + half); ++j) peak = std::max(peak, std::abs(s[j]));
    if (peak > 0.25) crossings.push_back(static_cast<double>(i) + s[i] / (s[i] - s[i + 1]));
  }
  if (crossings.size() < 2) return h;
  const double span = crossings.back() - crossings.front();
  const double period = span / static_cast<double>(crossings.size() - 1);
  h.pitch = rate / period;
  h.toneSeconds = (crossings.back() - static_cast<double>(onset - s.begin())) / rate;
  h.after = (static_cast<double>(s.size()) - crossings.back()) / rate;
  // A ring frame lost or played twice moves a crossing by rate / 48000 samples.
  for (size_t k = 1; k < crossings.size(); ++k) {
    const double off = (crossings[k] - crossings[k - 1] - period) * 48000 / rate;
    if (std::abs(off) > std::abs(h.worstPeriod)) {
      h.worstPeriod = off;
      h.worstAt = crossings[k] / rate;
    }
    if (std::abs(off) > 0.5) ++h.unevenPeriods;
  }
  return h;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// One recording of each row at once, while one writer writes the tone.
struct Take {
  struct Row {
    unsigned rate;
    const Format* format;
    std::optional<int> status;
    std::string log;
    Heard heard;
  };
  std::vector<Row> rows;
  uint64_t writerLateFrames = 0;
};

Take recordTable(const helper_test::TempRoot& home) {
  using helper_test::slurp;
  Take take;
  std::vector<std::unique_ptr<helper_test::ChildProcess>> recorders;
  ToneWriter tone;
  const int seconds = static_cast<int>(kSeconds) + 1;
  const auto env = helper_test::mergedEnvironment(home.environment());
  auto file = [&](unsigned rate, const Format& f) { return home.path() / fmt::format("{}-{}.raw", rate, f.name); };
  for (unsigned rate : kRates)
    for (const Format& f : kFormats) {
      recorders.push_back(std::make_unique<helper_test::ChildProcess>(
          std::vector<std::string>{"arecord", "-q", "-D", "brolvanemic", "-f", f.name, "-c", "2", "-r",
                                   std::to_string(rate), "-t", "raw", "-d", std::to_string(seconds),
                                   file(rate, f).string()},
          env, file(rate, f).string() + ".log"));
      take.rows.push_back({rate, &f, std::nullopt, {}, {}});
    }
  const auto until = Clock::now() + std::chrono::seconds(seconds + 30);
  for (size_t i = 0; i < take.rows.size(); ++i) {
    auto& row = take.rows[i];
    helper_test::eventually([&] { return !recorders[i]->running(); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    recorders[i]->stop(SIGKILL);
    if (const auto status = recorders[i]->exitStatus(); status && WIFEXITED(*status)) row.status = WEXITSTATUS(*status);
    const fs::path raw = file(row.rate, *row.format);
    row.log = slurp(raw.string() + ".log");
    row.heard = listen(firstChannel(slurp(raw), *row.format, 2), row.rate);
    fs::remove(raw);
  }
  take.writerLateFrames = tone.lateFrames();
  return take;
}

TEST(Recorders, EveryRateAndFormatHearsTheToneAtItsPitchWithoutGapsOrRepeats) {
  if (!onPath("arecord")) SKIP_FOR_MISSING_PEER("no arecord (alsa-utils)");
  MachineLock ringLock("brolvane-mic-ring");
  const helper_test::TempRoot home("bvm-recorders");
  helper_test::spit(home.path() / "config" / "alsa" / "asoundrc", MicHelper::alsaConfig("\"" BVM_PLUGIN_PATH "\""));

  // A take with a gap whose writer was held up past half the cushion tells nothing of the
  // device: it is recorded again.
  auto sound = [](const Take::Row& row) {
    const Heard& h = row.heard;
    return row.status == std::optional<int>(0) && std::abs(h.pitch - kTone) <= kTone * 0.005 &&
           h.toneSeconds >= kSeconds - 0.05 && h.after < 2 / kTone && h.unevenPeriods == 0;
  };
  Take take;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    take = recordTable(home);
    const auto faulty = std::count_if(take.rows.begin(), take.rows.end(), [&](const auto& r) { return !sound(r); });
    if (faulty == 0 || take.writerLateFrames <= BVM_READER_CUSHION / 2) break;
    std::cout << fmt::format("the writer was held up for {} ms and {} recordings are faulty: recording again\n",
                             take.writerLateFrames / 48, faulty);
  }
  if (!std::all_of(take.rows.begin(), take.rows.end(), sound)) {
    EXPECT_LE(take.writerLateFrames, BVM_READER_CUSHION / 2) << "the machine held the test's writer up every time";
  }
  for (const auto& row : take.rows) {
    SCOPED_TRACE(fmt::format("{} Hz {}", row.rate, row.format->name));
    const Heard& h = row.heard;
    std::cout << fmt::format("{:>7} Hz {:<8}: {:.3f} Hz over {:.2f} s, worst period {:+.2f} ring frames at {:.2f} s, "
                             "{} uneven\n",
                             row.rate, row.format->name, h.pitch, h.toneSeconds, h.worstPeriod, h.worstAt,
                             h.unevenPeriods);
    EXPECT_EQ(row.status, std::optional<int>(0)) << row.log;
    EXPECT_NEAR(h.pitch, kTone, kTone * 0.005);
    EXPECT_GE(h.toneSeconds, kSeconds - 0.05);
    EXPECT_LT(h.after, 2 / kTone) << "the tone ended before the recording";
    EXPECT_EQ(h.unevenPeriods, 0u) << "worst period " << h.worstPeriod << " ring frames off at " << h.worstAt << " s\n"
                                   << row.log;
  }
}
}  // namespace
