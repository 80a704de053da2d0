/*
 * Packs the codec bytes from a table lookup and a channel clamp, with no failure path.
 */
#include "media/AudioSpecificConfig.hpp"

#include <algorithm>

std::array<uint8_t, 2> aacAudioSpecificConfig(int sampleRate, int channels) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  int index = 3;
  for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i)
    if (kRates[i] == sampleRate) index = i;
  const int ch = std::clamp(channels, 1, 7);
  // The index's four bits straddle the two bytes: 44100 Hz mono has index 4, giving 12 08.
  return {static_cast<uint8_t>(0x10 | (index >> 1)), static_cast<uint8_t>(((index & 1) << 7) | (ch << 3))};
}
