// The viewer's microphone end to end: after the virtual microphone is installed for the
// user (plug-in, ALSA device, PulseAudio source), AAC frames that a QUIC test viewer
// sends come out of `arecord -D brolvanemic` and `parec -d brolvane_mic`: silence
// before its configuration and after it switches the microphone off, and a new
// configuration mid-recording is heard within half a second. Removal leaves the user's
// folders as they were. Uses the real ring name (ctest resource lock).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "MachineLock.hpp"
#include "MediaHost.hpp"
#include "PulseAudioServer.hpp"
#include "XvfbServer.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "helper/MicDeviceControl.hpp"
#include "helper/MicDeviceInstaller.hpp"
#include "helper/VirtualMicFeed.hpp"
#include "media/AudioEncoder.hpp"
#include "media/RuntimePublisher.hpp"
#include "vurn_net/auth.hpp"

namespace fs = std::filesystem;

namespace {
using namespace std::chrono_literals;

std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string content = "<dir>";
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[fs::relative(it->path(), root).string()] = content;
  }
  return out;
}

// What a 20 ms stretch of a recording holds.
enum class Block { Silence, Tone1k, Tone2k, Other };
std::vector<Block> blocksOf(const std::string& raw) {
  std::vector<float> s(raw.size() / 4);
  std::memcpy(s.data(), raw.data(), s.size() * 4);
  std::vector<Block> out;
  for (size_t b = 0; b + 960 <= s.size(); b += 960) {
    double energy = 0;
    int crossings = 0;
    for (size_t i = b; i < b + 960; ++i) {
      energy += s[i] * s[i];
      if (i > b && s[i - 1] < 0 && s[i] >= 0) ++crossings;
    }
    if (std::sqrt(energy / 960) < 1e-4)
      out.push_back(Block::Silence);
    else if (std::abs(crossings - 20) <= 1)
      out.push_back(Block::Tone1k);
    else if (std::abs(crossings - 40) <= 1)
      out.push_back(Block::Tone2k);
    else
      out.push_back(Block::Other);
  }
  return out;
}

// A recording's blocks as runs, "silence×100 1k×98 …", for failure messages.
std::string runsOf(const std::vector<Block>& blocks) {
  static const char* names[] = {"silence", "1k", "2k", "other"};
  std::string out;
  for (size_t i = 0; i < blocks.size();) {
    size_t j = i;
    while (j < blocks.size() && blocks[j] == blocks[i]) ++j;
    out += std::string(out.empty() ? "" : " ") + names[static_cast<int>(blocks[i])] + "×" + std::to_string(j - i);
    i = j;
  }
  return out;
}

class MicE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = XvfbServer::start();
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    initX11();
    auto p = PulseAudioServer::start();
    ASSERT_TRUE(p) << p.error();
    pulse_ = std::move(*p);
    pulse_->useFromThisProcess();
    // Recorders started from here read the user's ALSA configuration of the server's
    // folders, like the server itself.
    setenv("HOME", pulse_->home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", pulse_->configHome().c_str(), 1);
    setenv("XDG_DATA_HOME", pulse_->dataHome().c_str(), 1);
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    VirtualMicFeed::drain();
    pulse_.reset();
  }

  static XvfbServer* xvfb_;
  // The device's ring has one name on the machine.
  MachineLock ringLock_{"brolvane-mic-ring"};
  std::unique_ptr<PulseAudioServer> pulse_;
  std::unique_ptr<MediaHost> host_;
  std::unique_ptr<TestViewer> viewer_;
};
XvfbServer* MicE2E::xvfb_ = nullptr;

TEST_F(MicE2E, ViewersMicrophoneComesOutOfTheVirtualDevice) {
  const auto before = treeOf(pulse_->home());

  auto h = MediaHost::start(xvfb_->display(), [](SessionController::Services& s) {
    s.audioPublisher = std::dynamic_pointer_cast<RuntimePublisher>(s.publisher);
    s.makeMicFeed = [] { return VirtualMicFeed::create(); };
  });
  ASSERT_TRUE(h) << h.error();
  host_ = std::move(*h);

  // The switch, as the application state drives it.
  MicDeviceInstaller::Environment env = MicDeviceInstaller::systemEnvironment();
  env.bundledPlugin = BVM_PLUGIN_PATH;
  auto installer = std::make_shared<MicDeviceInstaller>(env);
  EXPECT_EQ(installer->paths().asoundrc, pulse_->configHome() / "alsa" / "asoundrc");
  std::mutex ownerMutex;
  std::deque<std::function<void()>> owner;
  auto services = MicDeviceControl::servicesFor(installer);
  services.confirm = [](const MicDeviceControl::Prompt&, std::function<void(bool)> done) { done(true); };
  services.postToOwner = [&](std::function<void()> f) {
    std::lock_guard l(ownerMutex);
    owner.push_back(std::move(f));
  };
  services.agentRunning = [] { return true; };
  MicDeviceControl control(services);
  auto settle = [&] {
    for (int i = 0; i < 1000; ++i) {
      std::function<void()> f;
      {
        std::lock_guard l(ownerMutex);
        if (!owner.empty()) {
          f = std::move(owner.front());
          owner.pop_front();
        }
      }
      if (f) return f();
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no result";
  };
  control.installMicDevice();
  settle();
  ASSERT_TRUE(control.micDeviceInstalled()) << control.micInstallError().value_or("");
  EXPECT_EQ(control.micInstallError(), std::nullopt);
  auto sources = pulse_->pactl({"list", "short", "sources"});
  ASSERT_TRUE(sources);
  EXPECT_NE(sources->find("\tbrolvane_mic\t"), std::string::npos) << *sources;

  // Viewers connecting now are told that this host takes their microphone.
  auto v = TestViewer::open(host_->core().pairing(), 1280, 720);
  ASSERT_TRUE(v) << v.error();
  viewer_ = std::move(*v);
  EXPECT_TRUE(viewer_->session().agent_caps() & vurn_net::kCapMicrophone);

  const MicTone low = micTone(1000, 2.2), high = micTone(2000, 1.8);
  std::string fromAlsa, fromPulse;
  // The recordings go on 4 s past the switch-off 5.5 s in, so the silence after it shows
  // even when a busy host plays the tones late.
  std::thread alsa([&] {
    fromAlsa = pulse_->record({"arecord", "-q", "-D", "brolvanemic", "-f", "FLOAT_LE", "-c", "1", "-r", "48000", "-t", "raw"}, 9.5);
  });
  std::thread pulse([&] {
    fromPulse = pulse_->record(
        {"parec", "-d", "brolvane_mic", "--raw", "--format=float32le", "--channels=1", "--rate=48000", "--latency-msec=20"},
        9.5);
  });
  std::this_thread::sleep_for(2000ms);  // silence before any configuration
  auto& session = viewer_->session();
  auto play = [&](const MicTone& t, double seconds) {
    session.send_mic_config(48000, 1, t.asc);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < t.packets.size() && i * 1024 < seconds * 48000; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(i * 1024 * 1e6 / 48000)));
      session.send_mic_frame(i * 1024 * 1000 / 48000, t.packets[i]);
    }
  };
  session.send_set_mic(true);
  play(low, 2.0);
  play(high, 1.5);  // a new configuration mid-recording
  session.send_set_mic(false);
  alsa.join();
  pulse.join();

  for (const auto* raw : {&fromAlsa, &fromPulse}) {
    SCOPED_TRACE(raw == &fromAlsa ? "arecord -D brolvanemic" : "parec -d brolvane_mic");
    const auto blocks = blocksOf(*raw);
    SCOPED_TRACE(runsOf(blocks));
    ASSERT_GT(blocks.size(), 250u);  // over five seconds
    // Silence first, up to the configuration 2 s in (a recorder on a loaded machine may
    // start a second late).
    auto firstSound = std::find_if(blocks.begin(), blocks.end(), [](Block b) { return b != Block::Silence; });
    EXPECT_GE(firstSound - blocks.begin(), 10);
    auto first1k = std::find(blocks.begin(), blocks.end(), Block::Tone1k);
    auto first2k = std::find(blocks.begin(), blocks.end(), Block::Tone2k);
    ASSERT_NE(first1k, blocks.end());
    ASSERT_NE(first2k, blocks.end());
    const auto last1k = std::find(std::make_reverse_iterator(first2k), blocks.rend(), Block::Tone1k);
    const auto count = [](auto from, auto to, Block b) { return std::count(from, to, b); };
    EXPECT_GT(count(first1k, first2k, Block::Tone1k), 50);  // most of the two seconds
    // The second configuration is heard within half a second of the first tone's end.
    const auto gapBlocks = first2k - last1k.base();
    EXPECT_LT(gapBlocks, 25) << "switch took " << gapBlocks * 20 << " ms";
    auto lastSound = std::find_if(blocks.rbegin(), blocks.rend(), [](Block b) { return b != Block::Silence; });
    EXPECT_GT(count(first2k, lastSound.base(), Block::Tone2k), 40);  // most of the 1.5 s
    // Silence after the microphone was switched off.
    EXPECT_GT(lastSound - blocks.rbegin(), 20);
  }

  control.uninstallMicDevice();
  settle();
  EXPECT_FALSE(control.micDeviceInstalled());
  EXPECT_EQ(control.micInstallError(), std::nullopt);
  sources = pulse_->pactl({"list", "short", "sources"});
  ASSERT_TRUE(sources) << sources.error() << "\n" << pulse_->log();
  EXPECT_EQ(sources->find("brolvane_mic"), std::string::npos);
  EXPECT_EQ(treeOf(pulse_->home()), before);
}
}  // namespace
