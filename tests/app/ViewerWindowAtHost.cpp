#include "ViewerWindowAtHost.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "Xdotool.hpp"
#include "cloud/CloudAPI.hpp"

using namespace std::chrono_literals;

ViewerWindowAtHost::ViewerWindowAtHost() = default;

ViewerWindowAtHost::~ViewerWindowAtHost() {
  if (app_) {
    app_->process().signal(SIGTERM);
    app_->process().wait(30s);
  }
  app_.reset();
}

std::expected<void, std::string> ViewerWindowAtHost::publishAndStart(const std::string& pairing,
                                                                     const std::string& deskName,
                                                                     const std::function<void()>& make) {
  model_.addAccount("ada", "correct horse");
  const std::string token = model_.issueToken("ada");
  CloudAPI api{cloud_.base_url(), token};
  CloudAPI::HostPublication desk;
  desk.id = "6E2E0DE5-0000-4000-8000-0000000000C3";
  desk.name = deskName;
  desk.endpoint = "127.0.0.1";
  desk.pairing = pairing;
  if (auto published = api.upsertVurnHost(desk); !published) return std::unexpected(published.error().description());
  auto bus = PrivateBus::start({PrivateBus::kAccessibility});
  if (!bus) return std::unexpected(bus.error());
  bus_ = std::move(*bus);
  make();
  if (auto failed = app_->start(cloud_.base_url(), token)) return std::unexpected("the viewer's copy did not start: " + *failed);
  return {};
}

std::expected<unsigned long, std::string> ViewerWindowAtHost::open(const std::string& pairing,
                                                                   const std::string& deskName) {
  auto screen = XvfbServer::start({2600, 1100, 24, {}});
  if (!screen) return std::unexpected(screen.error());
  screen_ = std::move(*screen);
  auto started = publishAndStart(pairing, deskName, [&] {
    app_ = std::make_unique<viewer_e2e::ViewerApp>(screen_->display(), bus_->address());
  });
  if (!started) return std::unexpected(started.error());
  auto window = app_->openDesktop(deskName, 60s);
  if (!window) return std::unexpected("no viewer window\n" + app_->output());
  window_ = *window;
  return window_;
}

std::expected<void, std::string> ViewerWindowAtHost::openOnWayland(const std::string& pairing,
                                                                   const std::string& deskName,
                                                                   viewer_e2e::WaylandScreen screen) {
  auto started = publishAndStart(pairing, deskName, [&] {
    app_ = std::make_unique<viewer_e2e::ViewerApp>(std::move(screen), bus_->address());
  });
  if (!started) return started;
  if (!app_->openDesktopOnWayland(deskName, 60s))
    return std::unexpected("no viewer window\n" + app_->shownTexts() + "\n" + app_->output());
  return {};
}

bool ViewerWindowAtHost::clickPicture(double fx, double fy) {
  const auto box = app_->x().rootGeometry(window_);
  return xdotool({"mousemove", std::to_string(box[0] + static_cast<int>(box[2] * fx)),
                  std::to_string(box[1] + static_cast<int>(box[3] * fy))}) &&
         xdotool({"click", "1"});
}

bool ViewerWindowAtHost::xdotool(std::vector<std::string> args) { return runXdotool(screen_->display(), std::move(args)); }

bool ViewerWindowAtHost::setLayout(const std::string& layout, const std::string& options) {
  std::vector<std::string> argv{"setxkbmap", "-display", screen_->display(), "-option", ""};
  if (!options.empty()) argv.insert(argv.end(), {"-option", options});
  argv.push_back(layout);
  app_test::ChildProcess run(argv, {{"PATH", "/usr/bin:/bin"}});
  return run.wait(20s) == std::optional<int>(0);
}

namespace keyboard_layouts {
std::vector<Row> rows() {
  return {
      // Capitals and shifted symbols through Shift's flag, Control+A as a shortcut.
      {"usUs", "us", "", "us", {{"type", "--delay", "60", "Hello World! Ctrl:"}}, "Hello World! Ctrl:", true},
      // Places: Z and Y swap, the minus and ü where a German keyboard has them; AltGr's
      // characters as text.
      {"deDe", "de", "", "de",
       {{"type", "--delay", "60", "zy-ü"}, {"key", "ISO_Level3_Shift+q"}, {"key", "ISO_Level3_Shift+e"}},
       "zy-ü@€"},
      // A Russian keyboard with a US second layout, typed in that one (xdotool types the
      // letters in the group that has them), set right after a US one: its keys type
      // Cyrillic in the first group, so the letters go as text, which the French desktop
      // types as they are (as the US keyboard's keys, by place, they would come with a and
      // q swapped).
      {"ruUsOnFr", "ru,us", "", "fr", {{"type", "--delay", "60", "aqua"}}, "aqua"},
      // é unshifted on the 2 key, 2 with Shift, @ on AltGr+à.
      {"frFr", "fr", "", "fr", {{"type", "--delay", "60", "é2"}, {"key", "ISO_Level3_Shift+agrave"}}, "é2@"},
      // A compose sequence on a US keyboard (Compose ' e), and a character that no key of
      // the viewer's keyboard has (xdotool maps a spare key code for it while it types:
      // slowly, so that the window reads the key while the mapping holds).
      {"usCompose", "us", "compose:ralt", "us",
       {{"key", "--delay", "80", "Multi_key", "apostrophe", "e"}, {"type", "--delay", "400", "ß"}},
       "éß"},
  };
}

namespace {
std::vector<Row> ofDesktopLayout(std::vector<Row> all, const std::string& desktopLayout) {
  std::erase_if(all, [&](const Row& r) { return r.desktopLayout != desktopLayout; });
  return all;
}
// xdotool's keys one after another, a little apart.
std::vector<std::string> keys(std::initializer_list<const char*> names) {
  std::vector<std::string> args{"key", "--delay", "80"};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}
}  // namespace

std::vector<Row> rowsFor(const std::string& desktopLayout) { return ofDesktopLayout(rows(), desktopLayout); }

std::vector<Row> composingRowsFor(const std::string& desktopLayout) {
  const std::vector<std::string> typeSlowly{"type", "--delay", "60"};
  auto typed = [&](const char* text) {
    auto args = typeSlowly;
    args.push_back(text);
    return args;
  };
  return ofDesktopLayout(
      {
          // ´ then e, ^ then e, ^ then space, ` (Shift+´) then space, on a German keyboard
          // (^ on the key left of 1, X's key code 49: xdotool would take the one of AltGr).
          {"deDeDeadKeys", "de", "", "de",
           {typed("Caf"), keys({"dead_acute", "e", "space", "49", "e"}), typed("tre "),
            keys({"49", "space", "dead_grave", "space"})},
           "Café être ^`"},
          // ^ (the key right of P, X's key code 34) then e on a French keyboard.
          {"frFrDeadKeys", "fr", "", "fr", {keys({"34", "e"}), typed("tre")}, "être"},
          // é composed at the viewer (Compose ' e): the German desktop types it as ´ then e.
          {"usComposeOnDe", "us", "compose:ralt", "de", {keys({"Multi_key", "apostrophe", "e"})}, "é"},
          // No key of a US desktop types é, nor a sequence of its keys: the window says so.
          {"usComposeOnUs", "us", "compose:ralt", "us", {keys({"Multi_key", "apostrophe", "e"})}, "", false,
           "é could not be typed on this desktop"},
      },
      desktopLayout);
}

std::string textSaid(const std::string& output, size_t from) {
  std::string text;
  size_t at = from;
  while ((at = output.find("text ", at)) != std::string::npos) {
    if (at > 0 && output[at - 1] != '\n') {
      ++at;
      continue;
    }
    const size_t end = output.find('\n', at);
    if (end == std::string::npos) break;
    text += output.substr(at + 5, end - at - 5);
    at = end;
  }
  return text;
}

Outcome typeRow(ViewerWindowAtHost& viewer, const Row& row, const std::function<std::string()>& clientOutput,
                const std::function<bool(const std::string& output, size_t from)>& saidControlA) {
  Outcome got;
  if (!viewer.setLayout(row.viewerLayout, row.viewerOptions)) {
    got.text = "(setxkbmap " + row.viewerLayout + " failed)";
    return got;
  }
  // The keymap's change comes to the viewer's application before the keys that follow.
  const size_t from = clientOutput().size();
  for (const auto& args : row.typing) viewer.xdotool(args);
  if (row.controlA) viewer.xdotool({"key", "ctrl+a"});
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    const std::string output = clientOutput();
    got.text = textSaid(output, from);
    got.controlA = row.controlA && saidControlA(output, from);
    if (got.text == row.text && got.controlA == row.controlA) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return got;
}
bool waitForDesktopLayout(ViewerWindowAtHost& viewer, const std::string& layout,
                          const std::function<std::string()>& clientOutput) {
  // A key whose character tells the layout from the others.
  const std::pair<std::string, std::string> probe = layout == "de"   ? std::pair{"y", "z"}
                                                    : layout == "fr" ? std::pair{"q", "a"}
                                                    : layout == "ru" ? std::pair{"z", "я"}
                                                                     : std::pair{"z", "z"};
  if (!viewer.setLayout("us")) return false;
  // The first keys of a session may come before the desktop's input session is there.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    const size_t from = clientOutput().size();
    viewer.xdotool({"key", probe.first});
    const auto wait = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < wait) {
      const std::string text = textSaid(clientOutput(), from);
      if (!text.empty()) {
        if (text == probe.second) return true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}
void typeRows(ViewerWindowAtHost& viewer, const std::vector<Row>& rows,
              const std::function<bool(const std::string& layout)>& setDesktopLayout,
              const std::function<std::string()>& clientOutput,
              const std::function<bool(const std::string& output, size_t from)>& saidControlA,
              const std::function<std::string()>& diagnostics) {
  std::string layout = rows.empty() ? "us" : (setDesktopLayout ? "us" : rows.front().desktopLayout);
  ASSERT_TRUE(waitForDesktopLayout(viewer, layout, clientOutput))
      << "no key of the viewer window reached the client\n" << viewer.output() << "\n" << diagnostics();
  for (const auto& row : rows) {
    if (row.desktopLayout != layout) {
      layout = row.desktopLayout;
      ASSERT_TRUE(setDesktopLayout && setDesktopLayout(layout)) << "cannot set the desktop's layout " << layout;
      ASSERT_TRUE(waitForDesktopLayout(viewer, layout, clientOutput))
          << "the host's keys do not follow the desktop's layout " << layout << "\n" << diagnostics();
    }
    const size_t from = clientOutput().size();
    const auto got = typeRow(viewer, row, clientOutput, saidControlA);
    if (!row.notice.empty()) {
      EXPECT_TRUE(viewer.app().waitForShowing(row.notice, "", 20s))
          << row.name << ": the viewer window does not say \"" << row.notice << "\"\n" << viewer.app().shownTexts()
          << "\n" << viewer.output() << "\n" << diagnostics();
      EXPECT_EQ(textSaid(clientOutput(), from), row.text) << row.name;
    }
    EXPECT_EQ(got.text, row.text) << row.name << "\n" << viewer.output() << "\n" << diagnostics();
    EXPECT_EQ(got.controlA, row.controlA) << row.name << ": no Control+A\n" << diagnostics();
  }
}
}  // namespace keyboard_layouts
