// The headless agent as it runs: the real executable with "--headless", serving a private
// Xvfb screen to our QUIC viewer, steered through the files of its support folder and
// stopped as its service is; logind is python3-dbusmock's stand-in on a private bus.
#include <gtest/gtest.h>

#include "HeldUdpPort.hpp"
#include "HelperTestSupport.hpp"
#include "PrivateBus.hpp"
#include "StateViewer.hpp"
#include "XvfbServer.hpp"
#include "helper/ControlFiles.hpp"
#include "platform/logind/LogindClient.hpp"
// X11 after the rest: its macros clash with names above.
#include <X11/Xlib.h>

namespace {
using namespace std::chrono_literals;
using helper_test::eventually;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_proto::InputEvent;
namespace cf = control_files;

constexpr int kW = 1280, kH = 720;

class HeadlessAgentE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = XvfbServer::start({kW, kH, 24, {}});
    ASSERT_TRUE(s) << s.error();
    xvfb_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    auto b = PrivateBus::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = std::move(*b);
    x_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    helper_.reset();
    if (x_) XCloseDisplay(x_);
  }

  // The configuration file: loopback only, a free port, the given keys over it.
  void writeConfig(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json c{{"port", 0}, {"advertise_host", "127.0.0.1"}, {"offer_direct", false}, {"offer_relay", false}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    ASSERT_TRUE(cf::writeFileWhole(root_.support().string(), "lockhelper.json", c.dump()));
  }
  void startHelper(std::vector<std::string> extraEnv = {}) {
    auto env = root_.environment();
    env.push_back("DISPLAY=" + xvfb_->display());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    helper_ = std::make_unique<helper_test::ChildProcess>(
        std::vector<std::string>{BVH_AGENT_BINARY, "--headless", "--config", root_.supportFile("lockhelper.json").string()},
        helper_test::mergedEnvironment(env, {"XDG_SESSION_ID", "XAUTHORITY"}), log().string());
  }
  std::filesystem::path log() const { return root_.path() / "helper.log"; }
  bool logged(const std::string& text) const { return helper_test::slurp(log()).find(text) != std::string::npos; }
  void request(const std::string& name, const std::string& content) {
    ASSERT_TRUE(cf::writeFileWhole(root_.support().string(), name, content));
  }
  void serve(bool on) {
    if (on) request("serve.flag", "1");
    else std::filesystem::remove(root_.supportFile("serve.flag"));
  }
  std::optional<nlohmann::json> status() const { return helper_test::readStatus(root_.supportFile("lockhelper-status.json")); }
  // A listening record that satisfies `also`.
  nlohmann::json waitListening(const std::function<bool(const nlohmann::json&)>& also = {},
                               std::chrono::milliseconds limit = 20s) {
    std::optional<nlohmann::json> last;
    const bool ok = eventually(
        [&] {
          last = status();
          return last && (*last)["state"] == "listening" && (!also || also(*last));
        },
        limit);
    EXPECT_TRUE(ok) << (last ? last->dump() : "<no status>") << "\n" << helper_test::slurp(log());
    return last.value_or(nlohmann::json::object());
  }
  StateViewer connect(const nlohmann::json& listening, const std::string& name, uint64_t key) {
    auto v = StateViewer::connect(io_, listening.value("pairing", ""), name, key, listening.value("connection_key", ""));
    EXPECT_TRUE(v) << v.error();
    if (!v) std::_Exit(1);
    return std::move(*v);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int x = -1, y = -1, wx, wy;
    unsigned mask;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  // A frame for `v`, drawing on the screen meanwhile: a viewer that joins a running
  // stream waits for the next key frame, and a still screen makes none.
  // Our viewers end their connection when kicked. One that waited for the host to force
  // the close (after 2.8 s) would race the loop's 3 s kick deadline on a busy machine.
  static void leaveWhenKicked(StateViewer& v) {
    ASSERT_TRUE(v.waitMessage<AgentMsg::Kicked>());
    v.close();
  }
  bool frameSoon(StateViewer& v, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      XSetForeground(x_, DefaultGC(x_, DefaultScreen(x_)), static_cast<unsigned long>(++shade_ * 0x10101));
      XFillRectangle(x_, DefaultRootWindow(x_), DefaultGC(x_, DefaultScreen(x_)), 100, 100, 200, 200);
      XSync(x_, False);
      if (v.nextFrame(300ms)) return true;
    }
    return false;
  }
  bool hasLidInhibitor() {
    LogindClient logind(bus_->address());
    auto list = logind.listInhibitors();
    if (!list) return false;
    for (const auto& i : *list)
      if (i.what == "handle-lid-switch" && i.who == "Brolvane Vurn" && i.mode == "block") return true;
    return false;
  }

  static XvfbServer* xvfb_;
  helper_test::TempRoot root_{"bvh-e2e"};
  std::unique_ptr<PrivateBus> bus_;
  agent_test::ViewerIo io_;
  Display* x_ = nullptr;
  unsigned shade_ = 0;
  std::unique_ptr<helper_test::ChildProcess> helper_;
};
XvfbServer* HeadlessAgentE2E::xvfb_ = nullptr;

TEST_F(HeadlessAgentE2E, ServesWhileTheFlagExistsAndGoesIdleWhenItGoes) {
  writeConfig();
  startHelper();
  ASSERT_TRUE(eventually([&] { return logged("standing by") || logged("handle-lid-switch inhibitor off"); }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(status()) << "nothing is written while standing by";
  EXPECT_TRUE(logged("build "));
  EXPECT_TRUE(logged("starting, uid=" + std::to_string(getuid())));
  struct stat st {};
  ASSERT_EQ(::stat(root_.support().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(root_.supportFile("identity")));

  serve(true);
  auto s = waitListening();
  EXPECT_EQ(s["host"], "127.0.0.1");
  EXPECT_EQ(s["instance"], "aqua");
  EXPECT_EQ(s["locked"], false);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["viewers"], nlohmann::json::array());
  EXPECT_EQ(s["screen_recording_ok"], true);
  EXPECT_EQ(s["input_ok"], true);
  EXPECT_FALSE(s["build"].get<std::string>().empty());
  // The record comes first, the log line once the media side is up.
  EXPECT_TRUE(eventually([&] { return logged("serving on 127.0.0.1:" + std::to_string(s["port"].get<int>())); }));
  ASSERT_EQ(::stat(root_.supportFile("lockhelper-status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StateViewer v = connect(s, "Phone <1>", 77);
  auto frame = v.nextFrame(10s);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyframe);
  auto connected = waitListening([](const nlohmann::json& j) { return j["connected"] == true; });
  EXPECT_EQ(connected["viewer"], "Phone <1>");
  EXPECT_EQ(connected["viewers"], nlohmann::json::parse(R"([{"key":77,"name":"Phone <1>"}])"));

  // Switched off: the viewer is told that the sharing ends.
  serve(false);
  auto kicked = v.waitMessage<AgentMsg::Kicked>();
  ASSERT_TRUE(kicked) << helper_test::slurp(log());
  EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
  v.close();
  ASSERT_TRUE(v.closed(20s));
  ASSERT_TRUE(eventually([&] {
    auto j = status();
    return j && (*j)["state"] == "idle";
  }));
  // The idle record is written before the line is logged.
  EXPECT_TRUE(eventually([&] { return logged("standing by (master=false, role inactive)"); }));
}

// Its service stopped (SIGTERM) while a viewer watches: the viewer is told that the
// sharing ends, and the process ends cleanly.
TEST_F(HeadlessAgentE2E, StoppedItTellsItsViewerAndEnds) {
  writeConfig();
  serve(true);
  startHelper();
  auto s = waitListening();
  StateViewer v = connect(s, "watcher", 16);
  ASSERT_TRUE(v.nextFrame(10s));
  ASSERT_EQ(::kill(helper_->pid(), SIGTERM), 0);
  auto kicked = v.waitMessage<AgentMsg::Kicked>(5s);
  ASSERT_TRUE(kicked) << "the viewer was not told that the sharing ends\n" << helper_test::slurp(log());
  EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
  v.close();
  helper_->stop(SIGTERM, 10s);
  ASSERT_TRUE(helper_->exitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*helper_->exitStatus()) && WEXITSTATUS(*helper_->exitStatus()) == 0)
      << *helper_->exitStatus() << "\n" << helper_test::slurp(log());
  EXPECT_TRUE(logged("stopped"));
}

TEST_F(HeadlessAgentE2E, DisconnectRequestsKickTheirSessionOrAll) {
  writeConfig();
  serve(true);
  startHelper();
  auto s = waitListening();
  StateViewer a = connect(s, "a", 11);
  StateViewer b = connect(s, "b", 22);
  ASSERT_TRUE(a.nextFrame(10s));
  ASSERT_TRUE(b.nextFrame(10s));

  // One key: that session only; the file is consumed.
  request("disconnect.req", "22\n");
  leaveWhenKicked(b);
  ASSERT_TRUE(b.closed(20s));
  EXPECT_TRUE(eventually([&] { return !cf::fileExists(root_.supportFile("disconnect.req").string()); }));
  EXPECT_TRUE(logged("disconnect requested — kicking session 22"));
  // The other viewer stays, also past the 3 s kick deadline.
  EXPECT_FALSE(a.closed(4500ms));
  EXPECT_FALSE(logged("kick didn't take"));

  // Empty and garbage mean key 0: every session.
  struct Row {
    const char* content;
    uint64_t key;  // a kicked key that comes back is kicked again: each row has its own
  };
  for (const Row& r : {Row{"", 33}, Row{"garbage", 44}}) {
    auto listening = waitListening();
    StateViewer c = connect(listening, "c", r.key);
    ASSERT_TRUE(frameSoon(c)) << r.content;
    request("disconnect.req", r.content);
    leaveWhenKicked(c);
    ASSERT_TRUE(c.closed(20s)) << r.content;
    if (r.key == 33) leaveWhenKicked(a);  // the first key 0 reaches the first viewer too
  }
  ASSERT_TRUE(a.closed(1s));
  EXPECT_TRUE(logged("disconnect requested — kicking session 0"));
  EXPECT_FALSE(logged("kick didn't take"));
}

TEST_F(HeadlessAgentE2E, ApprovalsAndGatesComeFromTheRequestFiles) {
  writeConfig({{"require_approval", true}});
  // Files of an earlier runtime are removed at the start.
  request("approve.req", "56");
  request("stream.req", "1");
  request("inject.req", "1");
  serve(true);
  startHelper();
  auto s = waitListening();
  EXPECT_FALSE(cf::fileExists(root_.supportFile("approve.req").string()));
  EXPECT_FALSE(cf::fileExists(root_.supportFile("stream.req").string()));
  EXPECT_FALSE(cf::fileExists(root_.supportFile("inject.req").string()));

  StateViewer a = connect(s, "a", 12);
  StateViewer b = connect(s, "b", 34);
  StateViewer c = connect(s, "c", 56);
  ASSERT_TRUE(a.waitMessage<AgentMsg::PendingApproval>());
  EXPECT_FALSE(a.nextFrame(1500ms));

  request("approve.req", "12, 34,,x");
  request("stream.req", "1");
  ASSERT_TRUE(a.nextFrame(10s));
  ASSERT_TRUE(b.nextFrame(10s));
  EXPECT_FALSE(c.nextFrame(1500ms));  // never approved

  // Input waits for its gate.
  XWarpPointer(x_, None, DefaultRootWindow(x_), 0, 0, 0, 0, 10, 10);
  XSync(x_, False);
  ASSERT_TRUE(a.send(ClientMsg::Input{InputEvent{InputEvent::MouseMove{0.5, 0.5}}}));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(pointer(), std::make_pair(10, 10));
  request("inject.req", " 1\n");
  std::this_thread::sleep_for(700ms);  // the next passes read it
  ASSERT_TRUE(a.send(ClientMsg::Input{InputEvent{InputEvent::MouseMove{0.5, 0.5}}}));
  EXPECT_TRUE(eventually([&] { return pointer() == std::make_pair(kW / 2, kH / 2); }, 5s));
  request("inject.req", "0");
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(a.send(ClientMsg::Input{InputEvent{InputEvent::MouseMove{0.1, 0.1}}}));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(pointer(), std::make_pair(kW / 2, kH / 2));

  // The streaming gate shuts the picture off for everybody.
  request("stream.req", "0");
  std::this_thread::sleep_for(700ms);
  while (a.nextFrame(300ms)) {
  }
  EXPECT_FALSE(a.nextFrame(1500ms));
  request("stream.req", "1");
  EXPECT_TRUE(frameSoon(a));
}

TEST_F(HeadlessAgentE2E, RegenerateGivesANewIdentity) {
  writeConfig();
  serve(true);
  startHelper();
  auto s = waitListening();
  const std::string before = s["pairing"];
  auto oldPairing = vurn_proto::Pairing::parse(before);
  ASSERT_TRUE(oldPairing);
  request("regen.req", "");
  auto after = waitListening([&](const nlohmann::json& j) { return j["pairing"] != before; });
  auto newPairing = vurn_proto::Pairing::parse(after["pairing"].get<std::string>());
  ASSERT_TRUE(newPairing);
  EXPECT_NE(newPairing->fingerprint, oldPairing->fingerprint);
  EXPECT_FALSE(cf::fileExists(root_.supportFile("regen.req").string()));
  EXPECT_TRUE(logged("regenerate requested — wiping identity"));
  // The old pairing's pin no longer matches.
  auto stale = *oldPairing;
  stale.port = newPairing->port;
  EXPECT_FALSE(StateViewer::connect(io_, stale.to_string(), "old", 5, after.value("connection_key", "")));
  StateViewer v = connect(after, "new", 6);
  EXPECT_TRUE(frameSoon(v));
}

TEST_F(HeadlessAgentE2E, RequestsInAFolderOpenToOthersAreIgnored) {
  writeConfig();
  serve(true);
  startHelper();
  auto s = waitListening();
  StateViewer v = connect(s, "v", 8);
  ASSERT_TRUE(v.nextFrame(10s));
  ::chmod(root_.support().c_str(), 0770);
  ASSERT_TRUE(eventually([&] { return logged("request files are ignored"); }));
  // Written as another user could: the folder is left open.
  helper_test::spit(root_.supportFile("disconnect.req"), "0");
  ::chmod(root_.support().c_str(), 0770);
  EXPECT_FALSE(v.closed(2s));
  EXPECT_TRUE(cf::fileExists(root_.supportFile("disconnect.req").string()));
  ::chmod(root_.support().c_str(), 0700);
  EXPECT_TRUE(v.closed(20s));
  EXPECT_TRUE(logged("request files are obeyed"));
}

// A port taken for a moment (the application's own agent handing over) is retried
// without a word; one that stays taken is reported once, after ten attempts (4 s), and
// still tried: the agent serves as soon as it is free.
TEST_F(HeadlessAgentE2E, APortInUseIsRetriedAndReportedOnlyWhenItStaysTaken) {
  // Hold a UDP port; the agent binds it once it is free.
  HeldUdpPort held;
  ASSERT_TRUE(held.bound());
  const int port = held.port();
  writeConfig({{"port", port}});
  serve(true);
  startHelper();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(status()) << status()->dump();
  EXPECT_FALSE(logged("failed to start agent core"));
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s && s->value("state", "") == "error";
  }, 30s)) << helper_test::slurp(log());
  const auto error = *status();
  EXPECT_EQ(error.value("error_kind", ""), "core_failed");
  EXPECT_NE(error.value("error", "").find("in use"), std::string::npos) << error.dump();
  EXPECT_TRUE(logged("listen port " + std::to_string(port) + " still in use after 10 attempts; trying on"));
  held.release();
  auto s = waitListening();
  EXPECT_EQ(s["port"], port);
}

TEST_F(HeadlessAgentE2E, TheLidLockFollowsTheRequestWhileServing) {
  auto started = bus_->startMock("logind", "org.freedesktop.login1", (root_.path() / "logind.log").string());
  ASSERT_TRUE(started) << started.error();
  writeConfig();
  request("disablesleep.req", "1");
  startHelper();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(hasLidInhibitor()) << "only while serve.flag exists";
  serve(true);
  ASSERT_TRUE(eventually([&] { return hasLidInhibitor(); }));
  request("disablesleep.req", "0");
  ASSERT_TRUE(eventually([&] { return !hasLidInhibitor(); }));
  request("disablesleep.req", "1");
  ASSERT_TRUE(eventually([&] { return hasLidInhibitor(); }));
  serve(false);
  ASSERT_TRUE(eventually([&] { return !hasLidInhibitor(); }));
  serve(true);
  ASSERT_TRUE(eventually([&] { return hasLidInhibitor(); }));
  // It dies with its holder: nothing to revert.
  helper_->stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !hasLidInhibitor(); }));
}

TEST_F(HeadlessAgentE2E, TheStatusSaysWhetherTheSessionIsLocked) {
  auto started = bus_->startMock("logind", "org.freedesktop.login1", (root_.path() / "logind.log").string());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(helper_test::busctl(bus_->address(), "call org.freedesktop.login1 /org/freedesktop/login1 "
                                                   "org.freedesktop.DBus.Mock AddSession ssusb c7 seat0 " +
                                                       std::to_string(getuid()) + " tester true"));
  writeConfig();
  serve(true);
  startHelper({"XDG_SESSION_ID=c7"});
  auto s = waitListening();
  EXPECT_EQ(s["locked"], false);
  StateViewer v = connect(s, "v", 3);
  ASSERT_TRUE(v.nextFrame(10s));
  ASSERT_TRUE(helper_test::busctl(bus_->address(), "call org.freedesktop.login1 /org/freedesktop/login1/session/c7 "
                                                   "org.freedesktop.login1.Session SetLockedHint b true"));
  // Locked, and still served.
  waitListening([](const nlohmann::json& j) { return j["locked"] == true && j["connected"] == true; }, 10s);
  while (v.nextFrame(200ms)) {
  }
  EXPECT_TRUE(frameSoon(v));
}
}  // namespace
