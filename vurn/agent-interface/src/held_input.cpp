#include "held_input.hpp"

#include <algorithm>

namespace vurn_agent_ffi {

void HeldInput::key_down(std::uint16_t code, Clock::time_point now) {
  auto [it, fresh] = keys_.try_emplace(code, Key{now, std::nullopt});
  if (fresh) {
    const auto was = released_.find(code);
    if (was == released_.end() || now - was->second.second > kRepeatPairMax) return;
    it->second = was->second.first;  // a repeat sent as a release and a press
    released_.erase(was);
  }
  // The keyboard repeats at its own rate; on the way repeats are only delayed or bunched,
  // so the shortest gap tells the rate and one late repeat does not stretch the wait.
  const Clock::duration gap = now - it->second.last;
  it->second.gap = it->second.gap ? std::min(*it->second.gap, gap) : gap;
  it->second.last = now;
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
  if (!k.gap) return std::nullopt;
  const Clock::duration wait = std::max<Clock::duration>(kRepeatStopMin, 3 * *k.gap);
  if (wait > kRepeatStopMax) return std::nullopt;
  return k.last + wait;
}

std::optional<HeldInput::Clock::time_point> HeldInput::next_repeat_stop() const {
  std::optional<Clock::time_point> first;
  for (const auto& [code, k] : keys_)
    if (auto t = stop_time(k); t && (!first || *t < *first)) first = t;
  return first;
}

std::vector<std::uint16_t> HeldInput::take_stopped_repeats(Clock::time_point now) {
  std::vector<std::uint16_t> stopped;
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (auto t = stop_time(it->second); t && *t <= now) {
      stopped.push_back(it->first);
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  return stopped;
}

std::pair<std::vector<std::uint16_t>, std::vector<vurn_proto::MouseButton>> HeldInput::take_all() {
  std::pair<std::vector<std::uint16_t>, std::vector<vurn_proto::MouseButton>> all;
  for (const auto& [code, k] : keys_) all.first.push_back(code);
  for (const auto& held : buttons_.release_all()) all.second.push_back(held.button);
  keys_.clear();
  released_.clear();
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
  holders_.erase(it);
  return true;
}

bool DesktopHolds::held(Kind kind, std::uint32_t code) const {
  std::lock_guard lk(mu_);
  return holders_.contains({kind, code});
}

}  // namespace vurn_agent_ffi
