#include "platform/wayland/wlroots/SwayVirtualDisplay.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/wayland/wlroots/SwayIpc.hpp"
#include "platform/wayland/wlroots/SwayLeftOverOutputs.hpp"

bool SwayVirtualDisplay::available() {
  auto ipc = SwayIpc::connect();
  if (!ipc) return false;
  auto version = ipc->request(SwayIpc::kGetVersion, {});
  return version && version->is_object() && version->contains("major");
}

std::expected<std::unique_ptr<SwayVirtualDisplay>, std::string> SwayVirtualDisplay::create(int widthPx, int heightPx) {
  if (widthPx <= 0 || heightPx <= 0) return std::unexpected(std::string("no size for the virtual display"));
  auto ipc = SwayIpc::connect();
  if (!ipc) return std::unexpected(ipc.error());
  auto before = ipc->outputNames();
  if (!before) return std::unexpected(before.error());
  std::string name;
  // An output left over from an earlier virtual display (of any process on this sway) is
  // taken again.
  SwayLeftOverOutputs::ofSession().change([&](std::set<std::string>& leftOver) {
    std::erase_if(leftOver, [&](const std::string& n) { return !before->contains(n); });
    if (!leftOver.empty()) name = leftOver.extract(leftOver.begin()).value();
  });
  if (name.empty()) {
    if (auto made = ipc->run("create_output"); !made) return std::unexpected(made.error());
    // The new output is the one that was not there before.
    auto after = ipc->outputNames();
    if (!after) return std::unexpected(after.error());
    for (const auto& n : *after)
      if (!before->contains(n)) name = n;
  }
  if (!SwayLeftOverOutputs::plainName(name))
    return std::unexpected(std::string("sway made no output that can be named"));
  std::unique_ptr<SwayVirtualDisplay> display(new SwayVirtualDisplay);
  display->name_ = name;  // unplugged again by the destructor if sizing it fails
  display->widthPx_ = widthPx;
  display->heightPx_ = heightPx;
  // A headless output has no modes of its own: sway gives it the size asked for.
  if (auto sized = ipc->run("output " + name + " mode " + std::to_string(widthPx) + "x" + std::to_string(heightPx));
      !sized)
    return std::unexpected(sized.error());
  return display;
}

SwayVirtualDisplay::~SwayVirtualDisplay() {
  if (name_.empty()) return;
  auto ipc = SwayIpc::connect();
  if (!ipc) return;
  if (ipc->run("output " + name_ + " unplug")) return;
  // A sway without "unplug" (before 1.8) keeps the output.
  SwayLeftOverOutputs::ofSession().change([&](std::set<std::string>& leftOver) { leftOver.insert(name_); });
}

std::set<std::string> SwayVirtualDisplay::leftOver() { return SwayLeftOverOutputs::ofSession().names(); }
