/*
 * Chooses how large and how rich a display stream is. The functions keep no state of their own:
 * the caller passes a QualityState, which they update, and gets back the action to carry out on
 * its encoders. A lower tier index means a better picture, so stepping down adds to the index, and
 * the ceiling is the lowest index allowed.
 */
#include "media/QualityTier.hpp"

#include <algorithm>
#include <cmath>

// The table is not in order of level: 3 gives tier 0, 1 gives tier 2, and both 0 and 2 give tier
// 1.
int qualityCeilingFor(int level) {
  static constexpr std::array<int, 4> kCeiling{1, 2, 1, 0};
  return kCeiling[static_cast<size_t>(std::clamp(level, 0, 3))];
}

PixelSize aspectFit(int sourceWidth, int sourceHeight, int maxWidth, int maxHeight) {
  // Starting at 1.0 means a picture is never enlarged. 1920x1080 within 1280x1280 scales by 0.667
  // to 1280x720.
  double scale = 1.0;
  if (sourceWidth > 0) scale = std::min(scale, static_cast<double>(maxWidth) / sourceWidth);
  if (sourceHeight > 0) scale = std::min(scale, static_cast<double>(maxHeight) / sourceHeight);
  auto side = [&](int source) {
    long v = std::lround(source * scale);
    // Sides end up even and at least 2: 721 becomes 720, and 0 becomes 2.
    v -= v % 2;
    if (v < 3) v = 2;
    return static_cast<int>(v);
  };
  return {side(sourceWidth), side(sourceHeight)};
}

PixelSize tierTargetSize(const QualityTier& tier, int viewerWidth, int viewerHeight) {
  auto side = [&](int v) {
    int t = static_cast<int>(tier.res * v);
    return t < 3 ? 2 : t;
  };
  return {side(viewerWidth), side(viewerHeight)};
}

PixelSize streamOutputSize(const QualityTier& tier, int viewerWidth, int viewerHeight, PixelSize source) {
  PixelSize limit = tier.native ? source : tierTargetSize(tier, viewerWidth, viewerHeight);
  return aspectFit(source.width, source.height, std::min(limit.width, 4096), std::min(limit.height, 4096));
}

bool QualityState::sameSize(const QualityTier& row) const {
  return std::abs(row.res - appliedResScale) <= 0.001 && row.native == appliedNative;
}

QualityAction applyQualityPreference(QualityState& s, int level, bool autoAdapt) {
  s.qualityCeiling = qualityCeilingFor(level);
  s.autoDowngrade = autoAdapt;
  s.goodWindows = 0;
  // The chosen level's tier at once, whether adaptation is on or not: adaptation only
  // ever moves the stream beneath it.
  const int next = s.qualityCeiling;
  const QualityTier& row = kQualityTiers[static_cast<size_t>(next)];
  if (next == s.tierIndex && s.sameSize(row)) return QualityAction::None;
  s.tierIndex = next;
  return s.sameSize(row) ? QualityAction::Retune : QualityAction::Rebuild;
}

QualityAction adaptQuality(QualityState& s, int observedFps, int gapMs, QualityState::Clock::time_point now) {
  if (!s.autoDowngrade) return QualityAction::None;
  const int idx = s.tierIndex;
  const int target = kQualityTiers[static_cast<size_t>(std::clamp(idx, 0, 3))].fps;
  const int half = target / 2;
  // For tier 2 at 24 fps, half is 12 and good is 20.
  const int good = static_cast<int>(0.85 * target);
  bool stepDown = false;
  int next = idx;
  if (gapMs <= 499) {
    if (observedFps < half) {
      stepDown = true;
    } else if (observedFps < good) {
      s.goodWindows = 0;
      return QualityAction::None;
    } else {
      s.goodWindows += 1;
      if (s.goodWindows < 3) return QualityAction::None;
      // The third good window in a row climbs one tier, stopping at the ceiling.
      next = std::max(idx - 1, s.qualityCeiling);
      s.goodWindows = 0;
    }
  } else if (gapMs <= 1500 && observedFps >= half) {
    s.goodWindows = 0;
    return QualityAction::None;
  } else {
    stepDown = true;
  }
  if (stepDown) {
    s.goodWindows = 0;
    next = std::min(idx + (gapMs > 3000 ? 2 : 1), 3);
  }
  if (next == idx) return QualityAction::None;
  s.tierIndex = next;
  if (s.sameSize(s.tier())) return QualityAction::Retune;
  // min() is tested first because subtracting it from now would overflow.
  if (s.lastResRebuild == QualityState::Clock::time_point::min() ||
      now - s.lastResRebuild >= std::chrono::duration<double>(6.0)) {
    s.lastResRebuild = now;
    return QualityAction::Rebuild;
  }
  return QualityAction::Retune;
}
