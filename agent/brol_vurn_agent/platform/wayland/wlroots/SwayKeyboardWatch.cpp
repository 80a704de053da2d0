/*
 * Follows sway's keyboards by pairing one event subscription with fresh queries. The constructor
 * subscribes, takes a first reading of group and machine keyboard, then starts a thread that polls
 * sway's events, a stop signal and a signal that the handed layouts changed. Events and handed
 * layouts lead to a new query, whose result is compared with the thread's own copies before the
 * group callback runs. Only the handed layout names are shared between threads after construction,
 * under the mutex.
 */
#include "platform/wayland/wlroots/SwayKeyboardWatch.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/wayland/wlroots/SwayIpc.hpp"
#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

namespace {
// Also guards groupOf, which reads the index unchecked: an input with a missing or negative index
// is refused here.
bool isKeyboard(const nlohmann::json& input) {
  return input.is_object() && input.value("type", "") == "keyboard" &&
         input.contains("xkb_active_layout_index") && input["xkb_active_layout_index"].is_number_unsigned();
}

uint32_t groupOf(const nlohmann::json& keyboard) { return keyboard["xkb_active_layout_index"].get<uint32_t>(); }

// What sway says of its keyboards now: its list of inputs and its configuration; none
// without sway.
struct SwayKeyboardsNow {
  nlohmann::json inputs;
  SwayInputConfig config;
};
// Opens a connection of its own on each call, so replies never mix with the events arriving on the
// subscribed one. A configuration that cannot be had counts as an empty one.
std::optional<SwayKeyboardsNow> askKeyboards() {
  auto ipc = SwayIpc::connect();
  if (!ipc) return std::nullopt;
  auto inputs = ipc->request(SwayIpc::kGetInputs, {});
  if (!inputs) return std::nullopt;
  return SwayKeyboardsNow{std::move(*inputs), SwayInputConfig::ofSway().value_or(SwayInputConfig())};
}
}  // namespace

std::optional<SwayActiveGroup> swayActiveGroup(const nlohmann::json& inputs, const nlohmann::json& told,
                                               const SwayKeyboardClues& clues) {
  if (!inputs.is_array()) return std::nullopt;
  // A machine keyboard without a usable layout index falls through to the virtual ones.
  if (const auto* keyboard = swayUserKeyboard(inputs, clues); keyboard && isKeyboard(*keyboard))
    return SwayActiveGroup{groupOf(*keyboard), true};
  const auto isVirtual = [](const nlohmann::json& input) { return isKeyboard(input) && !isSwayMachineKeyboard(input); };
  if (isVirtual(told)) return SwayActiveGroup{groupOf(told), false};
  for (const auto& input : inputs)
    if (isVirtual(input)) return SwayActiveGroup{groupOf(input), false};
  return std::nullopt;
}

SwayKeyboardWatch::SwayKeyboardWatch(Callbacks callbacks, std::filesystem::path sysfs)
    : callbacks_(std::move(callbacks)), sysfs_(std::move(sysfs)) {
  auto events = SwayIpc::connect();
  if (!events || !events->subscribe(nlohmann::json::array({"workspace", "input", "tick"}))) return;
  // The result points at `config`, which must outlive its use; the handed names are copied under
  // the lock, as handed() may replace them from another thread.
  const auto clues = [this](const SwayInputConfig& config) {
    std::lock_guard lock(mutex_);
    return SwayKeyboardClues{&config, sysfs_, handed_};
  };
  // Asked once the events are coming, so that no switch falls between the two.
  if (auto now = askKeyboards()) {
    if (auto group = swayActiveGroup(now->inputs, {}, clues(now->config))) group_ = group->group;
    machine_ = swayMachineKeyboard(now->inputs, clues(now->config));
  }
  // Without a working stop signal the destructor could not wake the thread to join it, so none is
  // started and the first reading stands.
  if (!stop_.ok()) return;
  thread_ = std::thread([this, clues, ipc = std::move(*events)]() mutable {
    // The thread works on copies: group_ and machine_ are not written after this, so their getters
    // need no lock and keep giving the first reading.
    uint32_t current = group_;
    SwayMachineKeyboard machine = machine_;
    // Groups the host's keyboard was sent before a switch, each until its tick comes.
    struct Before {
      std::string tick;
      uint32_t group;
    };
    std::vector<Before> before;
    uint64_t ticks = 0;
    // The keyboard of the machine typed on and its keymap, told.
    const auto tellMachine = [&](const SwayKeyboardsNow& now) {
      machine = swayMachineKeyboard(now.inputs, clues(now.config));
      callbacks_.machineKeyboard(machine);
    };
    // The group typed in followed, `told` the keyboard an event told of.
    const auto followGroup = [&](const SwayKeyboardsNow& sway, const nlohmann::json& told) {
      const auto now = swayActiveGroup(sway.inputs, told, clues(sway.config));
      if (!now || now->group == current) return;
      // With current 0 and a switch to 1, group 0 is recorded in `before`; a virtual keyboard then
      // reporting 0 is ignored until that tick returns. A machine keyboard's group is never held
      // back.
      if (!now->ofMachine &&
          std::any_of(before.begin(), before.end(), [&](const Before& b) { return b.group == now->group; }))
        return;
      callbacks_.group(now->group);
      if (!now->ofMachine) {
        // What the host's keyboard was sent before has reached sway (and been told of)
        // once the compositor has handled it; the tick goes after that.
        callbacks_.settle();
        Before b{"brol-vurn keyboard group " + std::to_string(::getpid()) + "." + std::to_string(++ticks), current};
        auto sender = SwayIpc::connect();
        // Recorded only if the tick was sent: otherwise nothing would erase the entry, and its
        // group would stay ignored.
        if (sender && sender->request(SwayIpc::kSendTick, b.tick)) before.push_back(std::move(b));
      }
      current = now->group;
    };
    for (;;) {
      pollfd fds[3] = {{ipc.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {handedChanged_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[2].revents && handedChanged_.drain()) {
        // Another keyboard may be the one typed on.
        if (auto now = askKeyboards()) {
          if (swayMachineKeyboard(now->inputs, clues(now->config)) != machine) tellMachine(*now);
          followGroup(*now, {});
        }
      }
      if (!fds[0].revents) continue;
      auto event = ipc.readEvent(std::chrono::milliseconds(0));
      if (!event) return;  // sway is gone
      if (!*event || !(*event)->body.is_object()) continue;
      const auto& body = (*event)->body;
      const std::string change = body.value("change", "");
      switch ((*event)->type) {
        case SwayIpc::kEventWorkspace:
          if (change == "reload") {
            callbacks_.keymapsChanged();
            if (auto now = askKeyboards()) tellMachine(*now);
          }
          continue;
        case SwayIpc::kEventTick:
          // Pid and counter make each payload distinct, so ticks of other senders erase nothing.
          std::erase_if(before, [&](const Before& b) { return b.tick == body.value("payload", ""); });
          continue;
        case SwayIpc::kEventInput: break;
        default: continue;
      }
      if (!body.contains("input")) continue;
      const auto& input = body["input"];
      const bool machineChanged =
          isSwayMachineKeyboard(input) && (change == "added" || change == "removed" || change == "xkb_keymap");
      const bool groupChanged = isKeyboard(input) && (change == "xkb_keymap" || change == "xkb_layout");
      if (!machineChanged && !groupChanged) continue;
      auto now = askKeyboards();
      // The machine keyboard is told before the group, so the group's receiver already has the
      // keymap it belongs to.
      if (machineChanged && now) tellMachine(*now);
      if (isKeyboard(input) && change == "xkb_keymap") callbacks_.keymapsChanged();
      if (now) followGroup(*now, input);
    }
  });
}

SwayKeyboardWatch::~SwayKeyboardWatch() {
  if (thread_.joinable()) {
    // The poll has no timeout, so only this wakes an idle thread. Callbacks run on that thread, so
    // destroying the watch inside one would make it join itself.
    stop_.tell();
    thread_.join();
  }
}

void SwayKeyboardWatch::handed(std::vector<std::string> layouts) {
  {
    std::lock_guard lock(mutex_);
    // The same names again wake nothing, which spares a query to sway.
    if (layouts == handed_) return;
    handed_ = std::move(layouts);
  }
  handedChanged_.tell();
}
