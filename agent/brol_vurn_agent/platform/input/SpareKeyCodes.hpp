#pragma once
// Key codes that text is typed on for the time of typing: a backend gives one of them the
// keysym of a character that no key of the desktop's layout types, presses it, and gives
// it another keysym for a later character. An X client looks a key code up in the keymap
// in force when it handles the key, which a busy client does late: so a key code is given
// another keysym only once its keys have been typed (the desktop has handled them) and
// kKeptAfterTyped has passed since, and the one used longest ago is taken first, which
// with many key codes keeps each keysym far longer than that. A keysym placed again keeps
// its key code. How long each key code is kept outlives the keysyms (another keymap of the
// desktop drops them, the key codes' last uses stay).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class SpareKeyCodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kKeptAfterTyped{1000};

  // The key codes that may be given keysyms, those to give first first (of those never
  // used). A keysym on a key code no longer among them is dropped.
  void setCodes(std::vector<uint32_t> codes);
  const std::vector<uint32_t>& codes() const { return codes_; }
  bool has(uint32_t code) const;
  // Every keysym given is dropped (the keymap they were in is gone).
  void dropKeysyms() { keysyms_.clear(); }
  // One key code's keysym dropped (the desktop gave it symbols of its own).
  void drop(uint32_t code) { keysyms_.erase(code); }
  // The keysyms given, by key code.
  const std::map<uint32_t, uint32_t>& keysyms() const { return keysyms_; }
  // The key code given `keysym`; none.
  std::optional<uint32_t> codeOf(uint32_t keysym) const;

  // A key code for `keysym` in placement `placement` (a count that grows with each batch
  // of keys placed) at `now`: the one it was given before, else a free one (never used,
  // or typed and kept long enough), the one used longest ago, given it. None when none is
  // free. `given`: whether the key code was given the keysym now.
  struct Placed {
    uint32_t code = 0;
    bool given = false;
  };
  std::optional<Placed> place(uint32_t keysym, uint64_t placement, Clock::time_point now);
  // The keys placed up to placement `placement` have been typed, at `at`.
  void typed(uint64_t placement, Clock::time_point at);
  // Whether keys placed are not known to be typed yet.
  bool awaitsTyping() const;
  // When every key code is free again; none while some await typed().
  std::optional<Clock::time_point> freeAt() const;

 private:
  bool isFree(uint32_t code, Clock::time_point now) const;
  std::vector<uint32_t> codes_;
  std::map<uint32_t, uint32_t> keysyms_;  // key code -> keysym
  // The last use of each key code used: its placement, when that was typed, and its
  // order among all uses.
  struct Use {
    uint64_t placement = 0;
    std::optional<Clock::time_point> typedAt;
    uint64_t order = 0;
  };
  std::map<uint32_t, Use> uses_;
  uint64_t lastOrder_ = 0;
};
