#pragma once
// The keyboard of the machine that the user types on, among the keyboards sway lists (its
// answer to get_inputs). libinput makes keyboards of devices that have a few keys and no
// letters (the power and sleep buttons, a laptop's video bus, a camera's or a headset's
// keys, the consumer and system control parts of a USB keyboard), and sway lists them
// with the real keyboard, often first. The kernel tells them apart: it lists every input
// device's keys in sysfs (class/input/input*/capabilities/key), with the name, vendor and
// product that sway's identifier of the device is made of.
//
// A keyboard of the machine is one that sway drives itself: through libinput, or its
// backend's own (a nested session's, a remote one's); the others are the keyboards
// clients make through the virtual keyboard protocol, which sway lists under the name
// wlroots gives them all ("virtual keyboard"), the host's own among them.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

// Whether an input that sway lists (in its answer to get_inputs, or an event) is a
// keyboard of the machine.
bool isSwayMachineKeyboard(const nlohmann::json& input);

// The input devices the kernel lists under `sysfs` (the root sysfs is mounted on) by the
// identifier sway gives them ("1:1:AT_Translated_Set_2_keyboard": vendor and product in
// decimal, the name with blanks and unprintable characters as underscores), each with
// whether it has letter keys (all of A to Z; for several devices of one identifier, any).
std::map<std::string, bool> kernelLetterKeyboards(const std::filesystem::path& sysfs);

// What is known of the keyboards besides sway's list: its configuration, where the kernel
// lists its devices, and the names of the layouts of the keymap the compositor handed
// last (that of the keyboard typed on last; none when not known).
struct SwayKeyboardClues {
  const SwayInputConfig* config = nullptr;
  std::filesystem::path sysfs = "/sys";
  std::vector<std::string> typedOn;
};

// The keyboard of the machine the user types on, of sway's list of inputs: never one that
// the kernel lists without letter keys (one it does not list, such as a nested sway's own
// keyboard, may be the one); of the others one that the configuration names by its
// identifier first, then one the kernel lists with letter keys; of those alike the one
// typed on last (the layouts of the keymap the compositor handed are its own), else the
// first in sway's order. Null where sway drives none.
const nlohmann::json* swayUserKeyboard(const nlohmann::json& inputs, const SwayKeyboardClues& clues);

// The names of a keyboard's layouts as sway lists them ("German").
std::vector<std::string> swayLayoutNames(const nlohmann::json& keyboard);

// The keymap text of a keyboard that sway lists, as it has it: the one the configuration
// gives its identifier (else the session's XKB_DEFAULT_*, else a US keyboard) when its
// layouts have the names sway lists; else, where they were set otherwise since (a
// command, `swaymsg input <identifier> xkb_layout fr`), one made of those names with the
// rules, model and options the configuration gives it. Empty when neither has them.
std::string swayKeyboardKeymap(const nlohmann::json& keyboard, const SwayInputConfig& config);

// The keyboard of the machine the user types on (swayUserKeyboard), as the host takes it
// up: its identifier (empty where sway drives none), the names of its layouts and its
// keymap text (swayKeyboardKeymap).
struct SwayMachineKeyboard {
  std::string identifier;
  std::vector<std::string> layouts;
  std::string keymap;
  bool operator==(const SwayMachineKeyboard&) const = default;
};
// The clues' configuration taken for an empty one where they have none.
SwayMachineKeyboard swayMachineKeyboard(const nlohmann::json& inputs, const SwayKeyboardClues& clues);
