#include "viewer/VurnRenderer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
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
// more than kMaxBands) in which two pictures of one size, format and colours differ; empty
// when they are the same, the whole picture when they cannot be compared.
constexpr int kMaxBands = 32;
QRegion changedRows(const AVFrame* now, const AVFrame* before) {
  const QRegion whole(0, 0, now->width, now->height);
  if (!before || before->width != now->width || before->height != now->height || before->format != now->format ||
      before->colorspace != now->colorspace || before->color_range != now->color_range)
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

// The filter of a picture scaled down for the view: each pixel the average of the area
// it covers, so that a line one pixel wide still darkens the row it falls in.
constexpr int kScaleFilter = SWS_AREA;

// The bands of a picture scaled from `from` to `to` that show the bands `changed` of the
// picture before scaling: their rows scaled, widened by the reach of the filter (and of
// the chroma rows, which cover two picture rows each).
QRegion scaledBands(const QRegion& changed, QSize from, QSize to) {
  constexpr int kReach = 2;
  QRegion out;
  for (const QRect& band : changed) {
    const double top = std::max(0, band.top() - kReach) * double(to.height()) / from.height();
    const double bottom = std::min(from.height(), band.bottom() + 1 + kReach) * double(to.height()) / from.height();
    const int first = std::max(0, static_cast<int>(std::floor(top)) - kReach);
    const int last = std::min(to.height(), static_cast<int>(std::ceil(bottom)) + kReach);
    if (last > first) out += QRect(0, first, to.width(), last - first);
  }
  return out;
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
  if (picture->width <= 0 || picture->height <= 0) return;
  if (!convert(picture, changedRows(picture, previous_))) return;
  pictures_.fetch_add(1);
  if (!previous_) previous_ = av_frame_alloc();
  if (previous_) {
    av_frame_unref(previous_);
    if (av_frame_ref(previous_, picture) < 0) av_frame_free(&previous_);
  }
}

void VurnRenderer::refresh() {
  if (!previous_ || previous_->width <= 0 || previous_->height <= 0) return;
  const QSize whole(previous_->width, previous_->height);
  if (shownSize(whole, viewArea()) == converted_.size()) return;
  convert(previous_, QRegion(QRect(QPoint(0, 0), whole)));
}

void VurnRenderer::setViewArea(QSize devicePixels) {
  const uint64_t w = static_cast<uint32_t>(std::max(0, devicePixels.width()));
  const uint64_t h = static_cast<uint32_t>(std::max(0, devicePixels.height()));
  viewArea_.store(w << 32 | h);
}

QSize VurnRenderer::viewArea() const {
  const uint64_t v = viewArea_.load();
  return QSize(static_cast<int>(v >> 32), static_cast<int>(v & 0xFFFFFFFFu));
}

QSize VurnRenderer::shownSize(QSize picture, QSize area) {
  if (area.isEmpty() || picture.isEmpty()) return picture;
  const double scale = std::min(double(area.width()) / picture.width(), double(area.height()) / picture.height());
  if (scale >= 1.0) return picture;
  return QSize(std::clamp(static_cast<int>(std::lround(picture.width() * scale)), 1, picture.width()),
               std::clamp(static_cast<int>(std::lround(picture.height() * scale)), 1, picture.height()));
}

bool VurnRenderer::convert(const AVFrame* picture, const QRegion& changedInPicture) {
  const int w = picture->width, h = picture->height;
  const QSize out = shownSize(QSize(w, h), viewArea());
  const bool scaled = out != QSize(w, h);
  // The rows of the result that may differ from the last picture converted; the others
  // are copied from it.
  const bool whole = converted_.size() != out;
  const QRegion changed = whole    ? QRegion(0, 0, out.width(), out.height())
                          : scaled ? scaledBands(changedInPicture, QSize(w, h), out)
                                   : changedInPicture;
  QImage image = converted_;  // nothing changed: the same picture again
  if (!changed.isEmpty()) {
    const auto format = static_cast<AVPixelFormat>(picture->format);
    // At its own size each pixel is converted as it is; scaled down, each pixel of the
    // result is the average of the pixels it covers.
    sws_ = sws_getCachedContext(sws_, w, h, format, out.width(), out.height(), AV_PIX_FMT_BGRA,
                                scaled ? kScaleFilter : SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) {
      failed_.store(true);
      return false;
    }
    const int* in = sws_getCoefficients(picture->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws_, in, picture->color_range == AVCOL_RANGE_JPEG ? 1 : 0, rgb, 1, 0, 1 << 16, 1 << 16);
    // B, G, R, 0xFF in memory (swscale's BGRA), in lines laid out as swscale writes them.
    const int stride = PictureMemory::stride(out.width() * 4);
    const size_t bytes = PictureMemory::size(stride, out.height());
    uint8_t* pixels = PictureMemory::allocateRaw(bytes);
    if (!pixels) return false;
    image = QImage(
        pixels, out.width(), out.height(), stride, QImage::Format_RGB32,
        [](void* p) { PictureMemory::release(static_cast<uint8_t*>(p)); }, pixels);
    if (image.isNull()) {
      PictureMemory::release(pixels);
      return false;
    }
    if (!scaleRows(picture, pixels, stride, bytes, out, changed)) {
      failed_.store(true);
      return false;
    }
  }
  converted_ = image;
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
  return true;
}

bool VurnRenderer::scaleRows(const AVFrame* picture, uint8_t* pixels, int stride, size_t bytes, QSize out,
                             const QRegion& rows) {
  // The destination as a frame that swscale writes into and never frees.
  AVFrame* dst = av_frame_alloc();
  if (!dst) return false;
  dst->format = AV_PIX_FMT_BGRA;
  dst->width = out.width();
  dst->height = out.height();
  dst->data[0] = pixels;
  dst->linesize[0] = stride;
  dst->buf[0] = av_buffer_create(pixels, bytes, [](void*, uint8_t*) {}, nullptr, 0);
  bool ok = dst->buf[0] && sws_frame_start(sws_, dst, picture) >= 0;
  if (ok) ok = sws_send_slice(sws_, 0, static_cast<unsigned>(picture->height)) >= 0;
  // Only the rows that changed are converted (swscale reads what it needs of the picture
  // for them); the others are those of the last picture converted.
  const int align = ok ? std::max(1, static_cast<int>(sws_receive_slice_alignment(sws_))) : 1;
  std::vector<bool> converted(static_cast<size_t>(out.height()), false);
  for (const QRect& band : rows) {
    if (!ok) break;
    const int first = band.top() / align * align;
    const int end = std::min(out.height(), (band.bottom() + 1 + align - 1) / align * align);
    ok = sws_receive_slice(sws_, static_cast<unsigned>(first), static_cast<unsigned>(end - first)) >= 0;
    std::fill(converted.begin() + first, converted.begin() + end, true);
  }
  if (dst->buf[0]) sws_frame_end(sws_);
  av_frame_free(&dst);
  if (!ok) return false;
  const size_t lineBytes = static_cast<size_t>(out.width()) * 4;
  for (int y = 0; y < out.height(); ++y)
    if (!converted[static_cast<size_t>(y)])
      std::memcpy(pixels + static_cast<ptrdiff_t>(y) * stride, converted_.constScanLine(y), lineBytes);
  return true;
}
