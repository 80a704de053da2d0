#pragma once
// Sway's keyboards as they change, followed over its IPC socket on a thread of its own:
// a reload of its configuration or a keymap of sway's making given to one of its
// keyboards (`keymapsChanged`: sway gives one to virtual keyboards too, in place of the
// keymap they gave themselves), the keyboards of the machine and the keymap sway's
// configuration gives them (`machineKeyboards`: at a reload, and when one comes, goes or
// gets another keymap), and the layout group its keyboards type in (`group`: a switch of
// the active layout, by a key of the user's keyboard or a command). Nothing without sway.
//
// A keyboard of the machine is one that sway drives itself: through libinput, or its
// backend's own (a nested session's, a remote one's); the others are the keyboards
// clients make through the virtual keyboard protocol, which sway lists under the name
// wlroots gives them all ("virtual keyboard"), the host's own among them.
//
// Where sway drives no keyboard of the machine, the group is that of the virtual
// keyboards, the host's own among them, which answers what the host sends it: after a
// switch, the host's keyboard may still have been sent the group before it, and sway tells
// of that too. Such answers are not taken for a switch back: `settle` returns once the
// compositor has handled what the host sent it, and a tick sent through sway after it
// marks where the answers to the group before end.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/EventFd.hpp"

// Whether an input that sway lists (in its answer to get_inputs, or an event) is a
// keyboard of the machine.
bool isSwayMachineKeyboard(const nlohmann::json& input);

// The layout group the desktop types in, from sway's list of inputs (its answer to
// get_inputs): that of its first keyboard of the machine, else that of `told` (the
// keyboard an event told of), else that of its first keyboard; none without keyboards.
struct SwayActiveGroup {
  uint32_t group = 0;
  bool ofMachine = false;  // a keyboard of the machine's
  bool operator==(const SwayActiveGroup&) const = default;
};
std::optional<SwayActiveGroup> swayActiveGroup(const nlohmann::json& inputs, const nlohmann::json& told = {});

// Sway's keyboards of the machine: the names of each one's layouts as sway lists them
// ("German"), in sway's order, and the keymap text that sway's configuration gives the
// first (its identifier's settings, its includes read; else the session's XKB_DEFAULT_*,
// else a US keyboard): empty when that is not what sway says the keyboard has (set by a
// command since, or a configuration not read as sway reads it).
struct SwayMachineKeyboards {
  std::vector<std::vector<std::string>> layouts;
  std::string keymap;
  bool operator==(const SwayMachineKeyboards&) const = default;
};
// The layouts' names of the keyboards of the machine in sway's list of inputs, and the
// identifier of the first; none without one.
std::vector<std::vector<std::string>> swayMachineLayouts(const nlohmann::json& inputs,
                                                         std::string* firstIdentifier = nullptr);

class SwayKeyboardWatch {
 public:
  struct Callbacks {
    std::function<void()> keymapsChanged;
    std::function<void(uint32_t group)> group;
    std::function<void()> settle;
    std::function<void(const SwayMachineKeyboards&)> machineKeyboards;
  };
  // Learns the group its keyboards type in and its keyboards of the machine before it
  // returns (`group()`, `machineKeyboards()`).
  explicit SwayKeyboardWatch(Callbacks callbacks);
  ~SwayKeyboardWatch();
  SwayKeyboardWatch(const SwayKeyboardWatch&) = delete;
  SwayKeyboardWatch& operator=(const SwayKeyboardWatch&) = delete;
  uint32_t group() const { return group_; }
  const SwayMachineKeyboards& machineKeyboards() const { return machine_; }

 private:
  Callbacks callbacks_;
  uint32_t group_ = 0;
  SwayMachineKeyboards machine_;
  EventFd stop_;
  std::thread thread_;
};
