#pragma once
// Sway's keyboards as they change, followed over its IPC socket on a thread of its own:
// a reload of its configuration or a keymap of sway's making given to one of its
// keyboards (`keymapsChanged`: sway gives one to virtual keyboards too, in place of the
// keymap they gave themselves), the keyboard of the machine that the user types on and
// the keymap it has (`machineKeyboard`, SwayMachineKeyboard.hpp: at a reload, when a
// keyboard comes, goes or gets another keymap, and when the compositor hands the keymap
// of another one typed on), and the layout group it types in (`group`: a switch of the
// active layout, by a key of the user's keyboard or a command). Nothing without sway.
//
// Where sway drives no keyboard of the machine but key-only ones, the group is that of
// the virtual keyboards, the host's own among them, which answers what the host sends it:
// after a switch, the host's keyboard may still have been sent the group before it, and
// sway tells of that too. Such answers are not taken for a switch back: `settle` returns
// once the compositor has handled what the host sent it, and a tick sent through sway
// after it marks where the answers to the group before end.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/wayland/wlroots/SwayMachineKeyboard.hpp"
#include "runtime/EventFd.hpp"

// The layout group the desktop types in, from sway's list of inputs (its answer to
// get_inputs): that of the keyboard of the machine the user types on (swayUserKeyboard),
// else that of `told` (the keyboard an event told of) when it is a virtual one, else that
// of the first virtual keyboard; none without them.
struct SwayActiveGroup {
  uint32_t group = 0;
  bool ofMachine = false;  // a keyboard of the machine's
  bool operator==(const SwayActiveGroup&) const = default;
};
std::optional<SwayActiveGroup> swayActiveGroup(const nlohmann::json& inputs, const nlohmann::json& told,
                                               const SwayKeyboardClues& clues);

class SwayKeyboardWatch {
 public:
  struct Callbacks {
    std::function<void()> keymapsChanged;
    std::function<void(uint32_t group)> group;
    std::function<void()> settle;
    std::function<void(const SwayMachineKeyboard&)> machineKeyboard;
  };
  // Learns the group its keyboards type in and the keyboard of the machine typed on before
  // it returns (`group()`, `machineKeyboard()`); the kernel's input devices are read under
  // `sysfs`.
  explicit SwayKeyboardWatch(Callbacks callbacks, std::filesystem::path sysfs = "/sys");
  ~SwayKeyboardWatch();
  SwayKeyboardWatch(const SwayKeyboardWatch&) = delete;
  SwayKeyboardWatch& operator=(const SwayKeyboardWatch&) = delete;
  uint32_t group() const { return group_; }
  const SwayMachineKeyboard& machineKeyboard() const { return machine_; }
  // The names of the layouts of a keymap the compositor handed (that of the keyboard typed
  // on last, or of one given a keymap): the keyboard of the machine they are those of may
  // be the one typed on, and is told with its group if so.
  void handed(std::vector<std::string> layouts);

 private:
  Callbacks callbacks_;
  std::filesystem::path sysfs_;
  uint32_t group_ = 0;
  SwayMachineKeyboard machine_;
  std::mutex mutex_;
  std::vector<std::string> handed_;  // under the mutex
  EventFd stop_, handedChanged_;
  std::thread thread_;
};
