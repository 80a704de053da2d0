#pragma once
// Quality tiers of the display streams, the viewer's ceiling, automatic adaptation
// from the viewer's network statistics, and the sizing of a stream's picture.
#include <array>
#include <chrono>

struct QualityTier {
  double res;      // factor applied to the viewer's target width and height
  double bitrate;  // factor applied to the encoder's base bitrate
  int fps;         // encoder frame rate and reference for the observed rate
  bool native;     // capture at the display's native pixel size
};

inline constexpr std::array<QualityTier, 4> kQualityTiers{{
    {1.0, 1.0, 30, true},
    {0.85, 0.7, 30, false},
    {0.6, 0.5, 24, false},
    {0.4, 0.3, 12, false},
}};

// Best tier index the viewer's quality level (clamped to 0..3) allows.
int qualityCeilingFor(int level);

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

PixelSize aspectFit(int sourceWidth, int sourceHeight, int maxWidth, int maxHeight);
// The tier's factor times the viewer's size, truncated; sides below 3 become 2.
PixelSize tierTargetSize(const QualityTier& tier, int viewerWidth, int viewerHeight);
// Output size of a stream built with `tier` from a display of `source` pixels.
PixelSize streamOutputSize(const QualityTier& tier, int viewerWidth, int viewerHeight, PixelSize source);

// The tier fields of the session controller, and what a tier change asks of it.
struct QualityState {
  using Clock = std::chrono::steady_clock;
  int tierIndex = 2;
  int qualityCeiling = 2;
  bool autoDowngrade = true;
  double appliedResScale = -1.0;
  bool appliedNative = false;
  Clock::time_point lastResRebuild = Clock::time_point::min();
  int goodWindows = 0;

  const QualityTier& tier() const { return kQualityTiers[static_cast<size_t>(tierIndex)]; }
  // Whether a row is built with the same size settings as the running streams.
  bool sameSize(const QualityTier& row) const;
  // The tier reset made when a viewer connects or a first stream starts.
  void resetToCeiling() {
    tierIndex = qualityCeiling;
    goodWindows = 0;
  }
};

enum class QualityAction {
  None,     // nothing to do
  Retune,   // apply the current row's bitrate and frame rate to the running encoders
  Rebuild,  // rebuild every running stream at the last target size
};

// The viewer's `setQuality` preference: the stream goes to the ceiling's tier at once;
// with adaptation on, network statistics move it beneath that tier and back up to it.
QualityAction applyQualityPreference(QualityState& state, int level, bool autoAdapt);
// One `networkStats` window.
QualityAction adaptQuality(QualityState& state, int observedFps, int gapMs, QualityState::Clock::time_point now);
