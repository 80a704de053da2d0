#include "platform/wayland/wlroots/SwayKeyboardWatch.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/wayland/wlroots/SwayIpc.hpp"
#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"
#include "platform/wayland/wlroots/VirtualKeymap.hpp"

namespace {
bool isKeyboard(const nlohmann::json& input) {
  return input.is_object() && input.value("type", "") == "keyboard" &&
         input.contains("xkb_active_layout_index") && input["xkb_active_layout_index"].is_number_unsigned();
}

uint32_t groupOf(const nlohmann::json& keyboard) { return keyboard["xkb_active_layout_index"].get<uint32_t>(); }

// Sway's list of inputs now; none without sway.
std::optional<nlohmann::json> askInputs() {
  auto ipc = SwayIpc::connect();
  if (!ipc) return std::nullopt;
  auto inputs = ipc->request(SwayIpc::kGetInputs, {});
  if (!inputs) return std::nullopt;
  return std::move(*inputs);
}

// The group sway's keyboards type in now; none without sway or keyboards.
std::optional<SwayActiveGroup> askGroup(const nlohmann::json& told = {}) {
  auto inputs = askInputs();
  return inputs ? swayActiveGroup(*inputs, told) : std::nullopt;
}

// Sway's keyboards of the machine now, and the keymap its configuration gives the first.
SwayMachineKeyboards askMachineKeyboards() {
  SwayMachineKeyboards out;
  auto inputs = askInputs();
  std::string first;
  if (!inputs || (out.layouts = swayMachineLayouts(*inputs, &first)).empty()) return out;
  auto names = swayConfiguredKeyboardNames(first);
  if (!names) names = environmentKeymapNames();
  std::string text = keymapTextOf(names.value_or(KeymapNames{}));
  // What sway says the keyboard has is what counts.
  if (!text.empty() && keymapLayoutNames(text) == out.layouts.front()) out.keymap = std::move(text);
  return out;
}
}  // namespace

bool isSwayMachineKeyboard(const nlohmann::json& input) {
  if (!input.is_object() || input.value("type", "") != "keyboard") return false;
  return input.contains("libinput") || input.value("name", "") != "virtual keyboard";
}

std::vector<std::vector<std::string>> swayMachineLayouts(const nlohmann::json& inputs, std::string* firstIdentifier) {
  std::vector<std::vector<std::string>> out;
  if (!inputs.is_array()) return out;
  for (const auto& input : inputs) {
    if (!isSwayMachineKeyboard(input)) continue;
    std::vector<std::string> names;
    if (input.contains("xkb_layout_names") && input["xkb_layout_names"].is_array())
      for (const auto& name : input["xkb_layout_names"])
        if (name.is_string()) names.push_back(name.get<std::string>());
    if (out.empty() && firstIdentifier) *firstIdentifier = input.value("identifier", "");
    out.push_back(std::move(names));
  }
  return out;
}

std::optional<SwayActiveGroup> swayActiveGroup(const nlohmann::json& inputs, const nlohmann::json& told) {
  if (!inputs.is_array()) return std::nullopt;
  for (const auto& input : inputs)
    if (isKeyboard(input) && isSwayMachineKeyboard(input)) return SwayActiveGroup{groupOf(input), true};
  if (isKeyboard(told)) return SwayActiveGroup{groupOf(told), false};
  for (const auto& input : inputs)
    if (isKeyboard(input)) return SwayActiveGroup{groupOf(input), false};
  return std::nullopt;
}

SwayKeyboardWatch::SwayKeyboardWatch(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
  auto events = SwayIpc::connect();
  if (!events || !events->subscribe(nlohmann::json::array({"workspace", "input", "tick"}))) return;
  // Asked once the events are coming, so that no switch falls between the two.
  if (auto now = askGroup()) group_ = now->group;
  machine_ = askMachineKeyboards();
  if (!stop_.ok()) return;
  thread_ = std::thread([this, ipc = std::move(*events)]() mutable {
    uint32_t current = group_;
    // Groups the host's keyboard was sent before a switch, each until its tick comes.
    struct Before {
      std::string tick;
      uint32_t group;
    };
    std::vector<Before> before;
    uint64_t ticks = 0;
    for (;;) {
      pollfd fds[2] = {{ipc.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      auto event = ipc.readEvent(std::chrono::milliseconds(0));
      if (!event) return;  // sway is gone
      if (!*event || !(*event)->body.is_object()) continue;
      const auto& body = (*event)->body;
      const std::string change = body.value("change", "");
      switch ((*event)->type) {
        case SwayIpc::kEventWorkspace:
          if (change == "reload") {
            callbacks_.keymapsChanged();
            callbacks_.machineKeyboards(askMachineKeyboards());
          }
          continue;
        case SwayIpc::kEventTick:
          std::erase_if(before, [&](const Before& b) { return b.tick == body.value("payload", ""); });
          continue;
        case SwayIpc::kEventInput: break;
        default: continue;
      }
      if (!body.contains("input")) continue;
      if (isSwayMachineKeyboard(body["input"]) &&
          (change == "added" || change == "removed" || change == "xkb_keymap"))
        callbacks_.machineKeyboards(askMachineKeyboards());
      if (!isKeyboard(body["input"])) continue;
      if (change == "xkb_keymap") callbacks_.keymapsChanged();
      if (change != "xkb_keymap" && change != "xkb_layout") continue;
      const auto now = askGroup(body["input"]);
      if (!now || now->group == current) continue;
      if (!now->ofMachine &&
          std::any_of(before.begin(), before.end(), [&](const Before& b) { return b.group == now->group; }))
        continue;
      callbacks_.group(now->group);
      if (!now->ofMachine) {
        // What the host's keyboard was sent before has reached sway (and been told of)
        // once the compositor has handled it; the tick goes after that.
        callbacks_.settle();
        Before b{"brol-vurn keyboard group " + std::to_string(::getpid()) + "." + std::to_string(++ticks), current};
        auto sender = SwayIpc::connect();
        if (sender && sender->request(SwayIpc::kSendTick, b.tick)) before.push_back(std::move(b));
      }
      current = now->group;
    }
  });
}

SwayKeyboardWatch::~SwayKeyboardWatch() {
  if (thread_.joinable()) {
    stop_.tell();
    thread_.join();
  }
}
