#include "media/H264Encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "media/AnnexB.hpp"

extern "C" {
#include <x264.h>
}

namespace {
constexpr const char* kDefaultPreset = "superfast";

std::vector<uint8_t> stripLengthPrefix(const x264_nal_t& nal) {
  if (nal.i_payload <= 4) return {};
  return {nal.p_payload + 4, nal.p_payload + nal.i_payload};
}
}  // namespace

int H264Encoder::baseBitrateFor(int width, int height) {
  const int64_t pixels = int64_t{width} * height;
  if (pixels <= 1'024'000) return 4'000'000;
  if (pixels <= 2'621'440) return 8'000'000;
  return 12'000'000;
}

std::expected<std::unique_ptr<H264Encoder>, std::string> H264Encoder::create(int width, int height,
                                                                               const char* preset) {
  if (width < 2 || height < 2) return std::unexpected(fmt::format("x264_encoder_open failed: bad size {}x{}", width, height));
  x264_param_t p;
  if (x264_param_default_preset(&p, preset ? preset : kDefaultPreset, "zerolatency") < 0)
    return std::unexpected(std::string("x264_encoder_open failed: bad preset"));
  std::unique_ptr<H264Encoder> self(new H264Encoder());
  self->width_ = width;
  self->height_ = height;
  self->baseBitrate_ = self->bitrate_ = baseBitrateFor(width, height);

  p.i_log_level = X264_LOG_ERROR;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_bframe = 0;
  p.i_keyint_max = kMaxKeyFrameInterval;
  p.i_fps_num = kExpectedFrameRate;
  p.i_fps_den = 1;
  // Constant frame rate: variable-rate input makes libx264 hold every frame back until
  // the next one arrives. The expected rate follows the stream's tier (reconfigure).
  p.b_vfr_input = 0;
  p.b_repeat_headers = 0;  // parameter sets are put in front of key frames by us
  p.b_annexb = 0;          // 4-byte length prefixes; converted when emitted
  p.vui.i_colorprim = 1;   // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  const int kbps = self->baseBitrate_ / 1000;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  if (!preset) {
    // Screen pictures move by whole pixels: without sub-pixel refinement and weighted
    // prediction the encoder spends about a sixth less time per 1080p picture, for about
    // 0.3 dB of PSNR at the same bitrate. The slices of one picture are encoded on as
    // many threads as this process may use (zerolatency's sliced threads).
    p.analyse.i_subpel_refine = 0;
    p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
    // Screen pictures change in places, and the caller says where (encode()): x264 takes
    // a macroblock flagged constant over from the previous picture without analysing it,
    // as long as the previous picture coded it with a quantizer no finer than this one's.
    // Unchanged macroblocks get a quantizer offset that keeps them taken over while the
    // average bitrate lowers the quantizer of a still screen. What changed, and one row of
    // macroblocks in kRefineEvery (a different one each picture), are analysed as before:
    // still parts keep sharpening row by row, and a change nobody reported shows after at
    // most kRefineEvery pictures. Analysing every macroblock of every picture instead costs
    // about as much as a picture that changed everywhere. The offsets need adaptive
    // quantization, which superfast has.
    p.analyse.b_mb_info = 1;
  }
  if (x264_param_apply_profile(&p, "main") < 0)
    return std::unexpected(std::string("x264_encoder_open failed: profile"));

  self->encoder_ = x264_encoder_open(&p);
  if (!self->encoder_) return std::unexpected(std::string("x264_encoder_open failed"));
  x264_param_t opened;
  x264_encoder_parameters(self->encoder_, &opened);
  self->takesUnchangedOver_ = opened.analyse.b_mb_info && opened.rc.i_aq_mode != X264_AQ_NONE;

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(self->encoder_, &nals, &count) < 0)
    return std::unexpected(std::string("x264_encoder_headers failed"));
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS) self->sps_ = stripLengthPrefix(nals[i]);
    if (nals[i].i_type == NAL_PPS) self->pps_ = stripLengthPrefix(nals[i]);
  }
  return self;
}

H264Encoder::~H264Encoder() {
  if (encoder_) x264_encoder_close(encoder_);
}

void H264Encoder::markUnchanged(const ChangedArea& changes, x264_picture_t& picture) {
  const int columns = (width_ + 15) / 16, rows = (height_ + 15) / 16;
  macroblockFlags_.assign(static_cast<size_t>(columns) * rows, X264_MBINFO_CONSTANT);
  macroblockQpOffsets_.assign(macroblockFlags_.size(), kUnchangedQpOffset);
  auto analyse = [&](int column, int row) {
    const size_t i = static_cast<size_t>(row) * columns + column;
    macroblockFlags_[i] = 0;
    macroblockQpOffsets_[i] = 0;
  };
  for (const PixelRect& r : changes.rects) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + std::max(r.width, 0), width_), y1 = std::min(r.y + std::max(r.height, 0), height_);
    if (x0 >= x1 || y0 >= y1) continue;
    for (int row = y0 / 16; row <= (y1 - 1) / 16; ++row)
      for (int column = x0 / 16; column <= (x1 - 1) / 16; ++column) analyse(column, row);
  }
  for (int row = refineRow_; row < rows; row += kRefineEvery)
    for (int column = 0; column < columns; ++column) analyse(column, row);
  refineRow_ = (refineRow_ + 1) % kRefineEvery;
  picture.prop.mb_info = macroblockFlags_.data();
  picture.prop.quant_offsets = macroblockQpOffsets_.data();
}

std::expected<std::optional<H264Encoder::Output>, std::string> H264Encoder::encode(const I420Buffer& picture,
                                                                                  int64_t ptsMs, bool forceKey,
                                                                                  const ChangedArea& changes) {
  if (picture.width != width_ || picture.height != height_ || !picture.planes[0])
    return std::unexpected(std::string("picture size does not match the encoder"));
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    in.img.plane[i] = picture.planes[i];
    in.img.i_stride[i] = picture.strides[i];
  }
  // libx264 wants strictly increasing time stamps.
  int64_t pts = ptsMs <= lastInputPts_ ? lastInputPts_ + 1 : ptsMs;
  lastInputPts_ = pts;
  in.i_pts = pts;
  if (lastKeyPtsMs_ != INT64_MIN && ptsMs - lastKeyPtsMs_ >= kMaxKeyFrameSpacingMs) forceKey = true;
  in.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (takesUnchangedOver_ && !forceKey && !changes.everywhere) markUnchanged(changes, in);

  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  if (size < 0) return std::unexpected(fmt::format("x264_encoder_encode failed: {}", size));
  if (size == 0 || count == 0) return std::optional<Output>{};

  Output result;
  result.key = out.b_keyframe != 0;
  const std::array<std::span<const uint8_t>, 2> sets{std::span<const uint8_t>(sps_), std::span<const uint8_t>(pps_)};
  result.annexB = annexBFromLengthPrefixed(std::span<const uint8_t>(nals[0].p_payload, static_cast<size_t>(size)),
                                           result.key ? std::span<const std::span<const uint8_t>>(sets)
                                                      : std::span<const std::span<const uint8_t>>());
  if (result.key) lastKeyPtsMs_ = ptsMs;
  if (result.annexB.empty()) return std::optional<Output>{};
  return std::optional<Output>(std::move(result));
}

void H264Encoder::reconfigure(int bitrate, int fps) {
  x264_param_t p;
  x264_encoder_parameters(encoder_, &p);
  const int kbps = std::max(1, bitrate / 1000);
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  if (x264_encoder_reconfig(encoder_, &p) == 0) {
    bitrate_ = bitrate;
    frameRate_ = fps;
  }
}
