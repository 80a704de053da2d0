#pragma once
// The keys a desktop holds down for a viewer, kept the same way by every input backend,
// and the presses and releases that bring them where a key event of the viewer wants
// them. A key event carries its modifier flags (Shift 1, Control 2, Option 4, Command 8):
// before its key, the modifiers of its flags are held (the left key of each, unless the
// viewer pressed one of that flag of its own) and no other. A modifier key of its own is
// pressed and let go as it comes and counts as held for its flag. A key pressed again
// (the viewer's key repeat) is let go first; a key not held (a modifier key too) is not
// let go, so a late release of what was let go already does nothing. The backend
// says which of its keys a macOS key code stands for (`keyOf`): by keysym for modifier
// keys, by place for the others.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/input/KeyCodeTable.hpp"

template <typename Key>
class HeldKeys {
 public:
  struct Step {
    Key key;
    bool down;
    bool operator==(const Step&) const = default;
  };
  using KeyOf = std::function<std::optional<Key>(uint16_t macKeyCode)>;

  // The steps of one key event of the viewer; none for keys the desktop has no key for.
  std::vector<Step> key(uint16_t code, bool down, uint8_t flags, const KeyOf& keyOf) {
    std::vector<Step> steps;
    const auto bit = static_cast<uint8_t>(KeyCodeTable::modifierOfMacKeyCode(code));
    if (bit != 0 && bit != static_cast<uint8_t>(KeyCodeTable::Modifier::Function)) {
      const auto k = keyOf(code);
      if (!k) return steps;
      if (down) {
        modifiers_[bit].insert(*k);
        steps.push_back({*k, true});
      } else if (modifiers_[bit].erase(*k)) {
        steps.push_back({*k, false});
      }
      return steps;
    }
    if (!down) {
      auto it = pressed_.find(code);
      if (it == pressed_.end()) return steps;
      holdOnly(flags, keyOf, steps);
      steps.push_back({it->second, false});
      pressed_.erase(it);
      return steps;
    }
    const auto k = bit == 0 ? keyOf(code) : std::nullopt;
    if (!k) return steps;
    holdOnly(flags, keyOf, steps);
    if (auto it = pressed_.find(code); it != pressed_.end()) steps.push_back({it->second, false});
    steps.push_back({*k, true});
    pressed_[code] = *k;
    return steps;
  }

  // The steps that hold the modifiers of `flags` and no other (0 before text, which is
  // typed with the levels it needs of its own).
  std::vector<Step> holdOnly(uint8_t flags, const KeyOf& keyOf) {
    std::vector<Step> steps;
    holdOnly(flags, keyOf, steps);
    return steps;
  }

  // Every key held let go (at the end).
  std::vector<Step> releaseAll() {
    std::vector<Step> steps;
    for (auto& [bit, keys] : modifiers_)
      for (const Key& k : keys) steps.push_back({k, false});
    for (const auto& [code, k] : pressed_) steps.push_back({k, false});
    modifiers_.clear();
    pressed_.clear();
    return steps;
  }

  // Nothing is held any more without a step (a new session of the desktop starts so).
  void forget() {
    modifiers_.clear();
    pressed_.clear();
  }

 private:
  void holdOnly(uint8_t flags, const KeyOf& keyOf, std::vector<Step>& steps) {
    for (const auto& [bit, code] : KeyCodeTable::kFlagKeys) {
      auto& held = modifiers_[bit];
      const bool want = (flags & bit) != 0;
      if (want && held.empty()) {
        if (const auto k = keyOf(code)) {
          steps.push_back({*k, true});
          held.insert(*k);
        }
      } else if (!want && !held.empty()) {
        for (const Key& k : held) steps.push_back({k, false});
        held.clear();
      }
    }
  }

  std::map<uint8_t, std::set<Key>> modifiers_;  // flag -> its keys held
  std::map<uint16_t, Key> pressed_;             // macOS key code -> its key held
};
