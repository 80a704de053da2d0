/*
 * Checks the conversion of video samples from length-prefixed units to an Annex B stream, where
 * the start code 0, 0, 0, 1 precedes each unit, by comparing whole outputs with and without
 * parameter sets.
 */
#include "media/AnnexB.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {
using Bytes = std::vector<uint8_t>;

// Puts each unit's size before it as four bytes, highest first: {0x41, 1} becomes 0, 0, 0, 2,
// 0x41, 1.
Bytes prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    const auto n = static_cast<uint32_t>(u.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(AnnexB, KeyFrameCarriesParameterSetsFirst) {
  const Bytes sps{0x67, 1, 2}, pps{0x68, 3}, idr{0x65, 9, 9, 9};
  const std::array<std::span<const uint8_t>, 2> sets{std::span<const uint8_t>(sps), std::span<const uint8_t>(pps)};
  EXPECT_EQ(annexBFromLengthPrefixed(prefixed({idr}), sets),
            (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9, 9}));
}

TEST(AnnexB, Walk) {
  struct Case {
    const char* name;
    Bytes sample;
    Bytes want;
  };
  Bytes truncated = prefixed({{0x41, 1}});
  // The prefix says 9 but one byte follows: the walk stops there and keeps the complete unit
  // before it.
  truncated.insert(truncated.end(), {0, 0, 0, 9, 0x41});  // announces more than remains
  const Case cases[] = {
      {"delta frame, two units", prefixed({{0x41, 1}, {0x41, 2, 3}}), {0, 0, 0, 1, 0x41, 1, 0, 0, 0, 1, 0x41, 2, 3}},
      {"last prefix overruns", truncated, {0, 0, 0, 1, 0x41, 1}},
      {"zero-length unit leaves no bare start code", prefixed({{}, {0x41, 7}, {}}), {0, 0, 0, 1, 0x41, 7}},
      {"empty", {}, {}},
      {"short tail", {0, 0, 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(annexBFromLengthPrefixed(c.sample), c.want) << c.name;
}

TEST(AnnexB, EmptyParameterSetIsSkipped) {
  const Bytes sps{0x67}, empty;
  const std::array<std::span<const uint8_t>, 2> sets{std::span<const uint8_t>(sps), std::span<const uint8_t>(empty)};
  // Sets are written even for an empty sample, and the empty set gets no start code.
  EXPECT_EQ(annexBFromLengthPrefixed({}, sets), (Bytes{0, 0, 0, 1, 0x67}));
}
}  // namespace
