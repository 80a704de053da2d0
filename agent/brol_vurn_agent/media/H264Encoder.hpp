#pragma once
// libx264 wrapper for live streaming: Main profile, no B-frames, zero latency, BT.709,
// average bitrate with a one-second VBV; output in Annex-B with SPS and PPS in front
// of every key frame.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/I420Converter.hpp"

class H264Encoder {
 public:
  struct Output {
    std::vector<uint8_t> annexB;
    bool key = false;
  };

  static constexpr int kMaxKeyFrameInterval = 240;      // frames
  static constexpr int64_t kMaxKeyFrameSpacingMs = 4000;  // 4 s
  static constexpr int kExpectedFrameRate = 60;

  // Base bitrate by pixel count (bit/s).
  static int baseBitrateFor(int width, int height);

  // Without a preset: superfast tuned for screen pictures (see create()); with one,
  // x264's preset as it stands.
  static std::expected<std::unique_ptr<H264Encoder>, std::string> create(int width, int height,
                                                                         const char* preset = nullptr);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int baseBitrate() const { return baseBitrate_; }
  int bitrate() const { return bitrate_; }
  int frameRate() const { return frameRate_; }

  // Encodes one picture (presentation time in ms). An error string when libx264 fails;
  // no value when the encoder gave nothing back for this picture.
  std::expected<std::optional<Output>, std::string> encode(const I420Buffer& picture, int64_t ptsMs, bool forceKey);
  // Average bitrate (bit/s) with VBV [bitrate, 1 s], and the expected frame rate.
  void reconfigure(int bitrate, int fps);

 private:
  H264Encoder() = default;
  struct x264_t* encoder_ = nullptr;
  int width_ = 0, height_ = 0;
  int baseBitrate_ = 0, bitrate_ = 0, frameRate_ = kExpectedFrameRate;
  std::vector<uint8_t> sps_, pps_;
  int64_t lastKeyPtsMs_ = INT64_MIN;
  int64_t lastInputPts_ = INT64_MIN;
};
