#include "viewer/VurnRenderer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "brolvane/common/log.hpp"
#include "media/PictureMemory.hpp"
#include "viewer/H264AnnexB.hpp"

namespace {
constexpr int kSeiType = 6, kSpsType = 7, kPpsType = 8;

// The avcC record of one SPS and one PPS with 4-byte unit lengths; empty when the SPS
// is too short to carry its profile and level or a set is too long for its field.
std::vector<uint8_t> avcDecoderConfiguration(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return {};
  std::vector<uint8_t> out{1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  out.push_back(static_cast<uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<uint8_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

// The rows (as full-width bands; one band from the first to the last when there would be
// more than kMaxBands) in which two pictures of one size and format differ; empty when
// they are the same, the whole picture when they cannot be compared.
constexpr int kMaxBands = 32;
QRegion changedRows(const AVFrame* now, const AVFrame* before) {
  const QRegion whole(0, 0, now->width, now->height);
  if (!before || before->width != now->width || before->height != now->height || before->format != now->format)
    return whole;
  const auto format = static_cast<AVPixelFormat>(now->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) != 0) return whole;
  std::vector<bool> changed(static_cast<size_t>(now->height), false);
  for (int plane = 0; plane < 4 && now->data[plane]; ++plane) {
    const int bytes = av_image_get_linesize(format, now->width, plane);
    if (bytes <= 0 || !before->data[plane]) return whole;
    const int shift = plane == 0 || plane == 3 ? 0 : desc->log2_chroma_h;
    const int rows = AV_CEIL_RSHIFT(now->height, shift);
    for (int row = 0; row < rows; ++row) {
      if (std::memcmp(now->data[plane] + static_cast<ptrdiff_t>(row) * now->linesize[plane],
                      before->data[plane] + static_cast<ptrdiff_t>(row) * before->linesize[plane],
                      static_cast<size_t>(bytes)) == 0)
        continue;
      for (int y = row << shift; y < std::min(now->height, (row + 1) << shift); ++y) changed[static_cast<size_t>(y)] = true;
    }
  }
  QRegion out;
  for (int y = 0; y < now->height;) {
    if (!changed[static_cast<size_t>(y)]) {
      ++y;
      continue;
    }
    const int top = y;
    while (y < now->height && changed[static_cast<size_t>(y)]) ++y;
    out += QRect(0, top, now->width, y - top);
  }
  return out.rectCount() > kMaxBands ? QRegion(out.boundingRect()) : out;
}

AVPixelFormat pickVaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  return formats[0];
}
}  // namespace

struct VurnRenderer::Decoder {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  bool hardware = false;
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

VurnRenderer::VurnRenderer() : VurnRenderer(Options{}) {}
VurnRenderer::VurnRenderer(Options options) : options_(options) {}

VurnRenderer::~VurnRenderer() {
  decoder_.reset();
  sws_freeContext(sws_);
  av_frame_free(&transfer_);
  av_frame_free(&previous_);
  av_buffer_unref(&hwDevice_);
}

void VurnRenderer::reset() {
  resetPending_.store(true);
  failed_.store(false);
  resets_.fetch_add(1);
}

std::optional<std::string> VurnRenderer::decoderError() const {
  std::lock_guard lock(lock_);
  return openError_;
}

bool VurnRenderer::hasDecoder() const { return decoder_ != nullptr; }
bool VurnRenderer::hardware() const { return decoder_ && decoder_->hardware; }

VurnRenderer::Size VurnRenderer::videoSize() const {
  std::lock_guard lock(lock_);
  return size_;
}

QImage VurnRenderer::takePicture(QRegion* changed) {
  std::lock_guard lock(lock_);
  QImage out;
  out.swap(latest_);
  if (changed) *changed = changedSinceTaken_;
  changedSinceTaken_ = QRegion();
  return out;
}

void VurnRenderer::applyPendingReset() {
  if (!resetPending_.exchange(false)) return;
  decoder_.reset();
  sps_.clear();
  pps_.clear();
}

void VurnRenderer::render(std::span<const uint8_t> accessUnit, uint64_t ptsMs) {
  applyPendingReset();
  std::vector<std::vector<uint8_t>> vcl;
  for (auto& unit : H264AnnexB::nalUnits(accessUnit)) {
    switch (H264AnnexB::nalType(unit)) {
      case -1:
      case kSeiType:
        break;
      case kSpsType:
        sps_ = std::move(unit);
        break;
      case kPpsType:
        pps_ = std::move(unit);
        break;
      default:
        vcl.push_back(std::move(unit));
    }
  }
  if (!sps_.empty() && !pps_.empty() && !decoder_) openDecoder();
  if (!decoder_ || vcl.empty()) return;
  const int64_t pts = ptsMs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(ptsMs);
  decode(H264AnnexB::avccPayload(vcl), pts);
}

namespace {
std::string avError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}
}  // namespace

void VurnRenderer::openDecoder() {
  bool onDevice = false;
  auto reason = tryOpen(options_.allowHardware && !hardwareBroken_, onDevice);
  if (reason && onDevice) {
    // The device is there but the decoder would not open on it: software from now on.
    hardwareFailed(reason->c_str());
    reason = tryOpen(false, onDevice);
  }
  if (reason) {
    decoderOpenFailed(std::move(*reason));
    return;
  }
  std::lock_guard lock(lock_);
  openError_.reset();
}

std::optional<std::string> VurnRenderer::tryOpen(bool hardware, bool& onDevice) {
  onDevice = false;
  const auto extradata = avcDecoderConfiguration(sps_, pps_);
  if (extradata.empty()) return "the stream's parameter sets are unusable";
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return "no H.264 decoder in this FFmpeg";
  auto d = std::make_unique<Decoder>();
  d->context = avcodec_alloc_context3(codec);
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->context || !d->packet || !d->frame) return avError(AVERROR(ENOMEM));
  AVCodecContext* c = d->context;
  c->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!c->extradata) return avError(AVERROR(ENOMEM));
  std::memcpy(c->extradata, extradata.data(), extradata.size());
  c->extradata_size = static_cast<int>(extradata.size());
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->thread_type = FF_THREAD_SLICE;  // frame threads hold pictures back
  c->thread_count = options_.threads;
  c->max_pixels = kMaxPixels;
  if (hardware) onDevice = d->hardware = options_.attachHardware ? options_.attachHardware(c) : attachVaapi(c);
  if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) return avError(rc);
  decoder_ = std::move(d);
  return std::nullopt;
}

bool VurnRenderer::attachVaapi(AVCodecContext* c) {
  if (!hardwareTried_) {
    hardwareTried_ = true;
    const int rc = av_hwdevice_ctx_create(&hwDevice_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (rc < 0) {
      brolvane::common::log::info("viewer", "no VAAPI device ({}), decoding H.264 in software", avError(rc));
      hwDevice_ = nullptr;
    }
  }
  if (!hwDevice_) return false;
  c->hw_device_ctx = av_buffer_ref(hwDevice_);
  c->get_format = pickVaapi;
  return c->hw_device_ctx != nullptr;
}

void VurnRenderer::hardwareFailed(const char* what) {
  if (hardwareBroken_) return;
  hardwareBroken_ = true;
  brolvane::common::log::info("viewer", "hardware H.264 decoding failed ({}), decoding in software", what);
}

void VurnRenderer::decoderOpenFailed(std::string reason) {
  {
    std::lock_guard lock(lock_);
    if (openError_ == reason) return;
    openError_ = reason;
  }
  brolvane::common::log::info("viewer", "no H.264 decoder: {}", reason);
  if (onDecoderError) onDecoderError(reason);
}

void VurnRenderer::decode(const std::vector<uint8_t>& payload, int64_t pts) {
  AVPacket* packet = decoder_->packet;
  if (payload.size() > static_cast<size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE) ||
      av_new_packet(packet, static_cast<int>(payload.size())) < 0) {
    failed_.store(true);
    return;
  }
  std::memcpy(packet->data, payload.data(), payload.size());
  packet->pts = pts;
  int rc = avcodec_send_packet(decoder_->context, packet);
  av_packet_unref(packet);
  if (rc < 0 && rc != AVERROR(EAGAIN)) {
    if (decoder_->hardware) hardwareFailed(avError(rc).c_str());
    failed_.store(true);
    return;
  }
  for (;;) {
    rc = avcodec_receive_frame(decoder_->context, decoder_->frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      if (decoder_->hardware) hardwareFailed(avError(rc).c_str());
      failed_.store(true);
      return;
    }
    present(decoder_->frame);
    av_frame_unref(decoder_->frame);
  }
}

void VurnRenderer::present(AVFrame* frame) {
  AVFrame* picture = frame;
  if (frame->format == AV_PIX_FMT_VAAPI) {
    if (!transfer_) transfer_ = av_frame_alloc();
    av_frame_unref(transfer_);
    if (!transfer_ || av_hwframe_transfer_data(transfer_, frame, 0) < 0) {
      hardwareFailed("picture transfer");
      failed_.store(true);
      return;
    }
    transfer_->color_range = frame->color_range;
    transfer_->colorspace = frame->colorspace;
    picture = transfer_;
  }
  const int w = picture->width, h = picture->height;
  if (w <= 0 || h <= 0) return;
  const auto format = static_cast<AVPixelFormat>(picture->format);
  sws_ = sws_getCachedContext(sws_, w, h, format, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws_) {
    failed_.store(true);
    return;
  }
  const int* in = sws_getCoefficients(picture->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
  const int* out = sws_getCoefficients(SWS_CS_DEFAULT);
  sws_setColorspaceDetails(sws_, in, picture->color_range == AVCOL_RANGE_JPEG ? 1 : 0, out, 1, 0, 1 << 16, 1 << 16);
  // B, G, R, 0xFF in memory (swscale's BGRA), in lines laid out as swscale writes them.
  const int stride = PictureMemory::stride(w * 4);
  uint8_t* pixels = PictureMemory::allocateRaw(PictureMemory::size(stride, h));
  if (!pixels) return;
  QImage image(
      pixels, w, h, stride, QImage::Format_RGB32, [](void* p) { PictureMemory::release(static_cast<uint8_t*>(p)); },
      pixels);
  if (image.isNull()) {
    PictureMemory::release(pixels);
    return;
  }
  uint8_t* dst[4] = {pixels, nullptr, nullptr, nullptr};
  int dstStride[4] = {stride, 0, 0, 0};
  sws_scale(sws_, picture->data, picture->linesize, 0, h, dst, dstStride);
  pictures_.fetch_add(1);
  const QRegion changed = changedRows(picture, previous_);
  if (!previous_) previous_ = av_frame_alloc();
  if (previous_) {
    av_frame_unref(previous_);
    if (av_frame_ref(previous_, picture) < 0) av_frame_free(&previous_);
  }
  bool sizeChanged = false;
  {
    std::lock_guard lock(lock_);
    const Size size{static_cast<double>(w), static_cast<double>(h)};
    sizeChanged = size != size_;
    size_ = size;
    // A picture not taken is replaced: what changed in it counts too.
    changedSinceTaken_ = latest_.isNull() || latest_.size() != image.size() ? changed : changedSinceTaken_ | changed;
    latest_ = std::move(image);
  }
  if (sizeChanged && onVideoSizeChanged) onVideoSizeChanged();
  if (onPicture) onPicture();
}
