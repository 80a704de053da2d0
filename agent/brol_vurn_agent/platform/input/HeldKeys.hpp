#pragma once
// The keys a desktop holds down for a viewer, kept the same way by every input backend,
// and the presses and releases that bring them where a key event of the viewer wants
// them. A key event carries its modifier flags (Shift 1, Control 2, Option 4, Command 8),
// which are that event's own: around its key's press (and around its release), the
// modifiers of its flags are held (the left key of each, unless a modifier key of that
// flag is held already) and no other, and afterwards the desktop is brought back to the
// modifier keys the viewer holds of its own, so that between key events the flags hold
// nothing. A modifier key sent by itself is pressed and let go as it comes and stays held
// until its own release. A key pressed again (the viewer's key repeat) is let go first; a
// key not held (a modifier key too) is not let go, so a late release of what was let go
// already does nothing. The backend says which of its keys a macOS key code stands for
// (`keyOf`): by keysym for modifier keys, by place for the others.
#include <algorithm>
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

  // The steps that put the modifiers of some flags in force and no other (`before`), and
  // those that bring the desktop back to the modifier keys held of their own (`after`).
  struct Around {
    std::vector<Step> before, after;
  };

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
      const Key k = it->second;
      pressed_.erase(it);
      return around(flags, keyOf, {{k, false}});
    }
    const auto k = bit == 0 ? keyOf(code) : std::nullopt;
    if (!k) return steps;
    std::vector<Step> body;
    if (auto it = pressed_.find(code); it != pressed_.end()) body.push_back({it->second, false});
    body.push_back({*k, true});
    pressed_[code] = *k;
    return around(flags, keyOf, body);
  }

  // What holds the modifiers of `flags` and no other for a while (0 around text, which is
  // typed with the levels it needs of its own), and what ends that while.
  Around holdOnly(uint8_t flags, const KeyOf& keyOf) const {
    Around a;
    for (const auto& [bit, code] : KeyCodeTable::kFlagKeys) {
      const auto held = modifiers_.find(bit);
      const bool isHeld = held != modifiers_.end() && !held->second.empty();
      const bool want = (flags & bit) != 0;
      if (want && !isHeld) {
        if (const auto k = keyOf(code)) {
          a.before.push_back({*k, true});
          a.after.push_back({*k, false});
        }
      } else if (!want && isHeld) {
        for (const Key& k : held->second) {
          a.before.push_back({k, false});
          a.after.push_back({k, true});
        }
      }
    }
    std::reverse(a.after.begin(), a.after.end());
    return a;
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
  std::vector<Step> around(uint8_t flags, const KeyOf& keyOf, const std::vector<Step>& body) const {
    Around a = holdOnly(flags, keyOf);
    std::vector<Step> steps = std::move(a.before);
    steps.insert(steps.end(), body.begin(), body.end());
    steps.insert(steps.end(), a.after.begin(), a.after.end());
    return steps;
  }

  std::map<uint8_t, std::set<Key>> modifiers_;  // flag -> its modifier keys held of their own
  std::map<uint16_t, Key> pressed_;             // macOS key code -> its key held
};
