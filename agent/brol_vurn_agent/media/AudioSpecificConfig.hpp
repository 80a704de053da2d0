#pragma once
// The 2-byte MPEG-4 AudioSpecificConfig of an AAC-LC stream: object type 2, the sample
// rate's index in the MPEG-4 table (3, i.e. 48000, for a rate not in it) and the
// channel count raised to 1 and capped at 7. 48 kHz stereo gives 11 90.
#include <array>
#include <cstdint>

std::array<uint8_t, 2> aacAudioSpecificConfig(int sampleRate, int channels);
