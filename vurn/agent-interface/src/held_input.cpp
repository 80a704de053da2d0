/*
 * Records which keys and buttons are down, per session and across sessions, and judges from the
 * timing of repeated presses when a key has to be let go. HeldInput reads no clock and takes no
 * lock: callers pass the time in, and a released key waits briefly in released_ so that a quick
 * press can resume it. DesktopHolds guards its map with a mutex.
 */
#include "held_input.hpp"

#include <algorithm>

namespace vurn_agent_ffi {

void HeldInput::key_down(std::uint16_t code, Clock::time_point now) {
  last_ = code;
  // A key already held keeps its record; the press then counts as a repeat below.
  auto [it, fresh] = keys_.try_emplace(code, Key{now, now, std::nullopt, 0});
  if (fresh) {
    const auto was = released_.find(code);
    if (was == released_.end() || now - was->second.second > kRepeatPairMax) return;
    it->second = was->second.first;  // a repeat sent as a release and a press
    released_.erase(was);
  }
  Key& k = it->second;
  if (!k.firstRepeat) k.firstRepeat = now;
  ++k.repeats;
  k.last = now;
}

std::optional<HeldInput::Clock::duration> HeldInput::Key::interval() const {
  if (!firstRepeat) return std::nullopt;
  // The first repeat comes after the keyboard's delay; from then on at its rate.
  if (repeats < 2) return *firstRepeat - first;
  // With repeats at 500, 530 and 560 ms this is 60 / 2 = 30 ms. The test above keeps the divisor
  // from being zero.
  return (last - *firstRepeat) / (repeats - 1);
}

bool HeldInput::key_up(std::uint16_t code, Clock::time_point now) {
  std::erase_if(released_, [&](const auto& r) { return now - r.second.second > kRepeatPairMax; });
  const auto it = keys_.find(code);
  if (it == keys_.end()) return false;
  released_.insert_or_assign(code, std::pair(it->second, now));
  keys_.erase(it);
  return true;
}

std::optional<HeldInput::Clock::time_point> HeldInput::stop_time(const Key& k) {
  const auto interval = k.interval();
  if (!interval) return std::nullopt;
  // An interval of 30 ms waits the minimum 400 ms, 250 ms waits 750, and 350 ms would need 1050,
  // over the limit, so no stop time is given.
  const Clock::duration wait = std::max<Clock::duration>(kRepeatStopMin, 3 * *interval);
  if (wait > kRepeatStopMax) return std::nullopt;
  return k.last + wait;
}

std::optional<HeldInput::Clock::time_point> HeldInput::next_repeat_stop() const {
  if (!last_) return std::nullopt;
  const auto it = keys_.find(*last_);
  if (it == keys_.end()) return std::nullopt;
  return stop_time(it->second);
}

std::vector<std::uint16_t> HeldInput::take_stopped_repeats(Clock::time_point now) {
  std::vector<std::uint16_t> stopped;
  if (const auto t = next_repeat_stop(); t && *t <= now) {
    stopped.push_back(*last_);
    // last_ may stay set: a key missing from keys_ yields no stop time.
    keys_.erase(*last_);
  }
  return stopped;
}

std::pair<std::vector<std::uint16_t>, std::vector<vurn_proto::MouseButton>> HeldInput::take_all() {
  std::pair<std::vector<std::uint16_t>, std::vector<vurn_proto::MouseButton>> all;
  for (const auto& [code, k] : keys_) all.first.push_back(code);
  for (const auto& held : buttons_.release_all()) all.second.push_back(held.button);
  keys_.clear();
  released_.clear();
  last_.reset();
  return all;
}

void DesktopHolds::press(Kind kind, std::uint32_t code, std::uint64_t session) {
  std::lock_guard lk(mu_);
  holders_[{kind, code}].insert(session);
}

bool DesktopHolds::release(Kind kind, std::uint32_t code, std::uint64_t session) {
  std::lock_guard lk(mu_);
  auto it = holders_.find({kind, code});
  if (it == holders_.end() || it->second.erase(session) == 0) return false;
  if (!it->second.empty()) return false;
  // The empty entry must go, because held() only looks for its presence.
  holders_.erase(it);
  return true;
}

bool DesktopHolds::held(Kind kind, std::uint32_t code) const {
  std::lock_guard lk(mu_);
  return holders_.contains({kind, code});
}

}  // namespace vurn_agent_ffi
