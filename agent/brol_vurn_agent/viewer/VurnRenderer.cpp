#include "viewer/VurnRenderer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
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

// Rows [first, end) of a picture, in order.
using Slices = std::vector<std::pair<int, int>>;
// From this many rows to convert on, the helper thread converts half of them.
constexpr int kShareFrom = 64;

// The format a picture is scaled in: its own colours with a chroma row for every row
// (swscale writes the rows of a slice of a picture with fewer chroma rows than rows in
// the wrong place, when the slice does not start at its top).
constexpr AVPixelFormat kScaledFormat = AV_PIX_FMT_YUV422P;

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

// The rows of `bands` as ranges [first, end) in a picture `height` rows high, in order,
// each widened to multiples of `align` (the last may end at the bottom) and joined where
// they then meet.
Slices alignedRows(const QRegion& bands, int height, int align) {
  Slices out;
  for (const QRect& band : bands) {
    const int first = band.top() / align * align;
    const int end = std::min(height, (band.bottom() + align) / align * align);
    if (!out.empty() && first <= out.back().second) {
      out.back().second = std::max(out.back().second, end);
    } else if (end > first) {
      out.emplace_back(first, end);
    }
  }
  return out;
}

// Splits `slices` into two shares of about as many rows each (cut on multiples of
// `align`); all in the first when there are fewer than `least` rows.
std::pair<Slices, Slices> halves(const Slices& slices, int align, int least) {
  int rows = 0;
  for (const auto& [first, end] : slices) rows += end - first;
  if (rows < least) return {slices, {}};
  std::pair<Slices, Slices> out;
  int left = (rows / 2 + align - 1) / align * align;
  for (const auto& [first, end] : slices) {
    if (left <= 0) {
      out.second.emplace_back(first, end);
    } else if (end - first <= left) {
      out.first.emplace_back(first, end);
      left -= end - first;
    } else {
      out.first.emplace_back(first, first + left);
      out.second.emplace_back(first + left, end);
      left = 0;
    }
  }
  return out;
}

// Writes the rows `slices` of `dst` from `src` with `context` (made for their sizes and
// formats); swscale reads what it needs of `src` for them.
bool swscaleRows(SwsContext* context, const AVFrame* src, AVFrame* dst, const Slices& slices) {
  bool ok = sws_frame_start(context, dst, src) >= 0 && sws_send_slice(context, 0, static_cast<unsigned>(src->height)) >= 0;
  for (const auto& [first, end] : slices) {
    if (!ok) break;
    ok = sws_receive_slice(context, static_cast<unsigned>(first), static_cast<unsigned>(end - first)) >= 0;
  }
  sws_frame_end(context);
  return ok;
}

AVPixelFormat pickVaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  return formats[0];
}
}  // namespace

// The swscale contexts of one thread's share of a picture's rows (a context serves one
// thread at a time).
struct VurnRenderer::Converters {
  SwsContext* scaler = nullptr;  // the picture to its shown size, in its own colours
  SwsContext* toRgb = nullptr;   // a picture at its shown size to BGRA
  ~Converters() {
    sws_freeContext(scaler);
    sws_freeContext(toRgb);
  }
  // Sets them up for `picture` shown at `out`: scaled first when `out` is smaller.
  bool prepare(const AVFrame* picture, QSize out) {
    const int w = picture->width, h = picture->height;
    const auto format = static_cast<AVPixelFormat>(picture->format);
    const int range = picture->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    const int* yuv = sws_getCoefficients(picture->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    AVPixelFormat shown = format;
    if (out != QSize(w, h)) {
      scaler = sws_getCachedContext(scaler, w, h, format, out.width(), out.height(), kScaledFormat, kScaleFilter,
                                    nullptr, nullptr, nullptr);
      if (!scaler) return false;
      sws_setColorspaceDetails(scaler, yuv, range, yuv, range, 0, 1 << 16, 1 << 16);
      shown = kScaledFormat;
    }
    toRgb = sws_getCachedContext(toRgb, out.width(), out.height(), shown, out.width(), out.height(), AV_PIX_FMT_BGRA,
                                 SWS_POINT, nullptr, nullptr, nullptr);
    if (!toRgb) return false;
    sws_setColorspaceDetails(toRgb, yuv, range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    return true;
  }
  // What the first and the number of the rows of a slice must be multiples of.
  int alignment(bool scaled) const {
    int align = static_cast<int>(sws_receive_slice_alignment(toRgb));
    if (scaled) align = std::max(align, static_cast<int>(sws_receive_slice_alignment(scaler)));
    return std::max(1, align);
  }
  // Writes the rows `slices` of `rgb` from `picture`, through `scaled` when not null.
  bool run(const AVFrame* picture, AVFrame* scaled, AVFrame* rgb, const Slices& slices) const {
    if (slices.empty()) return true;
    return (!scaled || swscaleRows(scaler, picture, scaled, slices)) &&
           swscaleRows(toRgb, scaled ? scaled : picture, rgb, slices);
  }
};

// A thread of the renderer's own that converts a share of a picture's rows while the
// render thread converts the rest.
class VurnRenderer::Helper {
 public:
  Helper() : thread_([this] { loop(); }) { pthread_setname_np(thread_.native_handle(), "vurn.convert"); }
  ~Helper() {
    {
      std::lock_guard l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void start(std::function<bool()> job) {
    std::lock_guard l(m_);
    job_ = std::move(job);
    result_.reset();
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || job_ != nullptr; });
      if (quit_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      l.unlock();
      const bool ok = job();
      l.lock();
      result_ = ok;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<bool()> job_;
  std::optional<bool> result_;
  bool quit_ = false;
  std::thread thread_;
};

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
  helper_.reset();
  av_frame_free(&scaled_);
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
    image = convertRows(picture, out, changed);
    if (image.isNull()) return false;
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

QImage VurnRenderer::convertRows(const AVFrame* picture, QSize out, const QRegion& rows) {
  // Scaled down, the picture is first scaled in its own colours (each pixel the average
  // of those it covers), then converted at the size it is shown at: both steps are
  // swscale's vector code, where scaling straight into BGRA is not.
  const bool scaled = out != QSize(picture->width, picture->height);
  for (auto& c : converters_) {
    if (!c) c = std::make_unique<Converters>();
  }
  if (!converters_[0]->prepare(picture, out) || (scaled && !scaledPictureOf(out))) {
    failed_.store(true);
    return {};
  }
  if (scaled) {
    scaled_->colorspace = picture->colorspace;
    scaled_->color_range = picture->color_range;
  }
  // B, G, R, 0xFF in memory (swscale's BGRA), in lines laid out as swscale writes them.
  const int stride = PictureMemory::stride(out.width() * 4);
  const size_t bytes = PictureMemory::size(stride, out.height());
  uint8_t* pixels = PictureMemory::allocateRaw(bytes);
  if (!pixels) return {};
  QImage image(
      pixels, out.width(), out.height(), stride, QImage::Format_RGB32,
      [](void* p) { PictureMemory::release(static_cast<uint8_t*>(p)); }, pixels);
  if (image.isNull()) {
    PictureMemory::release(pixels);
    return {};
  }
  // The destination as a frame that swscale writes into and never frees.
  AVFrame* rgb = av_frame_alloc();
  if (!rgb) return {};
  rgb->format = AV_PIX_FMT_BGRA;
  rgb->width = out.width();
  rgb->height = out.height();
  rgb->data[0] = pixels;
  rgb->linesize[0] = stride;
  rgb->buf[0] = av_buffer_create(pixels, bytes, [](void*, uint8_t*) {}, nullptr, 0);
  // Only the rows that changed are scaled and converted (swscale reads what it needs of
  // the picture for them), in pairs at least (a row's colours may come from the row
  // above); the others are those of the last picture converted. Many rows are shared
  // with the helper thread.
  const int align = std::max(2, converters_[0]->alignment(scaled));
  const Slices slices = alignedRows(rows, out.height(), align);
  auto [mine, theirs] = halves(slices, align, kShareFrom);
  bool ok = rgb->buf[0] != nullptr;
  if (ok && !theirs.empty() && converters_[1]->prepare(picture, out)) {
    if (!helper_) helper_ = std::make_unique<Helper>();
    helper_->start([c = converters_[1].get(), picture, scaled = scaled ? scaled_ : nullptr, rgb, theirs = theirs] {
      return c->run(picture, scaled, rgb, theirs);
    });
  } else {
    mine = slices;
    theirs.clear();
  }
  ok = ok && converters_[0]->run(picture, scaled ? scaled_ : nullptr, rgb, mine);
  if (!theirs.empty()) ok = helper_->wait() && ok;
  av_frame_free(&rgb);
  if (!ok) {
    failed_.store(true);
    return {};
  }
  const size_t lineBytes = static_cast<size_t>(out.width()) * 4;
  int y = 0;
  for (const auto& [first, end] : slices) {
    for (; y < first; ++y) std::memcpy(pixels + static_cast<ptrdiff_t>(y) * stride, converted_.constScanLine(y), lineBytes);
    y = end;
  }
  for (; y < out.height(); ++y) std::memcpy(pixels + static_cast<ptrdiff_t>(y) * stride, converted_.constScanLine(y), lineBytes);
  return image;
}

bool VurnRenderer::scaledPictureOf(QSize size) {
  if (scaled_ && scaled_->width == size.width() && scaled_->height == size.height()) return true;
  av_frame_free(&scaled_);
  scaled_ = av_frame_alloc();
  if (!scaled_) return false;
  scaled_->format = kScaledFormat;
  scaled_->width = size.width();
  scaled_->height = size.height();
  if (av_frame_get_buffer(scaled_, PictureMemory::kAlignment) >= 0) return true;
  av_frame_free(&scaled_);
  return false;
}
