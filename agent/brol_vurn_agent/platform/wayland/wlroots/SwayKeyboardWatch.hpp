#pragma once
// Sway's keyboards as they change, followed over its IPC socket on a thread of its own:
// a reload of its configuration or a keymap of sway's making given to one of its
// keyboards (`keymapsChanged`: sway gives one to virtual keyboards too, in place of the
// keymap they gave themselves), and the layout group its keyboards type in (`group`: a
// switch of the active layout, by a key of the user's keyboard or a command). Nothing
// without sway.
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
#include <thread>

#include <nlohmann/json.hpp>

#include "media/EventFd.hpp"

// The layout group the desktop types in, from sway's list of inputs (its answer to
// get_inputs): that of its first keyboard of the machine (one that libinput drives), else
// that of `told` (the keyboard an event told of), else that of its first keyboard; none
// without keyboards.
struct SwayActiveGroup {
  uint32_t group = 0;
  bool ofMachine = false;  // a keyboard of the machine's
  bool operator==(const SwayActiveGroup&) const = default;
};
std::optional<SwayActiveGroup> swayActiveGroup(const nlohmann::json& inputs, const nlohmann::json& told = {});

class SwayKeyboardWatch {
 public:
  struct Callbacks {
    std::function<void()> keymapsChanged;
    std::function<void(uint32_t group)> group;
    std::function<void()> settle;
  };
  // Learns the group its keyboards type in before it returns (`group()`).
  explicit SwayKeyboardWatch(Callbacks callbacks);
  ~SwayKeyboardWatch();
  SwayKeyboardWatch(const SwayKeyboardWatch&) = delete;
  SwayKeyboardWatch& operator=(const SwayKeyboardWatch&) = delete;
  uint32_t group() const { return group_; }

 private:
  Callbacks callbacks_;
  uint32_t group_ = 0;
  EventFd stop_;
  std::thread thread_;
};
