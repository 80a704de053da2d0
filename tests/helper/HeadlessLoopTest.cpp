// The headless agent's loop in this process, one pass at a time, with the real runtime on
// loopback and our QUIC viewer, its clock and its revoked-links request in the test's
// hands: the kick deadline, the revoked-links poll, the start-up configuration and a
// desktop that has nothing to serve, or stops having it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "HelperTestSupport.hpp"
#include "StateViewer.hpp"
#include "helper/ControlFiles.hpp"
#include "helper/HeadlessAgentLoop.hpp"
#include "helper/VurnAgentRunner.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "vurn_net/auth.hpp"

namespace {
using namespace std::chrono_literals;
namespace cf = control_files;
using vurn_proto::AgentMsg;

// A desktop whose remote-desktop interfaces come and go (a Wayland compositor's).
class ComingAndGoingDesktop final : public AccessPermissions {
 public:
  bool screenCaptureGranted() override { return offered; }
  bool inputInjectionGranted() override { return offered; }
  bool desktopCannotBeShared() override { return !offered; }
  std::atomic<bool> offered{false};
};

class LoopRig {
 public:
  explicit LoopRig(AgentConfig config = defaultConfig()) {
    services_.supportFolder = root_.support().string();
    services_.build = "test.20240101-000000";
    services_.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    services_.now = [this] { return now_; };
    services_.micInstalled = [this] { return micInstalled.load(); };
    services_.fetchRevokedLinks = [this](const std::string& base, const std::string& token, const std::string& room,
                                         const brolvane::common::http::CancelToken&)
        -> std::expected<std::vector<uint64_t>, std::string> {
      std::lock_guard lock(mutex_);
      fetches_.push_back(base + " " + token + " " + room);
      return std::vector<uint64_t>{41};
    };
    std::filesystem::create_directories(root_.supportFile("identity"));
    std::filesystem::permissions(root_.support(), std::filesystem::perms::owner_all);
    config_ = std::move(config);
  }
  static AgentConfig defaultConfig() {
    AgentConfig c;
    c.port = 0;
    c.offerDirect = false;
    c.offerRelay = false;
    c.advertiseHost = "127.0.0.1";
    return c;
  }
  // Before the first pass.
  void setPermissions(std::shared_ptr<AccessPermissions> permissions) { services_.permissions = std::move(permissions); }
  HeadlessAgentLoop& loop() {
    if (!loop_) loop_ = std::make_unique<HeadlessAgentLoop>(config_, "127.0.0.1", services_);
    return *loop_;
  }
  void serve() { ASSERT_TRUE(cf::writeFileWhole(root_.support().string(), "serve.flag", "1")); }
  void switchOff() { std::filesystem::remove(root_.supportFile("serve.flag")); }
  void request(const std::string& name, const std::string& content) {
    ASSERT_TRUE(cf::writeFileWhole(root_.support().string(), name, content));
  }
  // Runs passes (as the loop would, without their waits) until `done` holds.
  bool passUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop().pass();
    }
    return true;
  }
  std::optional<nlohmann::json> status() const { return helper_test::readStatus(root_.supportFile("lockhelper-status.json")); }
  bool logged(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  StateViewer connect(const std::string& name, uint64_t key) {
    auto v = StateViewer::connect(io, loop().core()->pairing(), name, key);
    EXPECT_TRUE(v) << v.error();
    if (!v) std::_Exit(1);
    return std::move(*v);
  }
  // The status file lists exactly these viewers.
  bool statusViewers(std::vector<uint64_t> keys) {
    auto s = status();
    if (!s) return false;
    std::vector<uint64_t> listed;
    for (const auto& v : (*s)["viewers"]) listed.push_back(v["key"].get<uint64_t>());
    return listed == keys;
  }

  HeadlessAgentLoop::Clock::time_point now_ = HeadlessAgentLoop::Clock::now();
  std::atomic<bool> micInstalled{false};
  agent_test::ViewerIo io;

 private:
  helper_test::TempRoot root_{"bvh-loop"};
  HeadlessAgentLoop::Services services_;
  AgentConfig config_;
  std::unique_ptr<HeadlessAgentLoop> loop_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> fetches_;
};

TEST(HeadlessLoop, AKickThatHasNotEndedItsSessionAfterThreeSecondsDropsTheRuntime) {
  LoopRig rig;
  rig.serve();
  ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() != nullptr; }));
  StateViewer v = rig.connect("stays", 12);
  ASSERT_TRUE(rig.passUntil([&] { return rig.statusViewers({12}); }));

  rig.request("disconnect.req", "12");
  rig.loop().pass();
  EXPECT_TRUE(rig.logged("disconnect requested — kicking session 12"));
  // The viewer does not leave, and the runtime gives it 2.8 s before it closes it: on the
  // loop's clock the deadline passes first.
  rig.now_ += 3100ms;
  rig.loop().pass();
  EXPECT_TRUE(rig.logged("kick didn't take in time — dropping core to force disconnect"));
  EXPECT_EQ(rig.loop().core(), nullptr);
  ASSERT_TRUE(v.closed(20s));
  // The next pass serves again: a new runtime, which takes a new viewer and knows
  // nothing of the dropped session.
  rig.loop().pass();
  ASSERT_TRUE(rig.loop().core());
  StateViewer next = rig.connect("next", 13);
  EXPECT_TRUE(rig.passUntil([&] { return rig.statusViewers({13}); }));
  EXPECT_FALSE(next.closed(300ms));
}

TEST(HeadlessLoop, WithinTheDeadlineOrOnceTheSessionEndedNothingIsDropped) {
  LoopRig rig;
  rig.serve();
  ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() != nullptr; }));
  StateViewer a = rig.connect("a", 11);
  StateViewer b = rig.connect("b", 22);
  ASSERT_TRUE(rig.passUntil([&] { return rig.statusViewers({11, 22}); }));
  auto* core = rig.loop().core().get();

  rig.request("disconnect.req", "22");
  rig.loop().pass();
  rig.now_ += 2900ms;
  rig.loop().pass();
  EXPECT_EQ(rig.loop().core().get(), core);  // not yet
  ASSERT_TRUE(b.waitMessage<AgentMsg::Kicked>());
  ASSERT_TRUE(rig.passUntil([&] { return rig.statusViewers({11}); }));
  rig.now_ += 10s;
  rig.loop().pass();
  EXPECT_EQ(rig.loop().core().get(), core);  // the kicked session ended; the other stays
  EXPECT_FALSE(rig.logged("kick didn't take"));
  EXPECT_FALSE(a.closed(300ms));

  // A key that names no session has nothing to wait for.
  rig.request("disconnect.req", "999");
  rig.loop().pass();
  rig.now_ += 10s;
  rig.loop().pass();
  EXPECT_EQ(rig.loop().core().get(), core);
}

// The runtime tells viewers whether this host takes their microphone: what the installer
// says at each start, and again at each heartbeat, so that the application's switch
// reaches the serving agent.
TEST(HeadlessLoop, TheMicrophoneIsReportedAsTheInstallerFindsIt) {
  LoopRig rig;
  rig.micInstalled = true;
  rig.serve();
  ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() != nullptr; }));
  EXPECT_TRUE(vurn_net::advertised_caps() & vurn_net::kCapMicrophone);
  rig.micInstalled = false;
  rig.loop().pass();
  EXPECT_TRUE(vurn_net::advertised_caps() & vurn_net::kCapMicrophone) << "asked again before the heartbeat";
  rig.now_ += 3100ms;
  rig.loop().pass();
  EXPECT_FALSE(vurn_net::advertised_caps() & vurn_net::kCapMicrophone);
  // A viewer that comes meanwhile (its status record puts the status heartbeat off)
  // does not put the microphone off.
  rig.micInstalled = true;
  rig.now_ += 3100ms;
  StateViewer v = rig.connect("phone", 5);
  ASSERT_TRUE(rig.passUntil([&] { return rig.statusViewers({5}); }));
  EXPECT_TRUE(vurn_net::advertised_caps() & vurn_net::kCapMicrophone);
}

// A desktop that offers nothing to serve is not served blank: the status says so, and
// once its interfaces are there it is served. When they go while it is served (its
// compositor went away), the runtime stops within the display check's second and the
// status tells that it went; a compositor that comes again is not served until the host
// is started again.
TEST(HeadlessLoop, ADesktopWithNothingToServeIsNotServedAndOneThatGoesAwayStopsBeingServed) {
  LoopRig rig;
  auto desktop = std::make_shared<ComingAndGoingDesktop>();
  rig.setPermissions(desktop);
  rig.serve();
  auto errorKind = [&] {
    auto s = rig.status();
    return s && (*s)["state"] == "error" ? s->value("error_kind", "") : std::string();
  };
  ASSERT_TRUE(rig.passUntil([&] { return !errorKind().empty(); }));
  EXPECT_EQ(errorKind(), cf::kDesktopUnshareable);
  EXPECT_EQ(rig.loop().core(), nullptr);
  desktop->offered = true;
  ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() != nullptr; }));
  ASSERT_TRUE(rig.passUntil([&] { return rig.status() && (*rig.status())["state"] == "listening"; }));
  desktop->offered = false;
  rig.loop().pass();
  EXPECT_NE(rig.loop().core(), nullptr) << "looked at again before its second";
  rig.now_ += 1100ms;
  ASSERT_TRUE(rig.passUntil([&] { return errorKind() == cf::kDesktopGone; }));
  EXPECT_EQ(rig.loop().core(), nullptr);
  EXPECT_TRUE(rig.logged("compositor went away"));
  desktop->offered = true;
  for (int pass = 0; pass < 5; ++pass) {
    rig.now_ += 3s;
    rig.loop().pass();
  }
  EXPECT_EQ(rig.loop().core(), nullptr) << "served again without being started again";
  EXPECT_EQ(errorKind(), cf::kDesktopGone);
}

// Switched off (the serve flag gone) or ending (its service stopped) while a viewer
// watches: the viewer is told that the sharing ends before the runtime goes.
TEST(HeadlessLoop, SwitchedOffOrEndingItTellsItsViewersBeforeTheRuntimeGoes) {
  for (bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "ending" : "switched off");
    LoopRig rig;
    rig.serve();
    ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() != nullptr; }));
    StateViewer v = rig.connect("watcher", 15);
    ASSERT_TRUE(rig.passUntil([&] { return rig.statusViewers({15}); }));
    if (ending) {
      std::thread leave([&] {
        if (v.waitMessage<AgentMsg::Kicked>(2s)) v.close();
      });
      rig.loop().endForTermination(2s);
      leave.join();
      EXPECT_EQ(rig.loop().core(), nullptr);
      EXPECT_TRUE(rig.logged("ending; the viewers' sessions end"));
      continue;
    }
    rig.switchOff();
    rig.loop().pass();
    EXPECT_NE(rig.loop().core(), nullptr) << "gone before its viewer was told";
    auto kicked = v.waitMessage<AgentMsg::Kicked>(2s);
    ASSERT_TRUE(kicked) << "the viewer was not told that the sharing ends";
    EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
    v.close();
    ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() == nullptr; }));
    EXPECT_TRUE(rig.status() && (*rig.status())["state"] == "idle");
  }
}

// The compositor of a watched desktop goes: its viewer is told that the sharing ends
// before the runtime goes (this one never leaves: the runtime cuts it off), and the status
// then says that the compositor went.
TEST(HeadlessLoop, AWatchedDesktopWhoseCompositorGoesTellsItsViewerFirst) {
  LoopRig rig;
  auto desktop = std::make_shared<ComingAndGoingDesktop>();
  desktop->offered = true;
  rig.setPermissions(desktop);
  rig.serve();
  ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() != nullptr; }));
  StateViewer v = rig.connect("watcher", 14);
  ASSERT_TRUE(rig.passUntil([&] { return rig.statusViewers({14}); }));
  desktop->offered = false;
  rig.now_ += 1100ms;
  ASSERT_TRUE(rig.passUntil([&] {
    auto s = rig.status();
    return s && (*s)["state"] == "error" && s->value("error_kind", "") == cf::kDesktopGone;
  }));
  EXPECT_EQ(rig.loop().core(), nullptr);
  auto kicked = v.waitMessage<AgentMsg::Kicked>(2s);
  ASSERT_TRUE(kicked) << "the viewer was not told that the sharing ends";
  EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
}

TEST(HeadlessLoop, RevokedLinksArePolledForTheFingerprintRoomOnlyWithAShareSecret) {
  AgentConfig config = LoopRig::defaultConfig();
  config.cloudBase = "https://cloud.example";
  config.cloudToken = "account-token";
  config.shareSecret = "0123456789abcdef0123456789abcdef";
  LoopRig rig(config);
  rig.serve();
  ASSERT_TRUE(rig.passUntil([&] { return rig.loop().core() != nullptr; }));
  rig.loop().pass();
  EXPECT_TRUE(rig.fetches().empty());
  rig.now_ += 61s;
  rig.loop().pass();
  ASSERT_TRUE(helper_test::eventually([&] { return rig.fetches().size() == 1; }));
  auto pairing = vurn_proto::Pairing::parse(rig.loop().core()->pairing());
  ASSERT_TRUE(pairing);
  EXPECT_EQ(rig.fetches()[0], "https://cloud.example account-token " + pairing->fingerprint);
  EXPECT_EQ(rig.fetches()[0].find(pairing->token), std::string::npos);  // never the connection token
  rig.now_ += 30s;
  rig.loop().pass();
  rig.loop().pass();
  EXPECT_EQ(rig.fetches().size(), 1u);  // at most every 60 s

  LoopRig unsigned_;  // no share secret: never
  unsigned_.serve();
  ASSERT_TRUE(unsigned_.passUntil([&] { return unsigned_.loop().core() != nullptr; }));
  unsigned_.now_ += 120s;
  unsigned_.loop().pass();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(unsigned_.fetches().empty());
}

TEST(HeadlessLoop, TheConfigurationComesFromTheFirstConfigArgument) {
  helper_test::TempRoot root("bvh-cfg");
  const auto file = root.path() / "c.json";
  helper_test::spit(file, R"({"port":6100,"require_approval":true})");
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  struct Row {
    std::vector<std::string> args;
    uint16_t port;
    bool defaults;
  };
  const Row rows[] = {
      {{"agent", "--headless", "--config", file.string()}, 6100, false},
      {{"agent", "--config", file.string(), "--config", "/missing"}, 6100, false},
      {{"agent", "--headless"}, 4859, true},
      {{"agent", "--headless", "--config"}, 4859, true},
      {{"agent", "--config", (root.path() / "missing.json").string()}, 4859, true},
      {{"agent", "--config", root.path().string()}, 4859, true},
  };
  for (const auto& r : rows) {
    lines.clear();
    const AgentConfig c = VurnAgentRunner::loadConfig(r.args, log);
    EXPECT_EQ(c.port, r.port) << r.args.back();
    EXPECT_EQ(c.requireApproval, !r.defaults);
    EXPECT_EQ(lines, r.defaults ? std::vector<std::string>{"no/invalid --config; using defaults"}
                                : std::vector<std::string>{});
    if (r.defaults) {
      EXPECT_TRUE(c.offerDirect);  // listens on 0.0.0.0
      EXPECT_TRUE(c.offerRelay);
      EXPECT_TRUE(c.allowControl);
    }
  }
}
}  // namespace
