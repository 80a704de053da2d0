/*
 * Lends key codes to keysyms and decides when each may be lent again. place() marks a code as in
 * use under a placement, typed() starts its waiting time, and only after that does isFree() let
 * another keysym have it. The keysyms and the uses are kept apart, so dropping a keysym does not
 * shorten the wait.
 */
#include "platform/input/SpareKeyCodes.hpp"

#include <algorithm>

void SpareKeyCodes::setCodes(std::vector<uint32_t> codes) {
  codes_ = std::move(codes);
  std::erase_if(keysyms_, [&](const auto& k) { return !has(k.first); });
}

bool SpareKeyCodes::has(uint32_t code) const { return std::find(codes_.begin(), codes_.end(), code) != codes_.end(); }

bool SpareKeyCodes::isFree(uint32_t code, Clock::time_point now) const {
  const auto it = uses_.find(code);
  // A code typed at 5.0 s is free from 6.0 s on; one not yet reported typed is never free.
  return it == uses_.end() || (it->second.typedAt && now - *it->second.typedAt >= kKeptAfterTyped);
}

std::optional<uint32_t> SpareKeyCodes::codeOf(uint32_t keysym) const {
  const auto given = std::find_if(keysyms_.begin(), keysyms_.end(), [&](const auto& k) { return k.second == keysym; });
  if (given == keysyms_.end()) return std::nullopt;
  return given->first;
}

std::optional<SpareKeyCodes::Placed> SpareKeyCodes::place(uint32_t keysym, uint64_t placement, Clock::time_point now) {
  if (const auto given = codeOf(keysym)) {
    // Used again: kept for these keys too.
    uses_[*given] = {placement, std::nullopt, ++lastOrder_};
    return Placed{*given, false};
  }
  // The free key code used longest ago; of those never used, the first.
  std::optional<uint32_t> oldest;
  uint64_t oldestOrder = 0;
  for (const uint32_t code : codes_) {
    if (!isFree(code, now)) continue;
    const auto use = uses_.find(code);
    // Orders given out start at 1, so 0 marks a code never used and nothing can beat it.
    const uint64_t order = use == uses_.end() ? 0 : use->second.order;
    if (!oldest || order < oldestOrder) {
      oldest = code;
      oldestOrder = order;
    }
    if (order == 0) break;
  }
  if (!oldest) return std::nullopt;
  // This replaces the code's former keysym, which codeOf() then no longer finds.
  keysyms_[*oldest] = keysym;
  uses_[*oldest] = {placement, std::nullopt, ++lastOrder_};
  return Placed{*oldest, true};
}

void SpareKeyCodes::typed(uint64_t placement, Clock::time_point at) {
  // One report covers earlier placements too; a use already typed keeps its first time, so later
  // reports do not prolong its wait.
  for (auto& [code, use] : uses_)
    if (!use.typedAt && use.placement <= placement) use.typedAt = at;
}

bool SpareKeyCodes::awaitsTyping() const {
  return std::any_of(uses_.begin(), uses_.end(), [](const auto& u) { return !u.second.typedAt; });
}

std::optional<SpareKeyCodes::Clock::time_point> SpareKeyCodes::freeAt() const {
  // With no uses at all this stays the clock's epoch.
  Clock::time_point latest{};
  for (const auto& [code, use] : uses_) {
    if (!use.typedAt) return std::nullopt;
    latest = std::max(latest, *use.typedAt + kKeptAfterTyped);
  }
  return latest;
}
