#pragma once
// What viewers hold down on the desktop through their input. Each session keeps its own
// record (`HeldInput`): the keys it pressed, with when it pressed each last and how far
// apart its repeats came, and its buttons. The agent keeps who holds what
// (`DesktopHolds`): the desktop has one key and one button of each, so a release goes to
// it only when no other viewer holds the same one.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <brolvane/common/held_buttons.hpp>

#include "vurn_proto/messages.hpp"

namespace vurn_agent_ffi {

// A viewer sends its own repeats of a held key (its keyboard's): once they stop coming, the
// key is let go, before the desktop starts repeating it by itself (after its own delay: half
// a second on GNOME's clients, more on sway's and the X server). A keyboard repeats only the
// key pressed last, so only that key's repeats stopping says anything; other keys stay
// held while the viewer's traffic comes. Repeats must stop for three of their intervals,
// at least kRepeatStopMin (longer than a short stall of the way, after which the repeats
// come bunched); a key whose repeats come further apart than kRepeatStopMax allows is left
// to the silence rule. The interval is the repeats' average since the first of them:
// repeats delayed or bunched on the way neither stretch nor shrink it.
inline constexpr std::chrono::milliseconds kRepeatStopMin{400};
inline constexpr std::chrono::milliseconds kRepeatStopMax{900};
// A viewer may send a repeat as a release and a press of the key (a toolkit that does not tell
// the repeat's release from a real one when it reads it before the press): a press that comes
// this soon after the key's release goes on with its repeats.
inline constexpr std::chrono::milliseconds kRepeatPairMax{30};

class HeldInput {
 public:
  using Clock = std::chrono::steady_clock;

  void key_down(std::uint16_t code, Clock::time_point now);
  // Whether the key was held (and is not any more).
  bool key_up(std::uint16_t code, Clock::time_point now);
  void button_down(vurn_proto::MouseButton b) { buttons_.press(b); }
  bool button_up(vurn_proto::MouseButton b) { return buttons_.release(b); }
  bool empty() const { return keys_.empty() && buttons_.empty(); }

  // When the key pressed last is due to be let go for its repeats' stop; none while it is
  // not held or does not repeat.
  std::optional<Clock::time_point> next_repeat_stop() const;
  // The key pressed last, when its repeats stopped by `now`; it is no longer held.
  std::vector<std::uint16_t> take_stopped_repeats(Clock::time_point now);
  // Everything held; nothing is held afterwards.
  std::pair<std::vector<std::uint16_t>, std::vector<vurn_proto::MouseButton>> take_all();

 private:
  struct Key {
    Clock::time_point first;               // its press
    Clock::time_point last;                // its last press
    std::optional<Clock::time_point> firstRepeat;
    std::uint32_t repeats = 0;
    // The interval of its repeats; none before it repeated.
    std::optional<Clock::duration> interval() const;
  };
  static std::optional<Clock::time_point> stop_time(const Key& k);
  std::map<std::uint16_t, Key> keys_;
  // The key pressed last: the only one the viewer's keyboard repeats.
  std::optional<std::uint16_t> last_;
  // Keys let go a moment ago, with when.
  std::map<std::uint16_t, std::pair<Key, Clock::time_point>> released_;
  brolvane::common::HeldButtons<vurn_proto::MouseButton> buttons_;
};

class DesktopHolds {
 public:
  enum class Kind { key, button };
  void press(Kind kind, std::uint32_t code, std::uint64_t session);
  // `session` no longer holds it; true when the desktop is to let go (it held it and no
  // other session does).
  bool release(Kind kind, std::uint32_t code, std::uint64_t session);
  // Whether any session holds it.
  bool held(Kind kind, std::uint32_t code) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<Kind, std::uint32_t>, std::set<std::uint64_t>> holders_;
};

}  // namespace vurn_agent_ffi
