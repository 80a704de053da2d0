// The host on a wlroots desktop, from the program a user starts: headless sway (run as a
// throwaway user) with one 1280×720 output, the real brol-vurn-agent started in it as a
// session starts it (XDG_SESSION_TYPE=wayland and the compositor's WAYLAND_DISPLAY; its
// windows on an X server of their own with a tray, since this sway runs no Xwayland), with
// the service on and approval off in its settings. A QUIC test viewer connects with the
// pairing the host page shows and checks each feature served through the compositor's own
// protocols: the picture of a Wayland client drawing one colour (screen copy), the
// display list as the outputs show it, keys with Shift and Control and clicks at the
// corners that reach the client (virtual keyboard and pointer), the clipboard both ways
// (data control, with wl-copy and wl-paste), the virtual display switch adding a headless
// output of sway (made over its IPC) to the viewer's list and taking it away again (the
// output sway 1.7 cannot remove taken again, by the application started anew too; and
// said to be missing, with its reason, without sway's IPC), the viewer's stream switched
// to that output and back, and sway going away while a viewer watches; the magnifier's
// tiles following the pointer; an output scaled by 2, one turned by 90 degrees and one
// to the right of a second output, each shown as it shows itself, with clicks at its
// corners and the magnifier's tiles where the viewer points; clicks at the corners of an
// output after each of its changes (sway's configuration reloaded, the output turned and
// scaled, a second output added); sway's keyboard layout changed by reloads while the
// application's own viewer window types, and an input method's long Chinese text; a
// keyboard of the machine set German by its identifier in an included file (a block
// opened on the next line too), which the viewer window's keys type as from the start,
// and set French by a command after that; the
// output's mode changed while a viewer watches (turned
// upright and back), the picture going on at each new size; the clipboard's harder cases
// as on GNOME (a viewer's copy just after the desktop's owner quit, pastes whose readers
// stop early or never read, the viewer's text asked for as types other than UTF-8's); and
// a sway whose virtual keyboard and pointer are withdrawn served view-only, as the viewer
// and the host page are told. The picture, the display
// list, keys with modifiers, clicks, the clipboard, the virtual display, the magnifier,
// sway going away and the output's new size also through the headless host of lock-screen mode: a real systemd user manager (with no
// desktop session of its own) runs the unit the application installs, with the session's
// WAYLAND_DISPLAY, SWAYSOCK, runtime folder and bus handed over; it runs as the test's
// user, as the application does, and reaches the throwaway user's sway by the socket's
// full path as the application does.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <brolvane/common/encoding.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HeadlessSway.hpp"
#include "ViewerWindowAtHost.hpp"
#include "HelperTestSupport.hpp"
#include "PrivateBus.hpp"
#include "XvfbServer.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_proto/pairing.hpp"
// Xlib (through the media test support) last: its macros clash with names above.
#include "MediaHost.hpp"
#include "HostFeatureChecks.hpp"
#include "LockScreenHost.hpp"
#include "WaylandClipboardChecks.hpp"
#include "HeldInputChecks.hpp"

namespace {
using namespace std::chrono_literals;
using app_test::Atspi;
using vurn_client::SessionEvent;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kWaylandClient = BVT_WL_CLIENT_EXE;
constexpr int kScreenW = 1280, kScreenH = 720;

// Now on the steady clock, in ms: the time base of the host's pictures.
uint64_t steadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// How long a thread has waited for a CPU while it could run (the second field of the
// kernel's schedstat); zero for a thread that is gone.
std::chrono::nanoseconds runQueueWait(const std::filesystem::path& schedstat) {
  std::ifstream in(schedstat);
  long long onCpu = 0, waiting = 0;
  in >> onCpu >> waiting;
  return std::chrono::nanoseconds(waiting);
}

using Mode = host_checks::HostMode;
enum class Feature {
  video,
  displays,
  input,
  clicks,
  clipboard,
  virtualDisplay,
  displaySwitch,
  virtualDisplayWithoutSway,
  magnifier,
  compositorGoesAway,
  viewOnly,
  keyboardLayouts,
  outputResized,
  clipboardOwnerQuits,
  clipboardReadersThatStop,
  clipboardTextTypes,
  wheel,
  outputLayout,
  stalledCompositor,
  heldInput,
  clicksAfterChanges,
  machineKeyboard,
  machineKeyboardOpenedOnTheNextLine,
  machineKeyboardSetByCommand
};
std::string name(Feature f) {
  switch (f) {
    case Feature::video: return "video";
    case Feature::displays: return "displays";
    case Feature::input: return "input";
    case Feature::clicks: return "clicks";
    case Feature::clipboard: return "clipboard";
    case Feature::virtualDisplay: return "virtualDisplay";
    case Feature::displaySwitch: return "displaySwitch";
    case Feature::virtualDisplayWithoutSway: return "virtualDisplayWithoutSway";
    case Feature::magnifier: return "magnifier";
    case Feature::compositorGoesAway: return "compositorGoesAway";
    case Feature::viewOnly: return "viewOnly";
    case Feature::keyboardLayouts: return "keyboardLayouts";
    case Feature::outputResized: return "outputResized";
    case Feature::clipboardOwnerQuits: return "clipboardOwnerQuits";
    case Feature::clipboardReadersThatStop: return "clipboardReadersThatStop";
    case Feature::clipboardTextTypes: return "clipboardTextTypes";
    case Feature::wheel: return "wheel";
    case Feature::outputLayout: return "outputLayout";
    case Feature::stalledCompositor: return "stalledCompositor";
    case Feature::heldInput: return "heldInput";
    case Feature::clicksAfterChanges: return "clicksAfterChanges";
    case Feature::machineKeyboard: return "machineKeyboard";
    case Feature::machineKeyboardOpenedOnTheNextLine: return "machineKeyboardOpenedOnTheNextLine";
    case Feature::machineKeyboardSetByCommand: return "machineKeyboardSetByCommand";
  }
  return "?";
}
// How sway lays out its outputs: one of the screen's size, or the rows of the output
// layout's test.
enum class Layout { oneOutput, scale2, turned90, twoOutputs };
std::string name(Layout l) {
  switch (l) {
    case Layout::oneOutput: return "oneOutput";
    case Layout::scale2: return "scale2";
    case Layout::turned90: return "turned90";
    case Layout::twoOutputs: return "twoOutputs";
  }
  return "?";
}
struct Row {
  Mode mode;
  Feature feature;
  Layout layout = Layout::oneOutput;
  held_checks::Way way = held_checks::Way::killed;  // of the held-input rows
};
std::string name(const Row& r) {
  return name(r.mode) + "_" + name(r.feature) + (r.layout == Layout::oneOutput ? "" : "_" + name(r.layout)) +
         (r.feature == Feature::heldInput ? "_" + held_checks::name(r.way) : "");
}
void PrintTo(const Row& r, std::ostream* os) { *os << name(r); }

class WlrootsHostFeatures : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) SKIP_FOR_MISSING_PEER("sway runs as a throwaway user, which needs root to make");
    if (GetParam().mode == Mode::lockScreen) {
      if (auto why = helper_test::UserManager::unavailable()) SKIP_FOR_MISSING_PEER(*why);
      lockScreen_ = std::make_unique<host_checks::LockScreenHost>();
    }
    HeadlessSway::Options options{.width = kScreenW, .height = kScreenH};
    if (GetParam().layout == Layout::scale2) options.scale = 2;
    if (GetParam().layout == Layout::turned90) options.transform = "90";
    if (GetParam().layout == Layout::twoOutputs) options.outputs = 2;
    if (GetParam().feature == Feature::viewOnly)
      options.hiddenGlobals = {"zwp_virtual_keyboard_manager_v1", "zwlr_virtual_pointer_manager_v1"};
    if (GetParam().feature == Feature::machineKeyboard || GetParam().feature == Feature::machineKeyboardSetByCommand) {
      // Set German by its identifier alone, in a file the configuration includes.
      options.machineKeyboard = true;
      options.extraConfig = "include keyboards/*.conf\n";
      options.configFiles = {
          {"keyboards/machine.conf", std::string("input \"") + HeadlessSway::kMachineKeyboard + "\" xkb_layout de\n"}};
    }
    if (GetParam().feature == Feature::machineKeyboardOpenedOnTheNextLine) {
      // The same in a block opened on the line after the identifier's, in one of the files
      // of an include of two patterns (one argument, as sway 1.7 takes them).
      options.machineKeyboard = true;
      options.extraConfig = "include \"keyboards/none/*.conf keyboards/*.conf\"\n";
      options.configFiles = {{"keyboards/machine.conf", std::string("input \"") + HeadlessSway::kMachineKeyboard +
                                                            "\"\n{\n  xkb_layout de\n}\n"}};
    }
    auto sway = HeadlessSway::start(options);
    if (!sway) SKIP_FOR_MISSING_PEER("no headless sway: " + sway.error());
    sway_ = std::move(*sway);
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto x = XvfbServer::start({kScreenW, kScreenH, 24, {}});
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x);
    trayer_ = std::make_unique<app_test::ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "160", "--height", "28", "--SetDockType", "true"},
        std::map<std::string, std::string>{{"DISPLAY", xvfb_->display()}, {"PATH", std::getenv("PATH")}});
    ASSERT_TRUE(helper_test::eventually([&] { return app_test::XClient(xvfb_->display()).trayerWindow().has_value(); },
                                        10s))
        << "trayer did not come up";
    if (lockScreen_) {
      auto started = lockScreen_->startManager(home_);
      ASSERT_TRUE(started) << started.error();
    }
    port_ = app_test::unusedUdpPort();
    // The service is switched on by the test where it starts with the compositor stopped.
    const bool serviceOn = GetParam().feature != Feature::stalledCompositor;
    home_.writeSettings(std::string(R"({"serviceEnabled": )") + (serviceOn ? "true" : "false") +
                        R"(, "requireApproval": false, "listenPort": )" + std::to_string(port_) +
                        R"(, "offerDirect": true, "offerRelay": false, "separateKey": false,)"
                        R"( "advertiseCustomHost": "127.0.0.1", "allowControl": true})");
    auto e = home_.env();
    e.erase("XAUTHORITY");
    e["DISPLAY"] = xvfb_->display();
    e["WAYLAND_DISPLAY"] = waylandSocket();
    // Sway's IPC socket, as sway hands it to its session; a wlroots compositor other than
    // sway has none.
    if (GetParam().feature != Feature::virtualDisplayWithoutSway) e["SWAYSOCK"] = sway_->ipcSocket().string();
    e["XDG_SESSION_TYPE"] = "wayland";
    e["XDG_CURRENT_DESKTOP"] = "sway";
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    e["QT_QPA_PLATFORM"] = "xcb";
    e["LANG"] = "zh_CN.UTF-8";
    e["LANGUAGE"] = "zh_CN";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    appEnv_ = e;
    startApp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Lock-screen mode through its switch and question; the headless host serves then.
    if (lockScreen_) {
      auto pairing = lockScreen_->turnOn(*atspi_, xvfb_->display(), mainWindow_, port_);
      ASSERT_TRUE(pairing.has_value()) << pairing.error() << "\n" << diagnostics();
      // The session the headless host was started in: the application's.
      for (const char* name : {"WAYLAND_DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"})
        EXPECT_TRUE(lockScreen_->holds(std::string(name) + "=" + e.at(name))) << name << "\n" << diagnostics();
    }
  }

  // The application, up once its main window shows, and the accessibility bus to its
  // windows (kept when the application starts anew).
  void startApp() {
    app_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{kApp}, appEnv_);
    const auto main = app_test::XClient(xvfb_->display()).waitForViewable("Brolvane Vurn", 60s);
    ASSERT_TRUE(main.has_value()) << diagnostics();
    mainWindow_ = *main;
    if (atspi_) return;
    atspi_ = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
    if (!atspi_ || !atspi_->ok()) SKIP_FOR_MISSING_PEER("no accessibility bus (at-spi2-core)");
  }

  // How many outputs sway has now.
  std::optional<size_t> swayOutputs() const {
    app_test::ChildProcess swaymsg({"swaymsg", "-s", sway_->ipcSocket().string(), "-t", "get_outputs", "-r"},
                                   {{"PATH", std::getenv("PATH")}});
    if (swaymsg.wait(10s) != std::optional<int>(0)) return std::nullopt;
    const auto outputs = nlohmann::json::parse(swaymsg.output(), nullptr, /*allow_exceptions=*/false);
    if (!outputs.is_array()) return std::nullopt;
    return outputs.size();
  }

  // Runs a sway command over its IPC socket; whether sway took it.
  bool swayCommand(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{"swaymsg", "-s", sway_->ipcSocket().string()};
    argv.insert(argv.end(), command.begin(), command.end());
    app_test::ChildProcess swaymsg(argv, {{"PATH", std::getenv("PATH")}});
    return swaymsg.wait(10s) == std::optional<int>(0);
  }

  void TearDown() override {
    viewer_.reset();
    viewerWindow_.reset();
    // A row that killed the application leaves nothing to quit.
    if (GetParam().feature == Feature::heldInput && held_checks::killsTheHost(GetParam().way)) app_.reset();
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
    }
    app_.reset();
    atspi_.reset();
    trayer_.reset();
    lockScreen_.reset();
    client_.reset();
    sway_.reset();
    xvfb_.reset();
    bus_.reset();
  }

  // The compositor's socket by its full path: the application and the clipboard tools keep
  // the runtime folder of the test's user.
  std::string waylandSocket() const { return (sway_->runtimeDir() / sway_->waylandDisplay()).string(); }

  std::string diagnostics() const {
    std::string out = "application:\n" + (app_ ? app_->output() : std::string("(not running)"));
    if (client_) out += "\nWayland client:\n" + client_->output();
    if (sway_) out += "\n" + sway_->log();
    if (lockScreen_) out += "\n" + lockScreen_->diagnostics();
    return out;
  }

  std::unique_ptr<app_test::ChildProcess> waylandProgram(const std::vector<std::string>& argv) {
    auto env = home_.env();
    env["WAYLAND_DISPLAY"] = waylandSocket();
    return std::make_unique<app_test::ChildProcess>(argv, env);
  }

  // Whether the client said `line` (after its first `from` lines) within `limit`.
  bool clientSaid(const std::string& line, std::chrono::milliseconds limit = 10s, size_t from = 0) {
    return helper_test::eventually([&] { return std::ranges::count(clientLines(from), line) > 0; }, limit, 50ms);
  }
  std::vector<std::string> clientLines(size_t from = 0) const {
    std::vector<std::string> out;
    std::istringstream in(client_->output());
    // Each key's report of the modifiers then (read by the GNOME tests) and of the text it
    // typed (read by the keyboard layout tests) are left out.
    for (std::string l; std::getline(in, l);)
      if (l.rfind("typed ", 0) != 0 && l.rfind("text ", 0) != 0) out.push_back(l);
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(from, out.size())));
    return out;
  }
  void startClient(uint32_t rgb, const std::vector<std::string>& rects = {}) {
    std::vector<std::string> argv{kWaylandClient, fmt::format("{:06X}", rgb)};
    argv.insert(argv.end(), rects.begin(), rects.end());
    client_ = waylandProgram(argv);
    ASSERT_TRUE(clientSaid("ready")) << "the Wayland client shows nothing\n" << diagnostics();
  }

  // The pairing the host page shows for the host that serves (the headless host's in
  // lock-screen mode); our viewer connected with it.
  void connectViewer() {
    const auto pairing = host_checks::servingPairing(*atspi_, lockScreen_.get(), port_);
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    auto v = host_checks::openViewer(*pairing, kScreenW, kScreenH);
    ASSERT_TRUE(v.has_value()) << "no viewer session (" << v.error() << ")\n" << diagnostics();
    viewer_ = std::move(*v);
  }
  vurn_client::ClientSession& session() { return viewer_->session(); }
  bool anyPicture(std::chrono::milliseconds limit = 30s) {
    return viewer_->waitPicture(0, [](const DecodedPicture&) { return true; }, limit).has_value();
  }

  void watchRedClient() {
    startClient(0xFF0000);
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    std::string seen;
    ASSERT_TRUE(host_checks::redPicture(*viewer_, seen).has_value())
        << "no picture of the red Wayland client (last: " << seen << ")\n" << diagnostics();
  }

  void displays() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    auto list = host_checks::displayList(*viewer_, 1);
    ASSERT_TRUE(list) << "no display list of one display\n" << diagnostics();
    EXPECT_EQ(list->front().width, static_cast<uint32_t>(kScreenW));
    EXPECT_EQ(list->front().height, static_cast<uint32_t>(kScreenH));
  }

  // Keys with the viewer's modifiers: Shift+A, then Control+C, as evdev keys with the
  // compositor's modifier state; then a click in the middle of the screen.
  // A wheel notch down and one to the right, as the viewer window sends them, scroll the
  // client as a local wheel's notch does on sway: one discrete step each, of 15 units.
  void wheel() {
    startClient(0x336699);
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(anyPicture()) << diagnostics();
    auto output = [&] { return client_->output(); };
    ASSERT_TRUE(host_checks::pointerReaches(*viewer_, output)) << diagnostics();
    EXPECT_EQ(host_checks::wheelNotchesSaid(*viewer_, output, 4, host_checks::waylandWheelLine),
              (std::vector<std::string>{"axis 0 1", "scroll 0 15.00", "axis 1 1", "scroll 1 15.00"}))
        << diagnostics();
  }

  void input() {
    startClient(0x336699);
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(anyPicture()) << diagnostics();
    constexpr uint8_t kShift = 1 << 0, kControl = 1 << 1;  // the wire's modifier bits
    // The client gets its keyboard with the first key; keys before it go nowhere.
    ASSERT_TRUE(helper_test::eventually(
        [&] {
          session().send_input(vurn_proto::InputEvent::KeyDown{0x38, kShift});
          session().send_input(vurn_proto::InputEvent::KeyUp{0x38, 0});
          return clientSaid("key 42 0", 1s);
        },
        30s, 0ms))
        << "no key reached the Wayland client\n" << diagnostics();
    size_t from = clientLines().size();
    session().send_input(vurn_proto::InputEvent::KeyDown{0x00, kShift});
    session().send_input(vurn_proto::InputEvent::KeyUp{0x00, kShift});
    session().send_input(vurn_proto::InputEvent::KeyDown{0x08, kControl});
    session().send_input(vurn_proto::InputEvent::KeyUp{0x08, 0});
    // Each key's flags are held from its press to its release.
    EXPECT_TRUE(helper_test::eventually([&] { return clientLines(from).size() >= 12; }, 10s)) << diagnostics();
    EXPECT_EQ(clientLines(from),
              (std::vector<std::string>{"key 42 1", "modifiers 1", "key 30 1", "key 30 0", "key 42 0", "modifiers 0",  // A
                                        "key 29 1", "modifiers 4", "key 46 1", "key 46 0", "key 29 0", "modifiers 0"}))  // C
        << diagnostics();
    ASSERT_TRUE(helper_test::eventually(
        [&] {
          session().send_input(vurn_proto::InputEvent::MouseMove{0.5, 0.5});
          return clientSaid("motion 640 360", 1s);
        },
        30s, 0ms))
        << "the pointer did not reach the middle of the Wayland client\n" << diagnostics();
    session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
    session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
    EXPECT_TRUE(clientSaid("button 272 1") && clientSaid("button 272 0"))
        << "the click did not reach the middle of the Wayland client\n" << diagnostics();
  }

  void clipboard() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(host_checks::displayList(*viewer_, 1)) << diagnostics();
    std::string why;
    EXPECT_TRUE(host_checks::waylandClipboardBothWays(
        *viewer_, [&](const std::vector<std::string>& argv) { return waylandProgram(argv); },
        "vom wlroots-Desktop ✓ " + std::to_string(port_), "vom Betrachter ✓ " + std::to_string(port_), why))
        << why << "\n" << diagnostics();
  }

  // Flips the virtual display switch from the keyboard.
  bool flipVirtualDisplay() {
    std::string why;
    const bool flipped =
        host_checks::flipSwitch(*atspi_, xvfb_->display(), mainWindow_, host_checks::kVirtualDisplaySwitch, why);
    EXPECT_TRUE(flipped) << why;
    return flipped;
  }

  // The switch makes a headless output of sway at the viewer's size, which the viewer's
  // list shows; switched off, the output is unplugged and goes from the list. Where sway
  // cannot unplug it (before 1.8) the output is left over: the viewer's list no longer
  // shows it (the lock-screen host's list neither, though the application made it), and
  // the next virtual display takes it again, in the application started anew as well, so
  // that sway ends with one output more than it began with at most.
  void virtualDisplay() {
    const auto outputsAtStart = swayOutputs();
    ASSERT_TRUE(outputsAtStart.has_value()) << "swaymsg lists no outputs\n" << diagnostics();
    // At the size of the viewer the application's own host saw (the headless host's
    // viewers it does not see).
    std::optional<std::pair<uint32_t, uint32_t>> size;
    if (GetParam().mode == Mode::inProcess) size = std::pair<uint32_t, uint32_t>(kScreenW, kScreenH);
    const auto comesAndGoes = [&](int times) {
      connectViewer();
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(anyPicture()) << diagnostics();
      std::string why;
      EXPECT_TRUE(host_checks::virtualDisplayComesAndGoes(*viewer_, [&] { return flipVirtualDisplay(); }, size, why,
                                                          times))
          << why << "\n" << diagnostics();
    };
    comesAndGoes(2);
    ASSERT_FALSE(HasFatalFailure());
    if (GetParam().mode == Mode::inProcess) {
      viewer_.reset();
      app_->signal(SIGTERM);
      ASSERT_EQ(app_->wait(30s), std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
      startApp();
      ASSERT_FALSE(HasFatalFailure());
      SCOPED_TRACE("the application started anew");
      comesAndGoes(1);
      ASSERT_FALSE(HasFatalFailure());
    }
    const auto outputs = swayOutputs();
    EXPECT_TRUE(outputs && *outputs <= *outputsAtStart + 1)
        << "sway has " << outputs.value_or(0) << " outputs, having begun with " << *outputsAtStart << "\n"
        << diagnostics();
  }

  // With the virtual display there, the viewer switches its stream to it (a headless
  // output showing only sway's dark grey background) and back to the red client's output.
  void displaySwitch() {
    watchRedClient();
    ASSERT_FALSE(HasFatalFailure());
    std::string why;
    EXPECT_TRUE(host_checks::switchToVirtualDisplayAndBack(*viewer_, [&] { return flipVirtualDisplay(); }, why))
        << why << "\n" << diagnostics();
  }

  // On a wlroots compositor without sway's IPC the host page says why there is no virtual
  // display beside its switch, which is off and cannot be flipped.
  void virtualDisplayWithoutSway() {
    const std::string why = "此桌面的 wlroots 合成器不提供虚拟屏幕（仅 sway 可通过其 IPC 创建）。";
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          return !atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == why; }).empty();
        },
        20s))
        << diagnostics();
    const auto control = host_checks::switchNamed(*atspi_, host_checks::kVirtualDisplaySwitch);
    ASSERT_TRUE(control.has_value()) << diagnostics();
    EXPECT_FALSE(atspi_->enabled(*control)) << "the virtual display switch can be flipped\n" << diagnostics();
  }

  void magnifier() {
    startClient(0x808080, {"100,100,200,200,FF0000", "900,400,200,200,0000FF"});
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(anyPicture()) << diagnostics();
    // Headless sway draws the pointer into the output's frames (it has no cursor plane),
    // so the tiles show it in their middle.
    auto tileShowing = [&](uint32_t colour, double x, double y) {
      return host_checks::loupeTileShowing(*viewer_, colour, x, y, kScreenW, kScreenH, /*pointerDrawn=*/true);
    };
    session().send_set_loupe(true, 0.15f);
    EXPECT_TRUE(tileShowing(0xFF0000, 200, 200)) << "no tile of the red square under the pointer\n" << diagnostics();
    EXPECT_TRUE(tileShowing(0x0000FF, 1000, 500)) << "no tile of the blue square under the pointer\n" << diagnostics();
  }

  // Clicks at the corners and in the middle of the viewer's picture land there on the
  // client's window, which fills the output.
  void clicks() {
    startClient(0x336699);
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(anyPicture()) << diagnostics();
    for (auto [fx, fy] : std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}}) {
      SCOPED_TRACE(fmt::format("at {},{}", fx, fy));
      const auto at = host_checks::clickLandsAt(*viewer_, fx, fy, [&] { return client_->output(); });
      ASSERT_TRUE(at.has_value()) << "no click reached the client\n" << diagnostics();
      EXPECT_NEAR(at->first, std::min(fx * kScreenW, kScreenW - 1.0), 1) << diagnostics();
      EXPECT_NEAR(at->second, std::min(fy * kScreenH, kScreenH - 1.0), 1) << diagnostics();
    }
  }

  // The row's layout of outputs (scaled by 2, turned by 90 degrees, or the main one to
  // the right of a second), the main output watched: the viewer's picture shows the
  // output upright, a green mark in the top left corner of the client filling it at the
  // top left of the picture; clicks at the picture's corners
  // land at the client's corners, and the magnifier's tiles under the pointer show the
  // red and the blue square there.
  void outputLayout() {
    const bool scaled = GetParam().layout == Layout::scale2, turned = GetParam().layout == Layout::turned90;
    const int outputs = GetParam().layout == Layout::twoOutputs ? 2 : 1;
    const int w = turned ? kScreenH : scaled ? kScreenW / 2 : kScreenW;
    const int h = turned ? kScreenW : scaled ? kScreenH / 2 : kScreenH;
    // With two outputs the main one, which the session's first stream (and the magnifier)
    // shows, moves to the right of the other. New windows go to the output in focus.
    std::string commands = "focus output HEADLESS-1";
    if (outputs > 1) commands = fmt::format("output HEADLESS-2 position 0 0; output HEADLESS-1 position {} 0; ", kScreenW) + commands;
    app_test::ChildProcess swaymsg({"swaymsg", "-s", sway_->ipcSocket().string(), commands},
                                   {{"PATH", std::getenv("PATH")}});
    ASSERT_EQ(swaymsg.wait(10s), std::optional<int>(0)) << swaymsg.output();
    const int side = std::min(w, h) / 4;
    startClient(0x808080, {fmt::format("0,0,{},{},00FF00", w / 8, h / 8),
                           fmt::format("{},{},{},{},FF0000", w / 4 - side / 2, h / 4 - side / 2, side, side),
                           fmt::format("{},{},{},{},0000FF", 3 * w / 4 - side / 2, 3 * h / 4 - side / 2, side, side)});
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    auto list = host_checks::displayList(*viewer_, static_cast<size_t>(outputs));
    ASSERT_TRUE(list) << "no display list of " << outputs << " displays\n" << diagnostics();
    EXPECT_EQ(list->front().width, static_cast<uint32_t>(w));
    EXPECT_EQ(list->front().height, static_cast<uint32_t>(h));

    // Green is low in both Cb and Cr; the client's grey in neither.
    auto green = [](const DecodedPicture& p, int x, int y) { return p.cb(x, y) < 90 && p.cr(x, y) < 90; };
    std::string seen = "no picture";
    const auto picture = viewer_->waitPicture(0, [&](const DecodedPicture& p) {
      const int l = p.width / 32, t = p.height / 32, r = p.width - 1 - l, b = p.height - 1 - t;
      seen = fmt::format("{}x{}, green at the corners: {} {} {} {}", p.width, p.height, green(p, l, t), green(p, r, t),
                         green(p, l, b), green(p, r, b));
      return green(p, l, t) && !green(p, r, t) && !green(p, l, b) && !green(p, r, b);
    });
    EXPECT_TRUE(picture.has_value()) << "the client's top left is not the picture's (last: " << seen << ")\n"
                                     << diagnostics();
    // Upright, as the output shows itself.
    if (picture) { EXPECT_NEAR(double(picture->width) / picture->height, double(w) / h, 0.02) << seen; }

    for (auto [fx, fy] : std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}}) {
      SCOPED_TRACE(fmt::format("at {},{}", fx, fy));
      const size_t from = client_->output().size();
      const auto at = host_checks::clickLandsAt(*viewer_, fx, fy, [&] { return client_->output(); });
      ASSERT_TRUE(at.has_value()) << "no click reached the client\n" << diagnostics();
      EXPECT_NEAR(at->first, std::min(fx * w, w - 1.0), 1) << client_->output().substr(from);
      EXPECT_NEAR(at->second, std::min(fy * h, h - 1.0), 1) << client_->output().substr(from);
    }

    session().send_set_loupe(true, 0.05f);
    EXPECT_TRUE(host_checks::loupeTileShowing(*viewer_, 0xFF0000, w / 4.0, h / 4.0, w, h, /*pointerDrawn=*/true))
        << "no tile of the red square under the pointer\n" << diagnostics();
    EXPECT_TRUE(host_checks::loupeTileShowing(*viewer_, 0x0000FF, 3 * w / 4.0, 3 * h / 4.0, w, h, /*pointerDrawn=*/true))
        << "no tile of the blue square under the pointer\n" << diagnostics();
  }

  // Sway ends while a viewer watches: the viewer's session ends, no picture comes after,
  // the host page and the tray's panel say why, with the service switched off; the
  // program goes on (and quits cleanly when asked, as every row checks).
  void compositorGoesAway() {
    watchRedClient();
    ASSERT_FALSE(HasFatalFailure());
    // Pictures taken before the compositor went (some may be on their way still) are
    // not what is looked for after it.
    viewer_->decodeQueuedFrames();
    const uint64_t wentAt = steadyMs();
    sway_->stopCompositor();
    auto ended = viewer_->waitEvent(
        [](const SessionEvent& e) { return e.is<SessionEvent::Closed>() || e.is<SessionEvent::Kicked>(); }, 30s);
    EXPECT_TRUE(ended.has_value()) << "the viewer's session goes on without a desktop\n" << diagnostics();
    EXPECT_FALSE(viewer_->waitPicture(0, [](const DecodedPicture&) { return true; }, 3s, wentAt).has_value())
        << "a picture came after the compositor went";
    std::string why;
    EXPECT_TRUE(host_checks::servingEndedShown(*atspi_, host_checks::kCompositorGone, xvfb_->display(), why))
        << why << "\n" << diagnostics();
  }

  // A sway without the virtual keyboard and pointer: the viewer gets the picture and is
  // told that it only watches, its keys and clicks reach nothing, and the host page says
  // that this desktop allows viewing but not control.
  void viewOnly() {
    watchRedClient();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(session().agent_caps() & vurn_net::kCapDesktopViewOnly, 0u)
        << "the viewer was not told that it only watches\n" << diagnostics();
    const std::string words =
        "此桌面只允许查看，不允许远程控制：它的合成器提供屏幕录制，但不接受远程的键盘和鼠标，查看端的操作不会生效。";
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          return !atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == words; }).empty();
        },
        20s))
        << "the host page does not say that this desktop is view-only\n" << diagnostics();
    for (int i = 0; i < 10; ++i) {
      session().send_input(vurn_proto::InputEvent::KeyDown{0x00, 0});
      session().send_input(vurn_proto::InputEvent::KeyUp{0x00, 0});
      session().send_input(vurn_proto::InputEvent::MouseMove{0.5, 0.5});
      session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
      session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
      std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(2s);
    for (const auto& line : clientLines())
      EXPECT_TRUE(line.rfind("key ", 0) != 0 && line.rfind("button ", 0) != 0)
          << "the viewer's input reached the client: " << line << "\n" << diagnostics();
  }

  // The application's own viewer window, in a second copy of it, on keyboards that are
  // not US: sway's configuration for its keyboards changed from one layout to another and
  // reloaded (German, French, US, German again), the viewer's keyboard set to each, and
  // what the viewer's user types at once after each reload reaches a Wayland client as the
  // user typed it (keyboard_layouts::rows()), nothing of the layout before. Then an input
  // method's commits of twelve Chinese characters, a hundred and fifty different ones in
  // all (more than the keymap has spare key codes): every character comes, in order.
  void keyboardLayouts() {
    {
      ViewerWindowAtHost viewer;
      openViewerWindowOnClient(viewer);
      ASSERT_FALSE(HasFatalFailure());
      const auto output = [&] { return client_->output(); };
      // The first keys of a session may come before the host's keyboard is there.
      ASSERT_TRUE(keyboard_layouts::waitForDesktopLayout(viewer, "us", output))
          << "no key of the viewer window reached the client\n" << viewer.output() << "\n" << diagnostics();
      for (const std::string layout : {"de", "fr", "us", "de"}) {
        SCOPED_TRACE("sway's layout " + layout);
        ASSERT_TRUE(sway_->setKeyboardLayout(layout)) << diagnostics();
        // The host follows sway's change as sway announces it; keys typed in that moment
        // may still come with the layout before.
        ASSERT_TRUE(keyboard_layouts::waitForDesktopLayout(viewer, layout, output))
            << "the host never followed sway to " << layout << "\n" << viewer.output() << "\n" << diagnostics();
        typeRowsOf(viewer, layout);
      }
    }
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    std::u32string han;
    for (char32_t c = 0x4E00; han.size() < 150; c += 7) han.push_back(c);
    const std::string chinese = brolvane::common::encode_utf8(han);
    const size_t from = client_->output().size();
    for (size_t at = 0; at < chinese.size(); at += 12 * 3)
      session().send_input(vurn_proto::InputEvent::Text{chinese.substr(at, 12 * 3)});
    std::string got;
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          got = keyboard_layouts::textSaid(client_->output(), from);
          return got == chinese;
        },
        30s))
        << "the client got \"" << got << "\"\n" << diagnostics();
  }

  // Sway drives a keyboard of the machine, set German by its identifier in a file its
  // configuration includes (no settings for every keyboard), and nothing was typed on it:
  // what the viewer window's user types comes out as the German keyboard types it from
  // the first key that reaches the client on (keyboard_layouts::rowsFor("de")), never as
  // the US keyboard sway's defaults give the host's own. Where the keyboard is then set
  // French by a command (`swaymsg input <identifier> xkb_layout fr`, after the host typed;
  // the configuration still says German), what the user types comes out as the French
  // keyboard types it.
  void machineKeyboard() {
    ViewerWindowAtHost viewer;
    openViewerWindowOnClient(viewer);
    ASSERT_FALSE(HasFatalFailure());
    const auto output = [&] { return client_->output(); };
    const size_t from = output().size();
    ASSERT_TRUE(keyboard_layouts::waitForDesktopLayout(viewer, "de", output))
        << "the viewer's keys do not come as German ones\n" << viewer.output() << "\n" << diagnostics();
    EXPECT_EQ(keyboard_layouts::textSaid(output(), from).find('y'), std::string::npos)
        << "keys came as US ones first\n" << diagnostics();
    typeRowsOf(viewer, "de");
    if (GetParam().feature != Feature::machineKeyboardSetByCommand) return;
    ASSERT_TRUE(swayCommand({"input", HeadlessSway::kMachineKeyboard, "xkb_layout", "fr"})) << diagnostics();
    ASSERT_TRUE(keyboard_layouts::waitForDesktopLayout(viewer, "fr", output))
        << "the host never followed the keyboard to French\n" << viewer.output() << "\n" << diagnostics();
    typeRowsOf(viewer, "fr");
  }

  // A Wayland client, and the application's own viewer window (a second copy of it) on
  // this host, its picture clicked above the client.
  void openViewerWindowOnClient(ViewerWindowAtHost& viewer) {
    startClient(0x336699);
    ASSERT_FALSE(HasFatalFailure());
    const auto pairing = host_checks::servingPairing(*atspi_, lockScreen_.get(), port_);
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    auto window = viewer.open(*pairing, "sway-desk");
    ASSERT_TRUE(window) << window.error() << "\n" << diagnostics();
    ASSERT_TRUE(viewer.clickPicture(0.5, 2.0 / 3.0));
  }

  // The rows of the desktop's `layout` typed in the viewer window: the client gets each
  // row's text, and Control+A after it where the row has one.
  void typeRowsOf(ViewerWindowAtHost& viewer, const std::string& layout) {
    const auto output = [&] { return client_->output(); };
    const auto saidControlA = [](const std::string& out, size_t from) {
      return out.find("typed 30 4\n", from) != std::string::npos;
    };
    for (const auto& row : keyboard_layouts::rowsFor(layout)) {
      const auto got = keyboard_layouts::typeRow(viewer, row, output, saidControlA);
      EXPECT_EQ(got.text, row.text) << row.name << "\n" << viewer.output() << "\n" << diagnostics();
      EXPECT_EQ(got.controlA, row.controlA) << row.name << ": no Control+A\n" << diagnostics();
    }
  }

  // The output changed under the viewer (sway's configuration reloaded, the output turned
  // by 90 and by 270 degrees, scaled by 2, a second output added, the configuration
  // reloaded again): after each change, clicks at the corners and in the middle of the
  // viewer's picture land there on the client that fills the output, within 2 pixels.
  void clicksAfterChanges() {
    startClient(0x336699);
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(anyPicture()) << diagnostics();
    const std::vector<std::vector<std::string>> changes = {
        {"reload"}, {"output", "HEADLESS-1", "transform", "90"}, {"output", "HEADLESS-1", "transform", "270"},
        {"output", "HEADLESS-1", "scale", "2"}, {"create_output"}, {"reload"}};
    for (const auto& change : changes) {
      SCOPED_TRACE(fmt::format("after swaymsg {}", fmt::join(change, " ")));
      ASSERT_TRUE(swayCommand(change)) << diagnostics();
      // Sway leaves a full-screen window at its size when a reload sets its output's scale
      // back: the client is fitted to the output again.
      ASSERT_TRUE(swayCommand({"[title=bvt-wl-client] fullscreen disable, fullscreen enable"})) << diagnostics();
      const auto size = swayOutputSize("HEADLESS-1");
      ASSERT_TRUE(size.has_value()) << diagnostics();
      const auto [w, h] = *size;
      for (auto [fx, fy] : std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}}) {
        const double wx = std::min(fx * w, w - 1.0), wy = std::min(fy * h, h - 1.0);
        std::optional<std::pair<int, int>> at;
        // The client takes the output's new size a moment after the output.
        helper_test::eventually(
            [&] {
              at = host_checks::clickLandsAt(*viewer_, fx, fy, [&] { return client_->output(); });
              return at && std::abs(at->first - wx) <= 2 && std::abs(at->second - wy) <= 2;
            },
            20s, 200ms);
        ASSERT_TRUE(at.has_value()) << "no click at " << fx << "," << fy << " reached the client\n" << diagnostics();
        EXPECT_NEAR(at->first, wx, 2) << "at " << fx << "," << fy << " of " << w << "x" << h;
        EXPECT_NEAR(at->second, wy, 2) << "at " << fx << "," << fy << " of " << w << "x" << h;
      }
    }
  }

  // The logical size of a sway output, as sway tells it.
  std::optional<std::pair<int, int>> swayOutputSize(const std::string& name) const {
    app_test::ChildProcess swaymsg({"swaymsg", "-s", sway_->ipcSocket().string(), "-t", "get_outputs", "-r"},
                                   {{"PATH", std::getenv("PATH")}});
    if (swaymsg.wait(10s) != std::optional<int>(0)) return std::nullopt;
    const auto outputs = nlohmann::json::parse(swaymsg.output(), nullptr, /*allow_exceptions=*/false);
    if (!outputs.is_array()) return std::nullopt;
    for (const auto& o : outputs)
      if (o.is_object() && o.value("name", "") == name && o.contains("rect"))
        return std::pair(o["rect"].value("width", 0), o["rect"].value("height", 0));
    return std::nullopt;
  }

  // What a viewer holds on sway (A with Shift, the left button) goes with it on each way
  // it goes, and stays while it is there, quiet (held_checks): the Wayland client's own
  // lines say what it holds.
  void heldInput(held_checks::Way way) {
    // A pointer and a keyboard of the desktop's own, as its mouse and keyboard are: the seat
    // keeps a pointer and a keyboard when the host's go, and its clients go on taking input.
    const auto mouse = waylandProgram({BVT_WL_POINTER_EXE});
    ASSERT_TRUE(helper_test::eventually([&] { return mouse->output().find("ready\n") != std::string::npos; }, 20s))
        << "the desktop's own pointer did not come\n" << mouse->output();
    const auto keyboard = waylandProgram({BVT_WL_KEYBOARD_EXE, "us"});
    ASSERT_TRUE(helper_test::eventually([&] { return keyboard->output().find("ready\n") != std::string::npos; }, 20s))
        << "the desktop's own keyboard did not come\n" << keyboard->output();
    startClient(0x336699);
    ASSERT_FALSE(HasFatalFailure());
    held_checks::Desk desk;
    desk.held = [&] { return held_checks::heldByWaylandClient(client_->output()); };
    desk.got = [&] { return held_checks::gotByWaylandClient(client_->output()); };
    desk.letter = 30;       // evdev A
    desk.leftButton = 272;  // BTN_LEFT
    desk.name = "sway-desk";
    desk.pairing = [&] { return host_checks::servingPairing(*atspi_, lockScreen_.get(), port_); };
    desk.window = &viewerWindow_;
    desk.openViewer = [&]() -> TestViewer* {
      connectViewer();
      return HasFatalFailure() ? nullptr : viewer_.get();
    };
    desk.host = app_.get();
    desk.switchServiceOff = [&](std::string& why) {
      return host_checks::flipSwitch(*atspi_, xvfb_->display(), mainWindow_, host_checks::kServiceSwitch, why);
    };
    desk.diagnostics = [&] { return diagnostics(); };
    held_checks::heldInputGoesWithItsViewer(way, desk);
  }

  // The output's mode changes while a viewer watches (turned upright, then back): the
  // picture goes on at the output's new size each time. Both sizes take the same bytes,
  // so only a buffer made again for the new width, height and stride takes the copy.
  void outputResized() {
    watchRedClient();
    ASSERT_FALSE(HasFatalFailure());
    for (auto [w, h] : {std::pair{720, 1280}, std::pair{kScreenW, kScreenH}}) {
      SCOPED_TRACE(fmt::format("at {}x{}", w, h));
      // Pictures sent before the change are not what is looked for after it.
      viewer_->decodeQueuedFrames();
      ASSERT_TRUE(swayCommand({"output", "HEADLESS-1", "resolution", fmt::format("{}x{}", w, h)})) << diagnostics();
      std::string seen = "no picture";
      const auto picture = viewer_->waitPicture(
          0,
          [&](const DecodedPicture& p) {
            const int x = p.width / 4, y = p.height / 4;
            seen = fmt::format("{}x{}, at a quarter Cb {} Cr {}", p.width, p.height, p.cb(x, y), p.cr(x, y));
            return (p.width < p.height) == (w < h) && p.cr(x, y) > 200 && p.cb(x, y) < 110;
          },
          30s);
      EXPECT_TRUE(picture.has_value()) << "no red picture of the output's new shape (last: " << seen << ")\n"
                                       << diagnostics();
    }
  }

  // The environment of wl-clipboard in the session.
  std::vector<std::string> wlEnv() const {
    std::vector<std::string> env;
    for (const auto& [name, value] : home_.env()) env.push_back(name + "=" + value);
    env.push_back("WAYLAND_DISPLAY=" + waylandSocket());
    return env;
  }

  // The clipboard's harder cases, as on GNOME: a viewer's copy just after the desktop's
  // owner quit, pastes whose readers stop early or never read, the viewer's text asked
  // for as types other than UTF-8's. (What another owner offers as one such type alone
  // cannot be tried with wl-copy, which offers every text type of its own for any.)
  void clipboardCase(Feature f) {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(host_checks::displayList(*viewer_, 1)) << diagnostics();
    const auto said = [&] { return diagnostics(); };
    if (f == Feature::clipboardOwnerQuits) return clipboard_checks::ownerQuits(*viewer_, wlEnv(), said);
    if (f == Feature::clipboardReadersThatStop)
      return clipboard_checks::readersThatStop(
          *viewer_, wlEnv(), [&] { return !app_->wait(0ms).has_value(); }, said);
    clipboard_checks::pastedAsTextTypes(*viewer_, wlEnv(), said);
  }

  // The threads a question to the windows passes through, by their schedstat files: ours,
  // the accessibility bus, the application's D-Bus thread that hands the question on, the
  // windows' thread, and the X server the windows wait on while they draw.
  std::vector<std::filesystem::path> questionThreads() const {
    const std::filesystem::path app = "/proc/" + std::to_string(app_->pid());
    std::vector<std::filesystem::path> out{"/proc/thread-self/schedstat",
                                           app / "task" / std::to_string(app_->pid()) / "schedstat",
                                           "/proc/" + std::to_string(xvfb_->pid()) + "/schedstat"};
    if (const pid_t bus = atspi_->busPid(); bus > 0) out.push_back("/proc/" + std::to_string(bus) + "/schedstat");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(app / "task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "QDBusConnection") out.push_back(task.path() / "schedstat");
    }
    return out;
  }

  // Sway stopped where it is (SIGSTOP, as a compositor that hangs), then the service
  // switched on: the application's windows go on answering (each question over the
  // accessibility bus answered within 1 s while the service starts), the host page says
  // that it serves, and the application quits within 3 s, sway still stopped.
  // A question's time leaves out what the threads it passes through waited for a CPU: on a
  // loaded machine that is most of it, while a window that waits on the compositor sleeps
  // and counts in full.
  void stalledCompositor() {
    const auto control = host_checks::switchNamed(*atspi_, host_checks::kServiceSwitch);
    ASSERT_TRUE(control.has_value()) << diagnostics();
    ASSERT_FALSE(atspi_->checked(*control)) << "the service is on already";
    sway_->pauseCompositor(true);
    std::string why;
    ASSERT_TRUE(host_checks::flipSwitch(*atspi_, xvfb_->display(), mainWindow_, host_checks::kServiceSwitch, why))
        << why << "\n" << diagnostics();
    // The switch's state read again and again: each read is answered by the windows'
    // thread, which turns the service on as the key reaches it.
    const auto threads = questionThreads();
    const auto waited = [&] {
      std::chrono::nanoseconds sum{};
      for (const auto& t : threads) sum += runQueueWait(t);
      return sum;
    };
    bool on = false;
    std::chrono::nanoseconds slowest{}, slowestTook{};
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      const auto waitedBefore = waited();
      const auto asked = std::chrono::steady_clock::now();
      const bool checked = atspi_->checked(*control);
      const auto took = std::chrono::steady_clock::now() - asked;
      const auto own = took - (waited() - waitedBefore);
      if (own > slowest) {
        slowest = own;
        slowestTook = took;
      }
      on = on || checked;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(on) << "the switch did not turn on\n" << diagnostics();
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(slowest, 1s) << "the windows did not answer for " << ms(slowest) << " ms (" << ms(slowestTook)
                           << " ms less the time waiting for a CPU)\n"
                           << diagnostics();
    EXPECT_TRUE(host_checks::servingPairing(*atspi_, nullptr, port_).has_value())
        << "the host page shows no pairing\n" << diagnostics();
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(3s), std::optional<int>(0)) << "the application did not quit within 3 s\n" << diagnostics();
    sway_->pauseCompositor(false);
    if (app_->wait(30s).has_value()) app_.reset();
  }

  app_test::TempHome home_;
  std::unique_ptr<HeadlessSway> sway_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<app_test::ChildProcess> trayer_;
  std::unique_ptr<host_checks::LockScreenHost> lockScreen_;
  std::map<std::string, std::string> appEnv_;
  std::unique_ptr<app_test::ChildProcess> app_;
  std::unique_ptr<Atspi> atspi_;
  std::unique_ptr<app_test::ChildProcess> client_;
  std::unique_ptr<TestViewer> viewer_;
  std::unique_ptr<ViewerWindowAtHost> viewerWindow_;
  unsigned long mainWindow_ = 0;
  int port_ = 0;
};

TEST_P(WlrootsHostFeatures, ReachTheViewer) {
  switch (GetParam().feature) {
    case Feature::video:
      watchRedClient();
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_TRUE(host_checks::hostPageSaysServedThrough(*atspi_, host_checks::kServedThroughWlroots)) << diagnostics();
      return;
    case Feature::displays: return displays();
    case Feature::input: return input();
    case Feature::clicks: return clicks();
    case Feature::clipboard: return clipboard();
    case Feature::virtualDisplay: return virtualDisplay();
    case Feature::displaySwitch: return displaySwitch();
    case Feature::virtualDisplayWithoutSway: return virtualDisplayWithoutSway();
    case Feature::magnifier: return magnifier();
    case Feature::compositorGoesAway: return compositorGoesAway();
    case Feature::viewOnly: return viewOnly();
    case Feature::keyboardLayouts: return keyboardLayouts();
    case Feature::outputResized: return outputResized();
    case Feature::clipboardOwnerQuits:
    case Feature::clipboardReadersThatStop:
    case Feature::clipboardTextTypes: return clipboardCase(GetParam().feature);
    case Feature::wheel: return wheel();
    case Feature::outputLayout: return outputLayout();
    case Feature::stalledCompositor: return stalledCompositor();
    case Feature::heldInput: return heldInput(GetParam().way);
    case Feature::clicksAfterChanges: return clicksAfterChanges();
    case Feature::machineKeyboard:
    case Feature::machineKeyboardOpenedOnTheNextLine:
    case Feature::machineKeyboardSetByCommand: return machineKeyboard();
  }
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (Feature f : {Feature::video, Feature::displays, Feature::input, Feature::clicks, Feature::clipboard,
                    Feature::virtualDisplay, Feature::displaySwitch, Feature::virtualDisplayWithoutSway,
                    Feature::magnifier, Feature::compositorGoesAway, Feature::viewOnly, Feature::outputResized,
                    Feature::clipboardOwnerQuits, Feature::clipboardReadersThatStop, Feature::clipboardTextTypes,
                    Feature::keyboardLayouts, Feature::wheel, Feature::stalledCompositor,
                    Feature::clicksAfterChanges, Feature::machineKeyboard, Feature::machineKeyboardOpenedOnTheNextLine,
                    Feature::machineKeyboardSetByCommand})
    out.push_back({Mode::inProcess, f});
  for (held_checks::Way way : held_checks::kWays)
    out.push_back({Mode::inProcess, Feature::heldInput, Layout::oneOutput, way});
  for (Layout l : {Layout::scale2, Layout::turned90, Layout::twoOutputs})
    out.push_back({Mode::inProcess, Feature::outputLayout, l});
  for (Feature f : {Feature::video, Feature::displays, Feature::input, Feature::clicks, Feature::clipboard,
                    Feature::virtualDisplay, Feature::magnifier, Feature::compositorGoesAway, Feature::outputResized})
    out.push_back({Mode::lockScreen, f});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, WlrootsHostFeatures, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return name(info.param); });

}  // namespace
