// Every feature of the host, in both host modes, from the program a user starts: each row
// runs the real brol-vurn-agent in a temporary home on a private X server (Xvfb; Xorg with
// the dummy driver for the virtual display), a private session bus and a headless
// PulseAudio, with the service on and approval off in its settings. The lock-screen rows
// turn lock-screen mode on as a user does, through the host page (read and pressed through
// the accessibility tree) and its question, so that the application installs its unit into
// a real systemd user manager, which runs `brol-vurn-agent --headless`. The manager's own
// environment has no XDG_STATE_HOME or XDG_DATA_HOME: the unit must hand over the
// application's. A QUIC test viewer connects with the pairing the host page shows and
// checks the feature: frames, a key that reaches an X client, the clipboard both ways
// (xclip), text into an X client that reads its keys late while it is stopped twice for a
// while, magnifier tiles that follow the pointer, a tone played into the default output
// heard at its pitch, the viewer's microphone out of the ALSA device after the user turned
// the microphone switch on, and the virtual display switch adding a display to the
// viewer's list and removing it (where the X server cannot have one, the switch is off
// limits and says why), and the virtual display made again at its size when the
// application starts again. In lock-screen mode the host page's pill and card tell the
// headless host's state alike.
// Two more rows of the application's own host run PipeWire (with
// wireplumber and pipewire-pulse) in place of PulseAudio: switched on, the microphone is
// a source of the running PipeWire at once and the viewer's tone comes out of a recording
// of it; a PipeWire that cannot open the device (it reads another user's configuration)
// leaves the switch on for ALSA recorders and the host page says the sound server did not
// take it.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include <brolvane/common/encoding.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <iterator>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "MachineLock.hpp"
#include "PipeWireServer.hpp"
#include "PrivateBus.hpp"
#include "PulseAudioServer.hpp"
#include "UserManager.hpp"
#include "HeadlessSway.hpp"
#include "ViewerWindowAtHost.hpp"
#include "XclipProcess.hpp"
#include "Xdotool.hpp"
#include "XorgDummyServer.hpp"
#include "XvfbServer.hpp"
#include "helper/MicDecoder.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_proto/pairing.hpp"
// Xlib (through the media test support) last: its macros clash with names above.
#include "MediaHost.hpp"
#include "HostFeatureChecks.hpp"
#include "HeldInputChecks.hpp"
#include "StoppedReader.hpp"
#include "XHeldInput.hpp"
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {
using namespace std::chrono_literals;
using app_test::Atspi;
using vurn_client::SessionEvent;

const std::string kApp = BROL_VURN_AGENT_EXE;
constexpr const char* kUnit = host_checks::kLockScreenUnit;
constexpr int kScreenW = 1280, kScreenH = 720;

enum class Mode { inProcess, lockScreen };
enum class Feature {
  video,
  input,
  clipboard,
  magnifier,
  systemAudio,
  microphone,
  virtualDisplay,
  noVirtualDisplay,
  virtualDisplayAfterRelaunch,
  microphoneOnPipeWire,
  pipeWireWithoutTheDevice,
  keyboardLayouts,
  layoutGroupOfAWaylandViewer,
  wheel,
  heldInput,
  textIntoAStoppedClient
};

struct Row {
  Mode mode;
  Feature feature;
  held_checks::Way way = held_checks::Way::killed;  // of the held-input rows
  std::chrono::milliseconds stop{};                 // how long the client stops (textIntoAStoppedClient)
};

std::string name(Mode m) { return m == Mode::inProcess ? "inProcessHost" : "lockScreenHost"; }
std::string name(Feature f) {
  switch (f) {
    case Feature::video: return "video";
    case Feature::input: return "input";
    case Feature::clipboard: return "clipboard";
    case Feature::magnifier: return "magnifier";
    case Feature::systemAudio: return "systemAudio";
    case Feature::microphone: return "microphone";
    case Feature::virtualDisplay: return "virtualDisplay";
    case Feature::noVirtualDisplay: return "virtualDisplayRefusedOnXvfb";
    case Feature::virtualDisplayAfterRelaunch: return "virtualDisplayAfterRelaunch";
    case Feature::microphoneOnPipeWire: return "microphoneOnPipeWire";
    case Feature::pipeWireWithoutTheDevice: return "microphoneOnAPipeWireThatCannotOpenIt";
    case Feature::keyboardLayouts: return "keyboardLayouts";
    case Feature::layoutGroupOfAWaylandViewer: return "layoutGroupOfAWaylandViewer";
    case Feature::wheel: return "wheel";
    case Feature::heldInput: return "heldInput";
    case Feature::textIntoAStoppedClient: return "textIntoAStoppedClient";
  }
  return "?";
}
bool onPipeWire(Feature f) { return f == Feature::microphoneOnPipeWire || f == Feature::pipeWireWithoutTheDevice; }
bool usesMicrophone(Feature f) { return f == Feature::microphone || onPipeWire(f); }

// What the microphone switch says when the running sound server did not take the source.
constexpr const char* kSourceNotAdded =
    "「Brolvane Mic」已安装，录音程序可以直接选择它，但声音服务器没有立即列出它；重新启动声音服务器后会出现。";

std::string name(const Row& r) {
  std::string out = name(r.mode) + "_" + name(r.feature);
  if (r.feature == Feature::heldInput) out += "_" + held_checks::name(r.way);
  if (r.feature == Feature::textIntoAStoppedClient) out += "_For" + std::to_string(r.stop.count()) + "ms";
  return out;
}
void PrintTo(const Row& r, std::ostream* os) { *os << name(r); }

class HostFeatures : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row row = GetParam();
    if (row.mode == Mode::lockScreen) {
      if (auto why = helper_test::UserManager::unavailable()) SKIP_FOR_MISSING_PEER(*why);
      managerLock_ = std::make_unique<MachineLock>("systemd-user-manager", 600s);
    }
    if (usesMicrophone(row.feature)) ringLock_ = std::make_unique<MachineLock>("brolvane-mic-ring", 600s);
    initX11();
    if (row.feature == Feature::virtualDisplay || row.feature == Feature::virtualDisplayAfterRelaunch) {
      auto x = XorgDummyServer::start();
      ASSERT_TRUE(x) << x.error();
      dummy_ = std::move(*x);
      display_ = dummy_->display();
    } else {
      auto x = XvfbServer::start({kScreenW, kScreenH, 24, {}});
      ASSERT_TRUE(x) << x.error();
      xvfb_ = std::move(*x);
      display_ = xvfb_->display();
    }
    x_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(x_, nullptr);
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    if (onPipeWire(row.feature)) {
      startPipeWire(row.feature == Feature::pipeWireWithoutTheDevice);
      ASSERT_FALSE(HasFatalFailure());
    } else {
      auto pulse = PulseAudioServer::start();
      ASSERT_TRUE(pulse) << pulse.error();
      pulse_ = std::move(*pulse);
      pulseServer_ = pulse_->serverString();
    }

    // The service on and approval off; the pairing carries its token (no separate key).
    port_ = app_test::unusedUdpPort();
    home_.writeSettings(R"({"serviceEnabled": true, "requireApproval": false, "listenPort": )" + std::to_string(port_) +
                        R"(, "offerDirect": true, "offerRelay": false, "separateKey": false,)"
                        R"( "advertiseCustomHost": "127.0.0.1", "allowControl": true})");
    if (row.mode == Mode::lockScreen) startManager();
    startApp();
    ASSERT_NO_FATAL_FAILURE(waitForMainWindow());
    atspi_ = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
    if (!atspi_ || !atspi_->ok()) SKIP_FOR_MISSING_PEER("no accessibility bus (at-spi2-core)");
    // The relaunch row turns lock-screen mode on itself, after the in-process part.
    if (row.mode == Mode::lockScreen && row.feature != Feature::virtualDisplayAfterRelaunch) turnLockScreenModeOn();
  }

  void waitForMainWindow() {
    const auto main = app_test::XClient(display_).waitForViewable("Brolvane Vurn", 60s);
    ASSERT_TRUE(main.has_value()) << diagnostics();
    mainWindow_ = *main;
  }

  void TearDown() override {
    viewer_.reset();
    // A row that killed the application leaves nothing to quit.
    if (GetParam().feature == Feature::heldInput && held_checks::killsTheHost(GetParam().way)) app_.reset();
    if (app_) {
      app_->signal(SIGTERM);
      const auto status = app_->wait(30s);
      EXPECT_EQ(status, std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
      app_.reset();
      // The history the quit leaves: every session with its end, none of zero length (a
      // record left open reads as ending where it began at the next start).
      std::ifstream in(home_.path() / "data" / "BrolVurnAgent" / "connections.json");
      const auto history = nlohmann::json::parse(in, nullptr, false);
      for (const auto& r : history.is_array() ? history : nlohmann::json::array()) {
        EXPECT_TRUE(r.contains("endedAt")) << "left open: " << r.dump();
        if (r.contains("endedAt")) {
          EXPECT_GT(r["endedAt"].get<double>(), r["connectedAt"].get<double>()) << r.dump();
        }
      }
    }
    atspi_.reset();
    manager_.reset();
    if (x_) XCloseDisplay(x_);
    pulse_.reset();
    pipewire_.reset();
    bus_.reset();
  }

  // ---- the program as a user starts it ----

  // PipeWire of this session (its runtime folder and bus); `anotherUser`: with a home and
  // configuration of its own, so that it does not read the user's ALSA device.
  void startPipeWire(bool anotherUser) {
    std::vector<std::string> env;
    for (const auto& [name, value] : home_.env()) env.push_back(name + "=" + value);
    if (anotherUser) {
      const auto other = home_.path() / "other-user";
      for (const char* d : {"home", "config", "data", "state"}) std::filesystem::create_directories(other / d);
      env.insert(env.end(), {"HOME=" + (other / "home").string(), "XDG_CONFIG_HOME=" + (other / "config").string(),
                             "XDG_DATA_HOME=" + (other / "data").string(), "XDG_STATE_HOME=" + (other / "state").string()});
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    auto pipewire = PipeWireServer::start(env);
    ASSERT_TRUE(pipewire) << pipewire.error();
    pipewire_ = std::move(*pipewire);
    pulseServer_ = pipewire_->pulseServer();
  }

  void startManager() {
    // The manager of a session whose environment names no state or data folder: the
    // defaults under HOME, elsewhere than the application's.
    const auto env = home_.env();
    std::vector<std::string> extra{"HOME=" + env.at("HOME"), "XDG_CONFIG_HOME=" + env.at("XDG_CONFIG_HOME"),
                                   "XDG_RUNTIME_DIR=" + env.at("XDG_RUNTIME_DIR"),
                                   "PULSE_SERVER=" + pulseServer_,
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home_.path() / "no-system-bus").string()};
    auto manager = helper_test::UserManager::start(
        home_.path(), helper_test::mergedEnvironment(extra, {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                                             "NOTIFY_SOCKET", "XDG_STATE_HOME", "XDG_DATA_HOME"}));
    ASSERT_TRUE(manager) << manager.error();
    manager_ = std::move(*manager);
    manager_->watchUnit(kUnit);
  }

  std::map<std::string, std::string> appEnvironment() const {
    auto e = home_.env();
    e["DISPLAY"] = display_;
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    e["PULSE_SERVER"] = pulseServer_;
    // The UI in Chinese: the texts the controls are found by.
    e["LANG"] = "zh_CN.UTF-8";
    e["LANGUAGE"] = "zh_CN";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    return e;
  }
  void startApp() { app_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{kApp}, appEnvironment()); }

  std::filesystem::path support() const { return home_.path() / "state" / "brol-vurn"; }
  std::optional<nlohmann::json> helperStatus() const { return helper_test::readStatus(support() / "lockhelper-status.json"); }

  std::string diagnostics() const {
    std::string out = "application:\n" + (app_ ? app_->output() : std::string("(not running)"));
    if (pipewire_) out += "\nPipeWire:\n" + pipewire_->log();
    if (manager_) {
      out += "\nhelper:\n" + helper_test::slurp(support() / "agent.out.log") +
             helper_test::slurp(support() / "agent.err.log") + "\n" + manager_->diagnostics();
    }
    return out;
  }

  // ---- the accessibility tree ----

  std::optional<Atspi::Node> switchNamed(const std::string& title) { return host_checks::switchNamed(*atspi_, title); }
  // What the accessibility tree shows (role and name of each named node), for failures.
  std::string shown() {
    std::string out = "on screen:";
    for (const auto& n : atspi_->findShowing([](Atspi& a, const Atspi::Node& node) { return !a.name(node).empty(); }))
      out += "\n  " + atspi_->role(n) + (atspi_->enabled(n) ? "" : " (disabled)") + " \"" + atspi_->name(n) + "\"";
    return out;
  }
  // Flips the switch named `title` from the keyboard (its focus, then the space bar) and
  // answers its question with `confirm` (when given).
  void flip(const std::string& title, const std::string& confirm = {}) {
    const auto control = switchNamed(title);
    ASSERT_TRUE(control.has_value()) << "no switch \"" << title << "\" on the host page\n" << shown() << "\n" << diagnostics();
    ASSERT_TRUE(atspi_->grabFocus(*control)) << title;
    app_test::XClient(display_).typeKey(mainWindow_, "space");
    if (confirm.empty()) return;
    const auto button = atspi_->waitForButton(confirm, 20000);
    ASSERT_TRUE(button.has_value()) << "no \"" << confirm << "\" in the question\n" << shown() << "\n" << diagnostics();
    ASSERT_TRUE(atspi_->press(*button));
  }

  // Lock-screen mode through its switch and question: the application installs the unit,
  // stops its own host, and shows the headless host's pairing.
  void turnLockScreenModeOn() {
    flip(host_checks::kLockScreenSwitch, host_checks::kLockScreenConfirm);
    if (HasFatalFailure()) return;
    auto pairing = host_checks::headlessHostPairing(*atspi_, support() / "lockhelper-status.json", port_);
    ASSERT_TRUE(pairing.has_value()) << pairing.error() << "\n" << diagnostics();
    EXPECT_TRUE(manager_->active(kUnit));
    // Where the manager's own environment would have put it, nothing.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".local" / "state" / "brol-vurn" / "lockhelper-status.json"));
    helperPairing_ = *pairing;
  }

  // ---- the viewer ----

  // Connects our viewer with the pairing the host page shows (the headless host's in
  // lock-screen mode), as soon as the host takes it.
  void connectViewer(const std::function<bool(vurn_client::ClientSession&)>& accept = {}) {
    const auto pairing = host_checks::shownPairing(*atspi_, [&](const std::string& p) {
      if (!helperPairing_.empty()) return p == helperPairing_;
      auto parsed = vurn_proto::Pairing::parse(p);
      return parsed && parsed->port == port_;
    });
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    auto v = host_checks::openViewer(*pairing, kScreenW, kScreenH, accept);
    ASSERT_TRUE(v.has_value()) << "no viewer session (" << v.error() << ")\n" << diagnostics();
    viewer_ = std::move(*v);
  }
  vurn_client::ClientSession& session() { return viewer_->session(); }
  // The stream runs (and input and the magnifier aim at its display) once a picture came.
  std::optional<DecodedPicture> picture(const std::function<bool(const DecodedPicture&)>& want, std::chrono::milliseconds limit = 30s) {
    return viewer_->waitPicture(0, want, limit);
  }
  std::optional<std::vector<vurn_proto::DisplayInfo>> displayList(size_t count) {
    return host_checks::displayList(*viewer_, count);
  }

  // ---- the features ----

  void video() {
    TestWindow red(x_, 0, 0, kScreenW, kScreenH, 0xFF0000);
    XSync(x_, False);
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    std::string seen;
    auto p = host_checks::redPicture(*viewer_, seen);
    EXPECT_TRUE(p.has_value()) << "no picture of the red screen (last: " << seen << ")\n" << diagnostics();
    EXPECT_TRUE(host_checks::hostPageSaysServedThrough(*atspi_, host_checks::kServedThroughX11)) << diagnostics();
  }

  // The application's own viewer window, in a second copy of it, on keyboards that are
  // not US: each row's layout set on the X server as its user sets it (setxkbmap), the
  // viewer's keyboard set to the row's, and what the viewer's user types reaches an X
  // client as the user typed it (keyboard_layouts::rows()).
  void keyboardLayouts() {
    app_test::ChildProcess client({BVT_X_KEY_CLIENT_EXE}, {{"DISPLAY", display_}});
    ASSERT_TRUE(helper_test::eventually([&] { return client.output().find("ready\n") != std::string::npos; }, 20s))
        << "the X client did not take the keyboard\n" << client.output();
    const auto pairing = host_checks::shownPairing(*atspi_, [&](const std::string& p) {
      auto parsed = vurn_proto::Pairing::parse(p);
      return parsed && parsed->port == port_;
    });
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    ViewerWindowAtHost viewer;
    auto window = viewer.open(*pairing, "x11-desk");
    ASSERT_TRUE(window) << window.error() << "\n" << diagnostics();
    ASSERT_TRUE(viewer.clickPicture(0.5, 2.0 / 3.0));
    keyboard_layouts::typeRows(
        viewer, keyboard_layouts::rows(),
        [&](const std::string& layout) {
          app_test::ChildProcess setxkbmap({"setxkbmap", "-display", display_, layout}, {{"PATH", "/usr/bin:/bin"}});
          return setxkbmap.wait(20s) == std::optional<int>(0);
        },
        [&] { return client.output(); },
        // X's key code of A (38) with Control's state bit (4).
        [](const std::string& out, size_t from) { return out.find("typed 38 4\n", from) != std::string::npos; },
        [&] { return client.output() + "\n" + diagnostics(); });
  }

  // The application's own viewer window on a Wayland desktop (headless sway) whose
  // keyboard has two layouts, us and ru, with Russian in use: what its user types reaches
  // an xterm of this X11 desktop as typed, in Cyrillic (Qt on Wayland tells no layout
  // group: the window takes a key that typed other than its place in the first group
  // types for text).
  void layoutGroupOfAWaylandViewer() {
    if (::geteuid() != 0) SKIP_FOR_MISSING_PEER("sway runs as a throwaway user, which needs root to make");
    auto started = HeadlessSway::start({.width = kScreenW, .height = kScreenH});
    if (!started) SKIP_FOR_MISSING_PEER("no headless sway: " + started.error());
    const auto sway = std::move(*started);
    auto swayEnv = sway->programEnvironment();
    swayEnv["PATH"] = "/usr/bin:/bin";
    auto swaymsg = [&](std::vector<std::string> command) {
      command.insert(command.begin(), {"swaymsg", "-s", sway->ipcSocket().string()});
      app_test::ChildProcess run(command, swayEnv);
      return run.wait(20s) == std::optional<int>(0);
    };
    // A pointer for the compositor's cursor commands, which click the viewer's windows.
    app_test::ChildProcess pointer({BVT_WL_POINTER_EXE}, swayEnv);
    ASSERT_TRUE(helper_test::eventually([&] { return pointer.output().find("ready\n") != std::string::npos; }, 20s))
        << pointer.output();
    // An xterm over the whole screen writes the lines it gets into a file.
    const auto typed = home_.path() / "typed.txt";
    app_test::ChildProcess xterm(
        {"xterm", "-geometry", "240x70+0+0", "-e", "sh", "-c", "exec cat > \"$0\"", typed.string()},
        {{"DISPLAY", display_}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(helper_test::eventually([&] { return std::filesystem::exists(typed); }, 20s)) << xterm.output();
    // It has the keyboard (no window manager gives it).
    ASSERT_TRUE(runXdotool(display_, {"search", "--sync", "--class", "XTerm", "windowraise", "windowfocus"}));
    const auto pairing = host_checks::shownPairing(*atspi_, [&](const std::string& p) {
      auto parsed = vurn_proto::Pairing::parse(p);
      return parsed && parsed->port == port_;
    });
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    ViewerWindowAtHost viewer;
    viewer_e2e::WaylandScreen screen;
    screen.env = {{"WAYLAND_DISPLAY", (sway->runtimeDir() / sway->waylandDisplay()).string()},
                  {"XDG_SESSION_TYPE", "wayland"}};
    screen.click = [&](int x, int y) {
      return swaymsg({"seat", "seat0", "cursor", "set", std::to_string(x), std::to_string(y)}) &&
             swaymsg({"seat", "seat0", "cursor", "press", "button1"}) &&
             swaymsg({"seat", "seat0", "cursor", "release", "button1"});
    };
    auto opened = viewer.openOnWayland(*pairing, "x11-desk", screen);
    ASSERT_TRUE(opened) << opened.error() << "\n" << sway->log() << "\n" << diagnostics();
    ASSERT_TRUE(swaymsg({"[title=\"x11-desk — Brolvane\"]", "focus"})) << sway->log();
    // The keyboard of the viewer's desktop: the layouts us and ru, the second in use; it
    // types the keys (evdev codes) written into its pipe.
    const auto keysPipe = home_.path() / "keys";
    ASSERT_EQ(::mkfifo(keysPipe.c_str(), 0600), 0);
    app_test::ChildProcess keyboard({BVT_WL_KEYBOARD_EXE, "us,ru", "1", keysPipe.string()}, swayEnv);
    ASSERT_TRUE(helper_test::eventually([&] { return keyboard.output().find("ready\n") != std::string::npos; }, 20s))
        << keyboard.output();
    std::ofstream keys(keysPipe);
    auto type = [&](const std::vector<int>& codes) {
      for (int code : codes) keys << code << ' ';
      keys << std::endl;
    };
    auto lines = [&] { return helper_test::slurp(typed); };
    constexpr int kReturn = 28;
    // The first keys may come before the session's input is there: Return until a line
    // comes.
    bool ready = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !ready && std::chrono::steady_clock::now() < end;) {
      type({kReturn});
      ready = helper_test::eventually([&] { return !lines().empty(); }, 3s);
    }
    ASSERT_TRUE(ready) << "no key of the viewer window reached the xterm\n" << viewer.output() << "\n" << diagnostics();
    const size_t from = lines().size();
    type({34, 35, 48, 32, 20, 49, kReturn});  // the places of п р и в е т on a Russian keyboard, Return
    EXPECT_TRUE(helper_test::eventually([&] { return lines().size() > from && lines().back() == '\n'; }, 20s));
    EXPECT_EQ(lines().substr(from), "привет\n") << viewer.output() << "\n" << diagnostics();
  }

  // A wheel notch down and one to the right, as the viewer window sends them, reach an X
  // client as a local wheel's notches do: a press of button 5, and of button 7.
  void wheel() {
    app_test::ChildProcess client({BVT_X_KEY_CLIENT_EXE}, {{"DISPLAY", display_}});
    ASSERT_TRUE(helper_test::eventually([&] { return client.output().find("ready\n") != std::string::npos; }, 20s))
        << "the X client did not come up\n" << client.output();
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    EXPECT_EQ(host_checks::wheelNotchesSaid(*viewer_, [&] { return client.output(); }, 2,
                                            [](const std::string& line) { return line.rfind("button ", 0) == 0; }),
              (std::vector<std::string>{"button 5", "button 7"}))
        << client.output() << "\n" << diagnostics();
  }

  // What a viewer holds on the X server (A with Shift, the left button) goes with it on
  // each way it goes, and stays while it is there, quiet (held_checks): the X server's key
  // map and pointer mask say what it holds. A window over the whole screen takes what
  // the viewer presses (not the application's own window under it).
  void heldInput(held_checks::Way way) {
    if (way == held_checks::Way::shiftRightHeld || way == held_checks::Way::ctrlBackspaceHeld) {
      // The desktop's own repeat starts well before the viewer's first repeat arrives (its
      // user's shorter repeat delay), so that a repeat without the modifier would show.
      XkbSetAutoRepeatRate(x_, XkbUseCoreKbd, 300, 40);
      XSync(x_, False);
    }
    TestWindow cover(x_, 0, 0, kScreenW, kScreenH, 0x336699, KeyPressMask | ButtonPressMask);
    XSetInputFocus(x_, cover.window(), RevertToParent, CurrentTime);
    XSync(x_, False);
    std::unique_ptr<ViewerWindowAtHost> window;
    held_checks::Desk desk;
    desk.letter = XKeysymToKeycode(x_, XK_a);
    desk.leftButton = 1;
    desk.held = [&] {
      const XHeldInput x = heldOnXServer(x_);
      held_checks::Held held;
      held.keys = x.keys;
      held.buttons = x.buttons;
      held.shift = (x.modifiers & ShiftMask) != 0;
      held.control = (x.modifiers & ControlMask) != 0;
      return held;
    };
    // What the cover window got: its key and button presses (the X server's own repeats of
    // a held key come as presses too) and their text.
    held_checks::Got got;
    desk.got = [&] {
      while (XPending(x_) > 0) {
        XEvent ev;
        XNextEvent(x_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == ButtonPress) got.clicks.push_back(ev.xbutton.state & 0xFFu);
        if (ev.type != KeyPress) continue;
        got.presses.emplace_back(ev.xkey.keycode, ev.xkey.state & 0xFFu);
        char text[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        if (n > 0 && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7F) got.text.append(text, n);
      }
      return got;
    };
    desk.codeOfEvdev = 8;
    // The X server's own keyboard: a key pressed through XTest from this client.
    desk.typeLocally = [&](unsigned evdev) {
      XTestFakeKeyEvent(x_, evdev + 8, True, CurrentTime);
      XTestFakeKeyEvent(x_, evdev + 8, False, CurrentTime);
      XSync(x_, False);
    };
    desk.name = "x11-desk";
    desk.pairing = [&] {
      return host_checks::shownPairing(*atspi_, [&](const std::string& p) {
        auto parsed = vurn_proto::Pairing::parse(p);
        return parsed && parsed->port == port_;
      });
    };
    desk.window = &window;
    desk.openViewer = [&]() -> TestViewer* {
      connectViewer();
      return HasFatalFailure() ? nullptr : viewer_.get();
    };
    desk.host = app_.get();
    desk.switchServiceOff = [&](std::string& why) {
      return host_checks::flipSwitch(*atspi_, display_, mainWindow_, host_checks::kServiceSwitch, why);
    };
    desk.diagnostics = [&] { return diagnostics(); };
    held_checks::heldInputGoesWithItsViewer(way, desk);
  }

  // An X client that reads its keys late (20 ms a key) is stopped twice for a while, as a
  // busy desktop stops a client, while the viewer sends two hundred different characters
  // that no key of the layout types, at ten a second (stopped_reader): once it goes on, it
  // reads every one exact and in order, none with the keysym its key code was given for a
  // later character.
  void textIntoAStoppedClient(std::chrono::milliseconds stop) {
    app_test::ChildProcess client({BVT_X_KEY_CLIENT_EXE, "--late", "20"}, {{"DISPLAY", display_}});
    ASSERT_TRUE(helper_test::eventually([&] { return client.output().find("ready\n") != std::string::npos; }, 20s))
        << "the X client did not take the keyboard\n" << client.output();
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    // The first keys may come before the host takes input: A until the client gets one.
    bool ready = false;
    for (const auto end = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < end;) {
      session().send_input(vurn_proto::InputEvent::KeyDown{0x00, 0});
      session().send_input(vurn_proto::InputEvent::KeyUp{0x00, 0});
      ready = helper_test::eventually([&] { return client.output().find("text a\n") != std::string::npos; }, 2s);
    }
    ASSERT_TRUE(ready) << "no key of the viewer reached the client\n" << client.output() << "\n" << diagnostics();
    const std::u32string all = stopped_reader::characters();
    const std::string want = brolvane::common::encode_utf8(all);
    const size_t from = client.output().size();
    stopped_reader::sendWhileStopping(
        all, stop, [&](int sig) { client.signal(sig); },
        [&](std::u32string_view character) {
          session().send_input(vurn_proto::InputEvent::Text{brolvane::common::encode_utf8(character)});
        });
    std::string got;
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          got = keyboard_layouts::textSaid(client.output(), from);
          // An A of the check above may come after it saw one (the text has none).
          got.erase(0, got.find_first_not_of('a'));
          return got.size() >= want.size();
        },
        60s));
    EXPECT_EQ(got, want) << diagnostics();
  }

  void input() {
    TestWindow target(x_, 200, 150, 480, 320, 0x336699, KeyPressMask);
    XSetInputFocus(x_, target.window(), RevertToParent, CurrentTime);
    XSync(x_, False);
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    // "hi" by macOS virtual key code.
    std::string typed;
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto lastSend = std::chrono::steady_clock::time_point{};
    while (typed.find("hi") == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() - lastSend > 5s) {
        // Once, and again should a first try have met a host still taking its gates.
        XSetInputFocus(x_, target.window(), RevertToParent, CurrentTime);
        XSync(x_, False);
        for (uint16_t code : {uint16_t{4}, uint16_t{34}}) {
          session().send_input(vurn_proto::InputEvent::KeyDown{code, 0});
          session().send_input(vurn_proto::InputEvent::KeyUp{code, 0});
        }
        lastSend = std::chrono::steady_clock::now();
      }
      while (XPending(x_) > 0) {
        XEvent ev;
        XNextEvent(x_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type != KeyPress) continue;
        char text[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        typed.append(text, static_cast<size_t>(std::max(n, 0)));
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(typed.find("hi"), std::string::npos) << "the X client got \"" << typed << "\"\n" << diagnostics();
  }

  void clipboard() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(displayList(1)) << diagnostics();
    const std::string copied = "vom Desktop ✓ " + std::to_string(port_);
    auto owner = XclipOwner::start(display_, copied);
    ASSERT_TRUE(owner) << owner.error();
    auto e = viewer_->waitEvent(
        [&](const SessionEvent& e) {
          const auto* c = e.get_if<SessionEvent::Clipboard>();
          return c && c->text == copied;
        },
        30s);
    EXPECT_TRUE(e.has_value()) << "the desktop's copy did not reach the viewer\n" << diagnostics();

    const std::string fromViewer = "vom Betrachter ✓ " + std::to_string(port_);
    session().send_clipboard(fromViewer);
    std::string pasted;
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          auto out = xclipRead(display_);
          pasted = out ? *out : out.error();
          return pasted == fromViewer;
        },
        30s, 200ms))
        << "xclip -o printed \"" << pasted << "\"\n" << diagnostics();
  }

  void magnifier() {
    TestWindow grey(x_, 0, 0, kScreenW, kScreenH, 0x808080);
    TestWindow red(x_, 100, 100, 200, 200, 0xFF0000);
    TestWindow blue(x_, 900, 400, 200, 200, 0x0000FF);
    XSync(x_, False);
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    auto tileShowing = [&](uint32_t colour, double x, double y) {
      return host_checks::loupeTileShowing(*viewer_, colour, x, y, kScreenW, kScreenH);
    };
    session().send_set_loupe(true, 0.15f);  // a square of 192 pixels around the pointer
    EXPECT_TRUE(tileShowing(0xFF0000, 200, 200)) << "no tile of the red window under the pointer\n" << diagnostics();
    EXPECT_TRUE(tileShowing(0x0000FF, 1000, 500)) << "no tile of the blue window under the pointer\n" << diagnostics();
  }

  void systemAudio() {
    auto tone = TonePlayer::start(pulse_->serverString(), "null", 440);
    ASSERT_TRUE(tone) << tone.error();
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    session().send_set_audio(true);
    auto cfg = viewer_->waitEvent([](const SessionEvent& e) { return e.is<SessionEvent::AudioConfig>(); }, 30s);
    ASSERT_TRUE(cfg) << "no audio configuration\n" << diagnostics();
    const auto& config = *cfg->get_if<SessionEvent::AudioConfig>();
    ASSERT_EQ(config.codec, vurn_proto::AudioCodec::AacLc);
    auto decoder = MicDecoder::open(static_cast<int>(config.sample_rate), config.channels, config.asc);
    ASSERT_TRUE(decoder) << decoder.error();
    std::vector<float> heard;
    std::vector<size_t> gaps;
    std::optional<uint64_t> lastPts;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (heard.size() < 2 * 48000 && std::chrono::steady_clock::now() < end) {
      auto frame = session().poll_audio(100);
      if (!frame) continue;
      if (lastPts && frame->pts > *lastPts + 40) gaps.push_back(heard.size());
      lastPts = frame->pts;
      const auto pcm = decoder->decode(frame->data);
      heard.insert(heard.end(), pcm.begin(), pcm.end());
    }
    ASSERT_GE(heard.size(), 2u * 48000) << "less than two seconds of sound\n" << diagnostics();
    EXPECT_NEAR(tonePitch(heard, 48000, gaps, 4800), 440, 10) << describeSound(heard, 48000, gaps);
  }

  // Turns the microphone switch on and waits for the plug-in in the user's folder.
  void switchMicrophoneOn() {
    // The switch appears only where the plug-in was built beside the program.
    flip("允许远程音频输入", "继续授权");
    ASSERT_FALSE(HasFatalFailure());
    const auto plugin = home_.path() / "data" / "brol-vurn" / "alsa" / "libasound_module_pcm_brolvanemic.so";
    ASSERT_TRUE(helper_test::eventually([&] { return std::filesystem::exists(plugin); }, 30s))
        << "the microphone was not installed\n" << diagnostics();
  }

  // Records with `record` (which returns the samples, 48 kHz mono float) while the
  // viewer speaks a 1 kHz tone, and checks that the tone comes out.
  void expectTheViewersTone(const std::function<std::vector<float>()>& record) {
    // The host tells viewers it takes their microphone (the headless host notices the
    // installation at its next heartbeat).
    connectViewer([](vurn_client::ClientSession& s) { return (s.agent_caps() & vurn_net::kCapMicrophone) != 0; });
    ASSERT_FALSE(HasFatalFailure());
    std::vector<float> samples;
    std::thread recording([&] { samples = record(); });
    std::this_thread::sleep_for(1s);
    const MicTone tone = micTone(1000, 3.0);
    session().send_set_mic(true);
    session().send_mic_config(48000, 1, tone.asc);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < tone.packets.size(); ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(i * 1024 * 1e6 / 48000)));
      session().send_mic_frame(i * 1024 * 1000 / 48000, tone.packets[i]);
    }
    recording.join();
    const auto first = std::find_if(samples.begin(), samples.end(), [](float s) { return std::abs(s) > 0.05f; });
    ASSERT_NE(first, samples.end()) << "the recording holds only silence\n" << diagnostics();
    const size_t from = static_cast<size_t>(first - samples.begin());
    const size_t loud = static_cast<size_t>(
        std::count_if(first, samples.end(), [](float s) { return std::abs(s) > 0.05f; }));
    EXPECT_GT(loud, 48000u) << describeSound(samples, 48000);
    EXPECT_NEAR(tonePitch(samples, 48000, {}, from + 2400), 1000, 20) << describeSound(samples, 48000);
  }

  static std::vector<float> floats(const std::string& raw) {
    std::vector<float> samples(raw.size() / 4);
    std::memcpy(samples.data(), raw.data(), samples.size() * 4);
    return samples;
  }

  void microphone() {
    switchMicrophoneOn();
    ASSERT_FALSE(HasFatalFailure());
    // A recorder of this user's ALSA device.
    expectTheViewersTone([&] {
      const auto recording = home_.path() / "recording.raw";
      auto env = home_.env();
      env["PULSE_SERVER"] = pulseServer_;
      app_test::ChildProcess recorder({"arecord", "-q", "-D", "brolvanemic", "-f", "FLOAT_LE", "-c", "1", "-r", "48000",
                                       "-t", "raw", "-d", "7", recording.string()},
                                      env);
      EXPECT_EQ(recorder.wait(30s), std::optional<int>(0)) << recorder.output();
      std::ifstream in(recording, std::ios::binary);
      return floats(std::string((std::istreambuf_iterator<char>(in)), {}));
    });
  }

  // The sources the sound server lists.
  std::string sources() {
    auto listed = pipewire_->run({"pactl", "list", "short", "sources"});
    return listed ? *listed : listed.error();
  }

  void microphoneOnPipeWire() {
    switchMicrophoneOn();
    ASSERT_FALSE(HasFatalFailure());
    // A source of the running PipeWire, without a restart.
    ASSERT_TRUE(helper_test::eventually([&] { return sources().find("\tbrolvane_mic\t") != std::string::npos; }, 30s))
        << sources() << "\n" << diagnostics();
    const auto nodes = pipewire_->run({"pw-cli", "ls", "Node"});
    ASSERT_TRUE(nodes) << nodes.error();
    EXPECT_NE(nodes->find("node.name = \"brolvane_mic\""), std::string::npos) << *nodes;
    EXPECT_TRUE(atspi_->findShowing([](Atspi& a, const Atspi::Node& n) { return a.name(n).starts_with(kSourceNotAdded); })
                    .empty())
        << shown();
    // A recorder of that source through PipeWire's pulse server.
    expectTheViewersTone([&] {
      return floats(pipewire_->record(
          {"parec", "-d", "brolvane_mic", "--raw", "--format=float32le", "--channels=1", "--rate=48000"}, 7));
    });
  }

  void pipeWireWithoutTheDevice() {
    switchMicrophoneOn();
    ASSERT_FALSE(HasFatalFailure());
    // The switch stays on for ALSA recorders; the host page says the sound server did not
    // take the source.
    std::vector<Atspi::Node> said;
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          said = atspi_->findShowing([](Atspi& a, const Atspi::Node& n) { return a.name(n).starts_with(kSourceNotAdded); });
          return !said.empty();
        },
        30s))
        << shown() << "\n" << diagnostics();
    EXPECT_EQ(sources().find("brolvane_mic"), std::string::npos) << sources();
  }

  void virtualDisplay() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    auto before = displayList(1);
    ASSERT_TRUE(before) << "no display list of one display\n" << diagnostics();
    flip("虚拟屏幕（匹配手机分辨率）");
    ASSERT_FALSE(HasFatalFailure());
    auto with = displayList(2);
    ASSERT_TRUE(with) << "the virtual display did not reach the viewer's list\n" << shown() << "\n" << diagnostics();
    EXPECT_TRUE(std::any_of(with->begin(), with->end(), [&](const vurn_proto::DisplayInfo& d) {
      return d.id != before->front().id;
    }));
    flip("虚拟屏幕（匹配手机分辨率）");
    ASSERT_FALSE(HasFatalFailure());
    auto after = displayList(1);
    ASSERT_TRUE(after) << "the virtual display stayed in the viewer's list\n" << diagnostics();
    EXPECT_EQ(after->front().id, before->front().id);
  }

  void noVirtualDisplay() {
    const std::string title = "虚拟屏幕（匹配手机分辨率）";
    const std::string why = "此 X 服务器不支持（屏幕不能扩大到当前尺寸以外）";
    const auto control = switchNamed(title);
    ASSERT_TRUE(control.has_value()) << diagnostics();
    EXPECT_FALSE(atspi_->enabled(*control)) << "the switch is offered on Xvfb";
    EXPECT_FALSE(atspi_->grabFocus(*control)) << "the keyboard reaches the switch";
    const auto said = atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == why; });
    EXPECT_FALSE(said.empty()) << "the host page does not say why\n" << shown() << "\n" << diagnostics();
  }

  // The monitors of the X server that this application made: name, width and height.
  std::vector<std::tuple<std::string, int, int>> virtualMonitors() {
    std::vector<std::tuple<std::string, int, int>> out;
    auto content = readMonitors(x_);
    if (!content) return out;
    for (const auto& d : content->displays)
      if (d.name.rfind("Brolvane Vurn ", 0) == 0) out.emplace_back(d.name, d.width, d.height);
    return out;
  }

  // Made for a viewer of 1280×720 by the in-process host, the virtual display is made
  // again at that size when the application starts again, also when lock-screen mode
  // serves then (no in-process host, no viewer seen by this application); the host that
  // serves lists it.
  void virtualDisplayAfterRelaunch() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    flip("虚拟屏幕（匹配手机分辨率）");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(displayList(2)) << "no virtual display\n" << shown() << "\n" << diagnostics();
    const auto made = virtualMonitors();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(std::get<1>(made.front()), kScreenW);
    EXPECT_EQ(std::get<2>(made.front()), kScreenH);
    viewer_.reset();
    if (GetParam().mode == Mode::lockScreen) {
      turnLockScreenModeOn();
      ASSERT_FALSE(HasFatalFailure());
    }

    app_->signal(SIGTERM);
    ASSERT_EQ(app_->wait(30s), std::optional<int>(0)) << diagnostics();
    EXPECT_TRUE(helper_test::eventually([&] { return virtualMonitors().empty(); }, 10s))
        << "the monitor outlived the application";
    startApp();
    ASSERT_NO_FATAL_FAILURE(waitForMainWindow());
    std::vector<std::tuple<std::string, int, int>> again;
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          again = virtualMonitors();
          return again.size() == 1;
        },
        60s))
        << "no virtual display after the relaunch\n" << diagnostics();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(std::get<1>(again.front()), kScreenW);
    EXPECT_EQ(std::get<2>(again.front()), kScreenH);
    const std::string status = "已创建 " + std::to_string(kScreenW) + "×" + std::to_string(kScreenH);
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          return !atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == status; }).empty();
        },
        20s))
        << shown();
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(displayList(2)) << "the host that serves does not list the virtual display\n" << diagnostics();
  }

  std::unique_ptr<MachineLock> managerLock_;
  std::unique_ptr<MachineLock> ringLock_;
  app_test::TempHome home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XorgDummyServer> dummy_;
  std::string display_;
  Display* x_ = nullptr;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<PulseAudioServer> pulse_;
  std::unique_ptr<PipeWireServer> pipewire_;
  std::string pulseServer_;  // the PULSE_SERVER of the session
  std::unique_ptr<helper_test::UserManager> manager_;
  std::unique_ptr<app_test::ChildProcess> app_;
  std::unique_ptr<Atspi> atspi_;
  std::unique_ptr<TestViewer> viewer_;
  std::string helperPairing_;
  unsigned long mainWindow_ = 0;
  int port_ = 0;
};

TEST_P(HostFeatures, ReachesTheViewer) {
  switch (GetParam().feature) {
    case Feature::video: return video();
    case Feature::input: return input();
    case Feature::clipboard: return clipboard();
    case Feature::magnifier: return magnifier();
    case Feature::systemAudio: return systemAudio();
    case Feature::microphone: return microphone();
    case Feature::virtualDisplay: return virtualDisplay();
    case Feature::noVirtualDisplay: return noVirtualDisplay();
    case Feature::virtualDisplayAfterRelaunch: return virtualDisplayAfterRelaunch();
    case Feature::microphoneOnPipeWire: return microphoneOnPipeWire();
    case Feature::pipeWireWithoutTheDevice: return pipeWireWithoutTheDevice();
    case Feature::keyboardLayouts: return keyboardLayouts();
    case Feature::layoutGroupOfAWaylandViewer: return layoutGroupOfAWaylandViewer();
    case Feature::wheel: return wheel();
    case Feature::heldInput: return heldInput(GetParam().way);
    case Feature::textIntoAStoppedClient: return textIntoAStoppedClient(GetParam().stop);
  }
}

std::vector<Row> table() {
  std::vector<Row> rows;
  for (Mode m : {Mode::inProcess, Mode::lockScreen})
    for (Feature f : {Feature::video, Feature::input, Feature::clipboard, Feature::magnifier, Feature::systemAudio,
                      Feature::microphone, Feature::virtualDisplay, Feature::noVirtualDisplay,
                      Feature::virtualDisplayAfterRelaunch})
      rows.push_back({m, f});
  // PipeWire in place of PulseAudio: the microphone switch of the application's own host.
  for (Feature f : {Feature::microphoneOnPipeWire, Feature::pipeWireWithoutTheDevice}) rows.push_back({Mode::inProcess, f});
  rows.push_back({Mode::inProcess, Feature::keyboardLayouts});
  rows.push_back({Mode::inProcess, Feature::layoutGroupOfAWaylandViewer});
  rows.push_back({Mode::inProcess, Feature::wheel});
  for (held_checks::Way way : held_checks::kWays) rows.push_back({Mode::inProcess, Feature::heldInput, way});
  for (const auto stop : {500ms, 1500ms, 3000ms})
    rows.push_back({Mode::inProcess, Feature::textIntoAStoppedClient, {}, stop});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, HostFeatures, ::testing::ValuesIn(table()),
                         [](const auto& info) { return name(info.param); });

}  // namespace
