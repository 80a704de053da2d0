#pragma once
// The keys a desktop holds down for a viewer, kept the same way by every input backend,
// and the presses and releases that bring them where a key event of the viewer wants
// them. A key event carries its modifier flags (Shift 1, Control 2, Option 4, Command 8),
// which say what the viewer's user holds with it. While a key the viewer pressed is down,
// the modifiers of the flags of the viewer's latest key event are down on the desktop and
// no other (the left key of each flag, unless a modifier key of that flag is held of its
// own), so that whatever repeats the key on the desktop repeats it with them, as a hand
// on a real keyboard holds Shift over a held arrow; a key event with other flags changes
// them first. When no such key is down, only the modifier keys the viewer sent by
// themselves stay: between key events flags hold nothing. A modifier key sent by itself
// stays held until its own release. A key pressed again (the viewer's key repeat) is let
// go first; a key not held (a modifier key too) is not let go, so a late release of what
// was let go already does nothing. The backend says which of its keys a macOS key code
// stands for (`keyOf`): by keysym for modifier keys, by place for the others.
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
    // A modifier key's step (one a flag or a modifier key of the viewer's made).
    bool modifier = false;
    bool operator==(const Step&) const = default;
  };
  using KeyOf = std::function<std::optional<Key>(uint16_t macKeyCode)>;

  // The steps that put the modifiers of some flags in force and no other (`before`), and
  // those that bring the desktop back to the modifiers in force before (`after`).
  struct Around {
    std::vector<Step> before, after;
  };

  // The steps of one key event of the viewer; none for keys the desktop has no key for.
  std::vector<Step> key(uint16_t code, bool down, uint8_t flags, const KeyOf& keyOf) {
    std::vector<Step> steps;
    const auto bit = static_cast<uint8_t>(KeyCodeTable::modifierOfMacKeyCode(code));
    if (bit == static_cast<uint8_t>(KeyCodeTable::Modifier::Function)) return steps;
    if (bit != 0) {
      const auto k = keyOf(code);
      if (!k) return steps;
      if (down) {
        own_[bit].insert(*k);
        flags_ = flags | bit;
      } else {
        if (!own_[bit].erase(*k)) return steps;
        flags_ = own_[bit].empty() ? (flags & ~bit) : (flags | bit);
      }
      return moveTo(wanted(keyOf), steps);
    }
    if (!down) {
      auto it = pressed_.find(code);
      if (it == pressed_.end()) return steps;
      steps.push_back({it->second, false});
      pressed_.erase(it);
      flags_ = flags;
      return moveTo(wanted(keyOf), steps);
    }
    const auto k = keyOf(code);
    if (!k) return steps;
    const auto again = pressed_.find(code);
    const bool repeat = again != pressed_.end();
    if (!repeat) pressed_[code] = *k;
    flags_ = flags;
    moveTo(wanted(keyOf), steps);
    if (repeat) {
      steps.push_back({again->second, false});
      again->second = *k;
    }
    steps.push_back({*k, true});
    return steps;
  }

  // What holds the modifiers of `flags` and no other for a while (0 around text, which is
  // typed with the levels it needs of its own), and what ends that while.
  Around holdOnly(uint8_t flags, const KeyOf& keyOf) const {
    Around a;
    const std::set<Key> only = modifiersOf(flags, keyOf);
    diff(down_, only, a.before);
    diff(only, down_, a.after);
    return a;
  }

  // Every key held let go (at the end): the keys, then the modifiers.
  std::vector<Step> releaseAll() {
    std::vector<Step> steps;
    for (const auto& [code, k] : pressed_) steps.push_back({k, false});
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) steps.push_back({*it, false, true});
    forget();
    return steps;
  }

  // Nothing is held any more without a step (a new session of the desktop starts so).
  void forget() {
    own_.clear();
    pressed_.clear();
    down_.clear();
    flags_ = 0;
  }

 private:
  // The modifier keys that hold `flags`: the viewer's own modifier keys of a flag, else
  // the flag's left key.
  std::set<Key> modifiersOf(uint8_t flags, const KeyOf& keyOf) const {
    std::set<Key> keys;
    for (const auto& [bit, code] : KeyCodeTable::kFlagKeys) {
      if (!(flags & bit)) continue;
      if (auto own = own_.find(bit); own != own_.end() && !own->second.empty()) {
        keys.insert(own->second.begin(), own->second.end());
      } else if (const auto k = keyOf(code)) {
        keys.insert(*k);
      }
    }
    return keys;
  }

  // The modifier keys the desktop is to hold now.
  std::set<Key> wanted(const KeyOf& keyOf) const {
    if (!pressed_.empty()) return modifiersOf(flags_, keyOf);
    std::set<Key> keys;
    for (const auto& [bit, own] : own_) keys.insert(own.begin(), own.end());
    return keys;
  }

  // The steps from the modifier keys `from` to `to`: what goes first, then what comes.
  static void diff(const std::set<Key>& from, const std::set<Key>& to, std::vector<Step>& steps) {
    for (auto it = from.rbegin(); it != from.rend(); ++it)
      if (!to.contains(*it)) steps.push_back({*it, false, true});
    for (const Key& k : to)
      if (!from.contains(k)) steps.push_back({k, true, true});
  }

  std::vector<Step>& moveTo(const std::set<Key>& to, std::vector<Step>& steps) {
    diff(down_, to, steps);
    down_ = to;
    return steps;
  }

  std::map<uint8_t, std::set<Key>> own_;  // flag -> its modifier keys held of their own
  std::map<uint16_t, Key> pressed_;       // macOS key code -> its key held
  std::set<Key> down_;                    // the modifier keys the desktop holds
  uint8_t flags_ = 0;                     // the flags of the latest key event
};
