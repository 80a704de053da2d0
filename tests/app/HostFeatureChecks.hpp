#pragma once
// What the host-feature tables of the real application (on X11 and on Wayland) share:
// the host page's switches and pairing read through the accessibility tree, and what the
// test viewer checks: a red picture, the display list, magnifier tiles, keys with
// modifiers and clicks on the Wayland test client; and the headless host of lock-screen
// mode taking over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HelperTestSupport.hpp"
#include "MediaHost.hpp"

namespace host_checks {
using namespace std::chrono_literals;

// The switch named `title` on screen.
inline std::optional<app_test::Atspi::Node> switchNamed(app_test::Atspi& atspi, const std::string& title,
                                                        std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    auto found = atspi.findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) {
      if (a.name(n) != title) return false;
      const std::string role = a.role(n);
      return role == "check box" || role == "toggle button" || role == "push button";
    });
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// Flips the switch named `title` from the keyboard: its focus, then the space bar typed
// into the application's `window` on the X display `display`. What failed in `why`.
inline bool flipSwitch(app_test::Atspi& atspi, const std::string& display, unsigned long window,
                       const std::string& title, std::string& why) {
  const auto control = switchNamed(atspi, title);
  if (!control) {
    why = "no switch \"" + title + "\"";
    return false;
  }
  if (!atspi.grabFocus(*control)) {
    why = "the switch \"" + title + "\" takes no focus";
    return false;
  }
  app_test::XClient(display).typeKey(window, "space");
  return true;
}

// The pairing the host page shows (its text, or its QR code's name), once `want` holds.
inline std::optional<std::string> shownPairing(app_test::Atspi& atspi,
                                               const std::function<bool(const std::string&)>& want,
                                               std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& n : atspi.findShowing([](app_test::Atspi& a, const app_test::Atspi::Node& node) {
           return a.name(node).rfind("vurnpair:", 0) == 0;
         })) {
      const std::string text = atspi.name(n);
      if (want(text)) return text;
    }
    std::this_thread::sleep_for(300ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// The unit the application installs for lock-screen mode.
constexpr const char* kLockScreenUnit = "com.brolvane.vurn.agent.helper.service";
// The switch of lock-screen mode and the answer to its question.
constexpr const char* kLockScreenSwitch = "锁屏后仍可远程（测试功能）";
constexpr const char* kLockScreenConfirm = "继续授权";

// Once lock-screen mode was switched on: the headless host's pairing, written to
// `statusFile` (the application's support folder) when it listens on `port`, with the
// host page's pill and card telling that state (its listening address under the switch),
// not the stopped in-process host's. What the page shows otherwise.
inline std::expected<std::string, std::string> headlessHostPairing(app_test::Atspi& atspi,
                                                                    const std::filesystem::path& statusFile, int port) {
  std::string pairing;
  if (!helper_test::eventually(
          [&] {
            auto s = helper_test::readStatus(statusFile);
            if (!s || (*s)["state"] != "listening") return false;
            pairing = s->value("pairing", "");
            return !pairing.empty();
          },
          90s))
    return std::unexpected("the headless host does not serve in the application's support folder");
  auto showing = [&](const std::string& name) {
    return !atspi.findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) { return a.name(n) == name; })
                .empty();
  };
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (helper_test::eventually([&] { return showing("等待连接") && showing("正在监听，等待连接") && showing(address); },
                              20s) &&
      !showing("未开启"))
    return pairing;
  std::string out = "the host page does not tell the headless host's state; on screen:";
  for (const auto& n : atspi.findShowing([](app_test::Atspi& a, const app_test::Atspi::Node& node) {
         return !a.name(node).empty();
       }))
    out += "\n  " + atspi.role(n) + " \"" + atspi.name(n) + "\"";
  return std::unexpected(out);
}

// A viewer session with `pairing`, opened again and again for up to a minute while the
// host is still coming up (or while `accept`, when given, refuses the session opened);
// the last reason when none came.
inline std::expected<std::unique_ptr<TestViewer>, std::string> openViewer(
    const std::string& pairing, uint32_t width, uint32_t height,
    const std::function<bool(vurn_client::ClientSession&)>& accept = {}) {
  std::string lastError = "no attempt";
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto v = TestViewer::open(pairing, width, height);
    if (v && (!accept || accept((*v)->session()))) return std::move(*v);
    lastError = v ? "refused by the test" : v.error();
    std::this_thread::sleep_for(500ms);
  }
  return std::unexpected(lastError);
}

// The display list the viewer is told once it has `count` displays.
inline std::optional<std::vector<vurn_proto::DisplayInfo>> displayList(TestViewer& viewer, size_t count,
                                                                       std::chrono::milliseconds limit = 30s) {
  auto e = viewer.waitEvent(
      [&](const vurn_client::SessionEvent& e) {
        const auto* d = e.get_if<vurn_client::SessionEvent::Displays>();
        return d && d->displays.size() == count;
      },
      limit);
  if (!e) return std::nullopt;
  return e->get_if<vurn_client::SessionEvent::Displays>()->displays;
}

// The virtual display switch of the host page.
constexpr const char* kVirtualDisplaySwitch = "虚拟屏幕（匹配手机分辨率）";

// The main display the viewer's list had alone (`known`, or the list's one display), and
// the display the virtual display switch (flipped on by `flip`) added beside it.
struct VirtualDisplayAdded {
  vurn_proto::DisplayInfo main, added;
};
inline std::expected<VirtualDisplayAdded, std::string> addVirtualDisplay(
    TestViewer& viewer, const std::function<bool()>& flip, std::optional<vurn_proto::DisplayInfo> known = {}) {
  if (!known) {
    auto before = displayList(viewer, 1);
    if (!before) return std::unexpected(std::string("no display list of one display"));
    known = before->front();
  }
  if (!flip()) return std::unexpected(std::string("the virtual display switch was not flipped"));
  auto with = displayList(viewer, 2);
  if (!with) return std::unexpected(std::string("the virtual display did not reach the viewer's list"));
  const auto it =
      std::find_if(with->begin(), with->end(), [&](const vurn_proto::DisplayInfo& d) { return d.id != known->id; });
  if (it == with->end()) return std::unexpected(std::string("the viewer's list has the main display twice"));
  return VirtualDisplayAdded{*known, *it};
}

// The virtual display switch flipped on adds a display to the viewer's list (of `width`
// x `height` when given), and flipped off again takes it away, leaving the main display;
// `times` times over. What failed in `why`.
inline bool virtualDisplayComesAndGoes(TestViewer& viewer, const std::function<bool()>& flip,
                                       std::optional<std::pair<uint32_t, uint32_t>> size, std::string& why,
                                       int times = 1) {
  std::optional<vurn_proto::DisplayInfo> main;
  for (int round = 1; round <= times; ++round) {
    const std::string at = times > 1 ? fmt::format("round {}: ", round) : std::string();
    auto shown = addVirtualDisplay(viewer, flip, main);
    if (!shown) {
      why = at + shown.error();
      return false;
    }
    main = shown->main;
    if (size && (shown->added.width != size->first || shown->added.height != size->second)) {
      why = at + fmt::format("the virtual display is {}x{}, not {}x{}", shown->added.width, shown->added.height,
                             size->first, size->second);
      return false;
    }
    if (!flip()) {
      why = at + "the virtual display switch was not flipped back";
      return false;
    }
    auto after = displayList(viewer, 1);
    if (!after) {
      why = at + "the virtual display stayed in the viewer's list";
      return false;
    }
    if (after->front().id != main->id) {
      why = at + "the viewer's list lost the main display";
      return false;
    }
  }
  return true;
}

// A picture of `display` (0: the main display the session starts with) that is red a
// quarter into the screen (clear of the pointer in its middle): Cr high, Cb low. `seen`:
// what the last picture showed there.
inline std::optional<DecodedPicture> redPicture(TestViewer& viewer, std::string& seen, uint32_t display = 0,
                                                std::chrono::milliseconds limit = 30s) {
  seen = "no picture";
  return viewer.waitPicture(
      display,
      [&](const DecodedPicture& p) {
        const int x = p.width / 4, y = p.height / 4;
        seen = fmt::format("{}x{}, at a quarter Y {} Cb {} Cr {}", p.width, p.height, p.luma(x, y), p.cb(x, y),
                           p.cr(x, y));
        return p.cr(x, y) > 200 && p.cb(x, y) < 110;
      },
      limit);
}

// With a virtual display added beside the main display (the switch flipped on by
// `flip`), the viewer switches its stream to it and gets a picture of a monitor showing
// only the desktop's background, of no colour (grey) a quarter into it; then back to the
// main display, which shows the red client again. What failed in `why`.
inline bool switchToVirtualDisplayAndBack(TestViewer& viewer, const std::function<bool()>& flip, std::string& why) {
  auto shown = addVirtualDisplay(viewer, flip);
  if (!shown) {
    why = shown.error();
    return false;
  }
  const auto [main, added] = *shown;
  std::string seen = "no picture";
  viewer.session().send_select_display(added.id);
  auto grey = viewer.waitPicture(added.id, [&](const DecodedPicture& p) {
    const int x = p.width / 4, y = p.height / 4;
    seen = fmt::format("{}x{}, at a quarter Y {} Cb {} Cr {}", p.width, p.height, p.luma(x, y), p.cb(x, y), p.cr(x, y));
    return std::abs(p.cr(x, y) - 128) < 18 && std::abs(p.cb(x, y) - 128) < 18;
  });
  if (!grey) {
    why = "no picture of the virtual display (last: " + seen + ")";
    return false;
  }
  viewer.session().send_select_display(main.id);
  if (!redPicture(viewer, seen, main.id)) {
    why = "not back on the red monitor (last: " + seen + ")";
    return false;
  }
  return true;
}

// The clipboard both ways between the viewer and a Wayland desktop: the desktop's copy
// (wl-copy, kept running meanwhile) reaches the viewer, and the viewer's copy is what
// wl-paste prints. `run` starts a program of the desktop's session. A failure is said in
// `why`.
inline bool waylandClipboardBothWays(
    TestViewer& viewer, const std::function<std::unique_ptr<app_test::ChildProcess>(const std::vector<std::string>&)>& run,
    const std::string& desktopText, const std::string& viewerText, std::string& why) {
  auto owner = run({"/usr/bin/wl-copy", "--foreground", desktopText});
  auto e = viewer.waitEvent(
      [&](const vurn_client::SessionEvent& e) {
        const auto* c = e.get_if<vurn_client::SessionEvent::Clipboard>();
        return c && c->text == desktopText;
      },
      30s);
  if (!e) {
    why = "the desktop's copy did not reach the viewer\n" + owner->output();
    return false;
  }
  viewer.session().send_clipboard(viewerText);
  std::string pasted;
  if (!helper_test::eventually(
          [&] {
            auto paste = run({"/usr/bin/wl-paste", "--no-newline"});
            paste->wait(10s);
            pasted = paste->output();
            return pasted == viewerText;
          },
          30s, 300ms)) {
    why = "wl-paste printed \"" + pasted + "\"";
    return false;
  }
  return true;
}

// Where the pointer was on a window of the Wayland test client (in the client's units)
// when a left click the viewer made at (fx, fy) of its picture pressed the button; none
// when no press came. `output`: what the client has said so far.
inline std::optional<std::pair<int, int>> clickLandsAt(TestViewer& viewer, double fx, double fy,
                                                       const std::function<std::string()>& output) {
  const size_t from = output().size();
  viewer.session().send_input(vurn_proto::InputEvent::MouseMove{fx, fy});
  viewer.session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
  viewer.session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
  std::optional<std::pair<int, int>> at;
  helper_test::eventually(
      [&] {
        int x = -1, y = -1;
        std::istringstream lines(output().substr(from));
        for (std::string line; std::getline(lines, line);) {
          if (line == "button 272 1") {
            if (x >= 0) at = std::pair(x, y);
            return true;
          }
          std::sscanf(line.c_str(), "motion %d %d", &x, &y);
        }
        return false;
      },
      10s);
  return at;
}

// What the host page says the desktop is served through (the application in Chinese).
inline constexpr const char* kServedThroughX11 = "此桌面通过 X11 共享：X 服务器的画面、XTest 输入与剪贴板。";
inline constexpr const char* kServedThroughMutter = "此桌面通过 mutter 的远程桌面接口共享（GNOME）。";
inline constexpr const char* kServedThroughWlroots =
    "此桌面通过 wlroots 合成器自己的协议共享：屏幕复制、虚拟键盘与指针、数据控制。";
inline constexpr const char* kServedThroughPortal = "此桌面通过桌面门户（xdg-desktop-portal）共享。";

// Whether the host page says that the desktop is served through what `servedThrough`
// words, within a while, and names nothing else it might be served through.
inline bool hostPageSaysServedThrough(app_test::Atspi& atspi, const std::string& servedThrough) {
  auto named = [&](const std::string& text) {
    return atspi.findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) { return a.name(n) == text; })
        .size();
  };
  if (!helper_test::eventually([&] { return named(servedThrough) >= 1; }, 20s, 200ms)) return false;
  for (const char* other : {kServedThroughX11, kServedThroughMutter, kServedThroughWlroots, kServedThroughPortal})
    if (other != servedThrough && named(other) > 0) return false;
  return true;
}

// How the host page tells that serving ended on its own: its pill's word, its card's
// line and why, in the words of the way it ended.
struct ServingEnded {
  const char* pill;
  const char* card;
  const char* why;
};
inline constexpr ServingEnded kSharingStoppedHere{
    "已在本机停止共享", "屏幕共享已在这台电脑上停止",
    "屏幕共享已在这台电脑上被停止，查看端的会话已结束。重新开启服务即可再次共享。"};
// ... with no viewer there: nothing is said of a viewer's session.
inline constexpr ServingEnded kSharingStoppedUnwatched{"已在本机停止共享", "屏幕共享已在这台电脑上停止",
                                                       "屏幕共享已在这台电脑上被停止。重新开启服务即可再次共享。"};
inline constexpr ServingEnded kCompositorGone{
    "桌面合成器已退出", "桌面合成器已退出，屏幕共享已停止",
    "此 Wayland 桌面的合成器已退出，屏幕共享与远程控制已停止。重新登录桌面后再开启服务即可。"};
inline constexpr const char* kServiceSwitch = "允许远程连接";

// What the application shows once serving ended as `ended` tells: the host page's pill,
// its card's line and why (not that a connection failed or the service could not start),
// with the service switched off; and, with the tray on the X display `trayDisplay` (none:
// no tray), its drop-down panel says why too, its switch off. What is missing in `why`.
inline bool servingEndedShown(app_test::Atspi& atspi, const ServingEnded& ended,
                              const std::optional<std::string>& trayDisplay, std::string& why) {
  auto named = [&](const std::string& text) {
    return atspi.findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) { return a.name(n) == text; })
        .size();
  };
  auto saidTimes = [&](size_t times) { return helper_test::eventually([&] { return named(ended.why) >= times; }, 30s); };
  // Every service switch on screen (the host page's, the drop-down panel's) is off.
  auto switchesOff = [&] {
    return helper_test::eventually(
        [&] {
          const auto switches = atspi.findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) {
            return a.name(n) == kServiceSwitch && a.role(n) != "label";
          });
          return !switches.empty() &&
                 std::none_of(switches.begin(), switches.end(), [&](const auto& n) { return atspi.checked(n); });
        },
        10s);
  };
  if (!saidTimes(1)) {
    why = "the host page does not say why serving ended";
    return false;
  }
  if (named(ended.pill) < 1 || named(ended.card) < 1) {
    why = std::string("the host page's pill and card do not say \"") + ended.pill + "\" and \"" + ended.card + "\"";
    return false;
  }
  for (const char* failed : {"连接出错", "服务未能启动", "未开启"}) {
    if (named(failed) > 0) {
      why = std::string("the host page says \"") + failed + "\"";
      return false;
    }
  }
  if (!switchesOff()) {
    why = "the service switch is not off";
    return false;
  }
  if (!trayDisplay) return true;
  app_test::XClient x(*trayDisplay);
  std::vector<unsigned long> icons;
  if (const auto tray = x.trayerWindow()) icons = x.dockedIconWindows(*tray);
  if (icons.size() != 1) {
    why = "no icon in the tray";
    return false;
  }
  x.click(icons.front(), 1);
  if (!x.waitForViewable("Brolvane Vurn Panel", 10s)) {
    why = "no drop-down panel";
    return false;
  }
  if (!saidTimes(2)) {
    why = "the drop-down panel does not say why serving ended";
    return false;
  }
  if (!switchesOff()) {
    why = "the drop-down panel's switch is not off";
    return false;
  }
  // Closed again: the host page's switch is the one flipped next.
  x.click(icons.front(), 1);
  if (!x.waitUntilNotViewable("Brolvane Vurn Panel", 5s)) {
    why = "the drop-down panel stayed";
    return false;
  }
  return true;
}

// Whether a magnifier tile showing `colour` comes while the viewer points at (x, y) of a
// screen of `width` x `height` (the pointer moved there again now and then: a still
// pointer gives no new tile). `pointerDrawn`: the desktop's pictures carry the pointer,
// which then sits in the tile's middle; the tile's corners are looked at alone.
inline bool loupeTileShowing(TestViewer& viewer, uint32_t colour, double x, double y, double width, double height,
                             bool pointerDrawn = false) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  auto lastMove = std::chrono::steady_clock::time_point{};
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() - lastMove > 2s) {
      viewer.session().send_input(vurn_proto::InputEvent::MouseMove{x / width, y / height});
      lastMove = std::chrono::steady_clock::now();
    }
    auto jpeg = viewer.session().poll_loupe(100);
    if (!jpeg) continue;
    auto tile = decodeTile(*jpeg);
    if (tile && tile->shows(colour, !pointerDrawn)) return true;
  }
  return false;
}

// Keys with modifier flags, as the viewer window sends them (each key with the flags of
// the modifiers held, no key events of the modifiers themselves), and what the Wayland
// test client reports of them: its "typed KEY MODS" lines of the keys other than
// modifiers, evdev key codes with the keymap's modifier mask (Shift 1, Control 4, Alt 8,
// Super 64).
struct KeyStroke {
  uint16_t code;  // macOS key code
  uint8_t flags;  // 1 Shift, 2 Control, 4 Option, 8 Command
};
struct KeyRow {
  std::string name;
  std::vector<KeyStroke> strokes;
  std::vector<std::string> typed;
};

inline std::vector<KeyRow> keyRows() {
  constexpr uint16_t kA = 0x00, k1 = 0x12, kSlash = 0x2C, kK = 0x28;
  constexpr uint8_t shift = 1, control = 2, option = 4, command = 8;
  return {
      {"shiftLetter", {{kA, shift}}, {"typed 30 1"}},
      {"shiftedDigit", {{k1, shift}}, {"typed 2 1"}},
      {"shiftedSymbol", {{kSlash, shift}}, {"typed 53 1"}},
      {"controlLetter", {{kA, control}}, {"typed 30 4"}},
      {"altLetter", {{kA, option}}, {"typed 30 8"}},
      {"superLetter", {{kK, command}}, {"typed 37 64"}},
      {"shiftAndControl", {{kA, shift | control}}, {"typed 30 5"}},
      // Shift goes between two keys, Control comes: each key with its own modifiers only.
      {"flagReleasedBetweenKeys", {{kA, shift}, {kA, 0}, {k1, control}, {k1, 0}},
       {"typed 30 1", "typed 30 0", "typed 2 4", "typed 2 0"}},
  };
}

// The test client's "typed" lines in `output` of keys other than modifiers.
inline std::vector<std::string> typedKeys(const std::string& output) {
  static const std::vector<unsigned> modifierKeys{42, 54, 29, 97, 56, 100, 125, 126};
  std::vector<std::string> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    unsigned key = 0, mods = 0;
    if (std::sscanf(line.c_str(), "typed %u %u", &key, &mods) == 2 &&
        std::find(modifierKeys.begin(), modifierKeys.end(), key) == modifierKeys.end())
      out.push_back(line);
  }
  return out;
}

// The client's "typed" lines after `from` (an offset of its `output`) of keys other than
// modifiers: the first `count` of them, waited for (all that came when fewer came).
inline std::vector<std::string> typedKeysSince(const std::function<std::string()>& output, size_t from, size_t count) {
  std::vector<std::string> got;
  helper_test::eventually(
      [&] {
        got = typedKeys(output().substr(from));
        return got.size() >= count;
      },
      20s);
  return got;
}

// Types the key `code` (a macOS key code) from the viewer until the Wayland test client
// (what it said: `output`) gets `evdev`: the first keys of a session may come before the
// client has the keyboard, or before the desktop's input session is there.
inline bool keyReaches(TestViewer& viewer, uint16_t code, unsigned evdev, const std::function<std::string()>& output) {
  const auto already = output().size();
  auto received = [&] { return output().find("key " + std::to_string(evdev) + " 1\n", already) != std::string::npos; };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!received() && std::chrono::steady_clock::now() < end) {
    viewer.session().send_input(vurn_proto::InputEvent::KeyDown{code, 0});
    viewer.session().send_input(vurn_proto::InputEvent::KeyUp{code, 0});
    helper_test::eventually(received, 3s, 50ms);
  }
  return received();
}

// Sends the strokes of `row` from the viewer, then a plain H (no modifier stays held);
// the "typed" lines the client should report for them.
inline std::vector<std::string> typeKeyRow(TestViewer& viewer, const KeyRow& row) {
  for (const auto& k : row.strokes) {
    viewer.session().send_input(vurn_proto::InputEvent::KeyDown{k.code, k.flags});
    viewer.session().send_input(vurn_proto::InputEvent::KeyUp{k.code, k.flags});
  }
  viewer.session().send_input(vurn_proto::InputEvent::KeyDown{4, 0});
  viewer.session().send_input(vurn_proto::InputEvent::KeyUp{4, 0});
  auto want = row.typed;
  want.push_back("typed 35 0");
  return want;
}

// Moves the pointer onto the Wayland test client (what it said: `output`) until the
// client says it is there: the first input of a session may come before the desktop's
// input session is there.
inline bool pointerReaches(TestViewer& viewer, const std::function<std::string()>& output) {
  const size_t from = output().size();
  return helper_test::eventually(
      [&] {
        viewer.session().send_input(vurn_proto::InputEvent::MouseMove{0.25, 0.25});
        return helper_test::eventually([&] { return output().find("motion ", from) != std::string::npos; }, 1s);
      },
      30s, 0ms);
}

// A wheel notch down, then one to the right, as the viewer window sends them (20 pixels
// each). What the desktop's test client (what it said: `output`) tells of them, its lines
// that `ofWheel` takes, once `count` came (all that came when fewer did).
inline std::vector<std::string> wheelNotchesSaid(TestViewer& viewer, const std::function<std::string()>& output,
                                                 size_t count, const std::function<bool(const std::string&)>& ofWheel) {
  const size_t from = output().size();
  viewer.session().send_input(vurn_proto::InputEvent::Scroll{0, -20});
  viewer.session().send_input(vurn_proto::InputEvent::Scroll{-20, 0});
  std::vector<std::string> said;
  helper_test::eventually(
      [&] {
        said.clear();
        std::istringstream lines(output().substr(std::min(from, output().size())));
        for (std::string line; std::getline(lines, line);)
          if (ofWheel(line)) said.push_back(line);
        return said.size() >= count;
      },
      20s);
  return said;
}
// The Wayland test client's lines of the wheel: its discrete steps and scroll lengths.
inline bool waylandWheelLine(const std::string& line) { return line.rfind("axis ", 0) == 0 || line.rfind("scroll ", 0) == 0; }

}  // namespace host_checks
