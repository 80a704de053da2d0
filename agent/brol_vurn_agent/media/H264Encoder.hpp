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
#include "media/MediaTypes.hpp"

class H264Encoder {
 public:
  struct Output {
    std::vector<uint8_t> annexB;
    bool key = false;
  };

  static constexpr int kMaxKeyFrameInterval = 240;      // frames
  static constexpr int64_t kMaxKeyFrameSpacingMs = 4000;  // 4 s
  static constexpr int kExpectedFrameRate = 60;
  // Unchanged macroblocks: their quantizer offset, and every how many pictures each row
  // of them is analysed anyway (see create()).
  static constexpr float kUnchangedQpOffset = 10;
  static constexpr int kRefineEvery = 8;

  // Base bitrate by pixel count (bit/s).
  static int baseBitrateFor(int width, int height);

  // Without a preset: superfast tuned for screen pictures (see create()), which takes
  // the macroblocks a picture did not change over from the previous one; with one,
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

  // Encodes one picture (presentation time in ms). `changes` says where it may differ
  // from the previous picture given to this encoder (anywhere by default). An error
  // string when libx264 fails; no value when the encoder gave nothing back for this
  // picture.
  std::expected<std::optional<Output>, std::string> encode(const I420Buffer& picture, int64_t ptsMs, bool forceKey,
                                                           const ChangedArea& changes = {});
  // Average bitrate (bit/s) with VBV [bitrate, 1 s], and the expected frame rate.
  void reconfigure(int bitrate, int fps);

 private:
  H264Encoder() = default;
  // Fills the per-macroblock flags and quantizer offsets of a picture that changed only
  // in `changes`, and hands them to `picture`.
  void markUnchanged(const ChangedArea& changes, struct x264_picture_t& picture);
  struct x264_t* encoder_ = nullptr;
  bool takesUnchangedOver_ = false;
  std::vector<uint8_t> macroblockFlags_;
  std::vector<float> macroblockQpOffsets_;
  int refineRow_ = 0;
  int width_ = 0, height_ = 0;
  int baseBitrate_ = 0, bitrate_ = 0, frameRate_ = kExpectedFrameRate;
  std::vector<uint8_t> sps_, pps_;
  int64_t lastKeyPtsMs_ = INT64_MIN;
  int64_t lastInputPts_ = INT64_MIN;
};
