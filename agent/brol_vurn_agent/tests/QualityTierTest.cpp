#include "media/QualityTier.hpp"

#include <gtest/gtest.h>

namespace {
using Clock = QualityState::Clock;

TEST(AspectFit, Table) {
  struct Case {
    int sw, sh, mw, mh;
    PixelSize want;
  };
  const Case cases[] = {
      {3024, 1964, 1519, 702, {1080, 702}},  // viewer-limited, odd side lowered to even
      {3024, 1964, 3024, 1964, {3024, 1964}},
      {1001, 601, 4000, 4000, {1000, 600}},  // never enlarged, even sides
      {1920, 1080, 1, 1, {2, 2}},
      {1920, 1080, 960, 1080, {960, 540}},
  };
  for (const auto& c : cases) EXPECT_EQ(aspectFit(c.sw, c.sh, c.mw, c.mh), c.want) << c.sw << "x" << c.sh;
}

TEST(StreamSizing, TierTwoOfALargeDisplayFollowsTheViewer) {
  EXPECT_EQ(tierTargetSize(kQualityTiers[2], 2532, 1170), (PixelSize{1519, 702}));
  EXPECT_EQ(streamOutputSize(kQualityTiers[2], 2532, 1170, {3024, 1964}), (PixelSize{1080, 702}));
  EXPECT_EQ(streamOutputSize(kQualityTiers[0], 2532, 1170, {3024, 1964}), (PixelSize{3024, 1964}));
  EXPECT_EQ(streamOutputSize(kQualityTiers[0], 100, 100, {8000, 4000}), (PixelSize{4096, 2048}));
  EXPECT_EQ(tierTargetSize(kQualityTiers[3], 4, 4), (PixelSize{2, 2}));
}

TEST(QualityCeiling, LevelsMapAndClamp) {
  const std::pair<int, int> cases[] = {{-5, 1}, {0, 1}, {1, 2}, {2, 1}, {3, 0}, {9, 0}};
  for (auto [level, ceiling] : cases) EXPECT_EQ(qualityCeilingFor(level), ceiling) << level;
}

// A state whose streams were built with the current tier.
QualityState builtAt(int tier) {
  QualityState s;
  s.tierIndex = tier;
  s.appliedResScale = kQualityTiers[tier].res;
  s.appliedNative = kQualityTiers[tier].native;
  return s;
}

TEST(QualityPreference, Table) {
  struct Case {
    int fromTier, level;
    bool autoAdapt;
    int wantTier;
    QualityAction want;
  };
  const Case cases[] = {
      {2, 3, false, 0, QualityAction::Rebuild},  // best level without adaptation: native at once
      {2, 1, false, 2, QualityAction::None},
      {2, 3, true, 0, QualityAction::Rebuild},   // raised ceiling with adaptation on: at once too
      {3, 0, true, 1, QualityAction::Rebuild},
      {1, 0, true, 1, QualityAction::None},
      {0, 1, true, 2, QualityAction::Rebuild},   // lowered ceiling: at once
      {1, 0, false, 1, QualityAction::None},
  };
  for (const auto& c : cases) {
    QualityState s = builtAt(c.fromTier);
    s.goodWindows = 2;
    EXPECT_EQ(applyQualityPreference(s, c.level, c.autoAdapt), c.want) << c.fromTier << "/" << c.level;
    EXPECT_EQ(s.tierIndex, c.wantTier);
    EXPECT_EQ(s.goodWindows, 0);
  }
}

// The chosen level holds: its tier at once, adaptation beneath it, and a level chosen
// again after a step down brings its tier back at once.
TEST(QualityAdaptation, WorksBeneathTheChosenLevel) {
  QualityState s = builtAt(2);
  EXPECT_EQ(applyQualityPreference(s, 3, true), QualityAction::Rebuild);
  EXPECT_EQ(s.tierIndex, 0);
  s.appliedResScale = kQualityTiers[0].res;
  s.appliedNative = true;
  const auto now = Clock::now();
  EXPECT_EQ(adaptQuality(s, 10, 100, now), QualityAction::Rebuild);  // frames too slow: a tier down
  EXPECT_EQ(s.tierIndex, 1);
  s.appliedResScale = kQualityTiers[1].res;
  s.appliedNative = false;
  EXPECT_EQ(applyQualityPreference(s, 3, true), QualityAction::Rebuild);
  EXPECT_EQ(s.tierIndex, 0);
  EXPECT_TRUE(s.autoDowngrade);
}

TEST(QualityAdaptation, ClimbsOneTierPerThreeGoodWindowsUpToTheCeiling) {
  QualityState s = builtAt(2);  // stepped down from the best level's tier
  s.qualityCeiling = 0;
  auto now = Clock::now();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(adaptQuality(s, 24, 100, now), QualityAction::None);
  EXPECT_EQ(adaptQuality(s, 24, 100, now), QualityAction::Rebuild);
  EXPECT_EQ(s.tierIndex, 1);
  s.appliedResScale = kQualityTiers[1].res;
  for (int i = 0; i < 2; ++i) adaptQuality(s, 30, 100, now);
  // A second size change within 6 s only re-tunes the encoders.
  EXPECT_EQ(adaptQuality(s, 30, 100, now + std::chrono::seconds(1)), QualityAction::Retune);
  EXPECT_EQ(s.tierIndex, 0);
  EXPECT_NEAR(s.appliedResScale, 0.85, 1e-9);  // picture size kept
  for (int i = 0; i < 3; ++i) adaptQuality(s, 30, 100, now);
  EXPECT_EQ(s.tierIndex, 0);  // never past the ceiling
}

TEST(QualityAdaptation, WindowTable) {
  struct Case {
    int tier, fps, gap;
    int wantTier;
    int wantGood;
  };
  const Case cases[] = {
      {0, 14, 100, 1, 0},   // below half of 30
      {0, 15, 100, 0, 0},   // between half and good: count reset
      {0, 25, 100, 0, 1},   // good window counted
      {2, 11, 499, 3, 0},
      {2, 20, 499, 2, 1},
      {3, 5, 0, 3, 0},      // already worst
      {1, 15, 500, 1, 0},   // late but fast enough: neither
      {1, 15, 1500, 1, 0},
      {1, 15, 1501, 2, 0},  // one tier
      {0, 30, 3001, 2, 0},  // two tiers
      {2, 30, 5000, 3, 0},  // never past 3
      {1, 14, 800, 2, 0},
  };
  for (const auto& c : cases) {
    QualityState s = builtAt(c.tier);
    s.goodWindows = c.wantGood == 1 ? 0 : 1;
    s.qualityCeiling = 0;
    adaptQuality(s, c.fps, c.gap, Clock::now());
    EXPECT_EQ(s.tierIndex, c.wantTier) << c.tier << " " << c.fps << " " << c.gap;
    EXPECT_EQ(s.goodWindows, c.wantGood) << c.tier << " " << c.fps << " " << c.gap;
  }
}

TEST(QualityAdaptation, OffChangesNothing) {
  QualityState s = builtAt(1);
  s.autoDowngrade = false;
  EXPECT_EQ(adaptQuality(s, 0, 9000, Clock::now()), QualityAction::None);
  EXPECT_EQ(s.tierIndex, 1);
}

TEST(QualityAdaptation, SameSizeStepOnlyRetunes) {
  QualityState s = builtAt(2);
  s.appliedResScale = kQualityTiers[3].res;  // built with tier 3's size
  EXPECT_EQ(adaptQuality(s, 1, 100, Clock::now()), QualityAction::Retune);
  EXPECT_EQ(s.lastResRebuild, Clock::time_point::min());
}
}  // namespace
