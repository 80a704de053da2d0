/*
 * Puts a guarded action behind an OwnerCheck. Exactly one of the two callbacks is chosen per
 * outcome, and an empty one is skipped.
 */
#include "platform/owner/OwnerCheck.hpp"

#include <utility>

void runOwnerChecked(OwnerCheck& check, const QString& reason, std::function<void()> action,
                     std::function<void(OwnerCheck::Outcome)> denied) {
  // Here `denied` runs before this function returns, and verify is not called.
  if (!check.available()) {
    if (denied) denied(OwnerCheck::Outcome::unavailable);
    return;
  }
  check.verify(reason, [action = std::move(action), denied = std::move(denied)](OwnerCheck::Outcome outcome) {
    if (outcome == OwnerCheck::Outcome::allowed || outcome == OwnerCheck::Outcome::notRequired) {
      if (action) action();
    } else if (denied) {
      denied(outcome);
    }
  });
}
