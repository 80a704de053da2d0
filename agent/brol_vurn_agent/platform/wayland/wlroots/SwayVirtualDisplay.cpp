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
  std::string name, failed;
  // Under the lock of the left-over outputs, from the outputs sway has before to the one
  // taken: a process of the user making a virtual display on this sway at the same time
  // (the application and the lock-screen host) takes another.
  SwayLeftOverOutputs::ofSession().change([&](std::set<std::string>& leftOver) {
    auto before = ipc->outputNames();
    if (!before) {
      failed = before.error();
      return;
    }
    // An output left over from an earlier virtual display (of any process on this sway)
    // is taken again.
    std::erase_if(leftOver, [&](const std::string& n) { return !before->contains(n); });
    if (!leftOver.empty()) {
      name = leftOver.extract(leftOver.begin()).value();
      return;
    }
    if (auto made = ipc->run("create_output"); !made) {
      failed = made.error();
      return;
    }
    // The new output is the one that was not there before.
    auto after = ipc->outputNames();
    if (!after) {
      failed = after.error();
      return;
    }
    for (const auto& n : *after)
      if (!before->contains(n)) name = n;
  });
  if (!failed.empty()) return std::unexpected(failed);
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
