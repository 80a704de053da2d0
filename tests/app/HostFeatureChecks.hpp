#pragma once
// What the host-feature tables of the real application (on X11 and on Wayland) share:
// the host page's switches and pairing read through the accessibility tree, and what the
// test viewer checks: a red picture, the display list, magnifier tiles.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Atspi.hpp"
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

// Whether a magnifier tile showing `colour` comes while the viewer points at (x, y) of a
// screen of `width` x `height` (the pointer moved there again now and then: a still
// pointer gives no new tile).
inline bool loupeTileShowing(TestViewer& viewer, uint32_t colour, double x, double y, double width, double height) {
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
    if (tile && tile->shows(colour)) return true;
  }
  return false;
}

}  // namespace host_checks
