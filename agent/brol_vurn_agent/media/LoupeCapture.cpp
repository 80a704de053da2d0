/*
 * Turns a rectangle of a display into square JPEG tiles at a limited rate. start() places a
 * grabber on the rectangle and moves it into a new thread, and from then on only that thread, in
 * run(), touches it. Other threads leave a new rectangle or the stop flag under mutex_ and nudge
 * wakeup_, and run() picks both up after each sleep.
 */
#include "media/LoupeCapture.hpp"

#include <pthread.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "media/PictureMemory.hpp"
#include "runtime/SerialQueue.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {
// `v` rounded to a whole number within [lo, hi]; lo for NaN.
int roundInto(double v, int lo, int hi) {
  // Comparisons with NaN are false, so the negated test catches it here. Clamping before rounding
  // also keeps the cast within int.
  if (!(v >= lo)) return lo;
  if (!(v <= hi)) return hi;
  return static_cast<int>(std::lround(v));
}
}  // namespace

TileEncoder::TileEncoder(int outputPixels, int quality) : outputPixels_(outputPixels), quality_(quality) {
  compressor_ = tjInitCompress();
  jpegCapacity_ = tjBufSize(outputPixels, outputPixels, TJSAMP_420);
  jpeg_ = tjAlloc(static_cast<int>(jpegCapacity_));
  // Y, then Cb and Cr at half the size each way, each in lines as swscale writes them.
  const int chroma = (outputPixels + 1) / 2;
  strides_[0] = PictureMemory::stride(outputPixels);
  strides_[1] = strides_[2] = PictureMemory::stride(chroma);
  const size_t luma = PictureMemory::size(strides_[0], outputPixels);
  const size_t chromaSize = PictureMemory::size(strides_[1], chroma);
  scaled_ = PictureMemory::allocate(luma + 2 * chromaSize);
  if (!scaled_) return;
  planes_[0] = scaled_.get();
  planes_[1] = planes_[0] + luma;
  planes_[2] = planes_[1] + chromaSize;
}

TileEncoder::~TileEncoder() {
  sws_freeContext(scaler_);
  if (compressor_) tjDestroy(compressor_);
  if (jpeg_) tjFree(jpeg_);
}

std::span<const uint8_t> TileEncoder::encode(const ScreenGrabber::Frame& frame) {
  if (!compressor_ || !jpeg_ || !scaled_ || !frame.bgrx || frame.width < 1 || frame.height < 1) return {};
  // Scaling straight into the JPEG's own colours (full-range BT.601 YCbCr, 4:2:0) is
  // several times faster than scaling BGRX into BGRX, and spares the encoder its
  // colour conversion.
  auto* cached = sws_getCachedContext(scaler_, frame.width, frame.height, AV_PIX_FMT_BGR0, outputPixels_,
                                      outputPixels_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!cached) return {};
  if (cached != scaler_) {
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    // Both ranges are full (1), brightness is 0, and contrast and saturation are 1.0 in 16.16
    // fixed point.
    sws_setColorspaceDetails(cached, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
  }
  scaler_ = cached;
  const uint8_t* src[4] = {frame.bgrx, nullptr, nullptr, nullptr};
  const int srcStride[4] = {frame.stride, 0, 0, 0};
  uint8_t* dst[4] = {planes_[0], planes_[1], planes_[2], nullptr};
  int dstStride[4] = {strides_[0], strides_[1], strides_[2], 0};
  if (sws_scale(scaler_, src, srcStride, 0, frame.height, dst, dstStride) <= 0) return {};
  const unsigned char* planes[3] = {planes_[0], planes_[1], planes_[2]};
  // The compressor overwrites this with the length of the image, so the capacity is put back
  // before each call.
  jpegSize_ = jpegCapacity_;
  if (tjCompressFromYUVPlanes(compressor_, planes, outputPixels_, dstStride, outputPixels_, TJSAMP_420, &jpeg_,
                              &jpegSize_, quality_, TJFLAG_NOREALLOC) != 0)
    return {};
  return {jpeg_, static_cast<size_t>(jpegSize_)};
}

LoupeCapture::LoupeCapture(JPEGCallback onJPEG, ScreenGrabberFactory grabberFactory)
    : onJPEG_(std::move(onJPEG)), grabberFactory_(std::move(grabberFactory)) {}

LoupeCapture::~LoupeCapture() { stop(); }

LoupeCapture::PixelRect LoupeCapture::pixelRect(const CaptureDisplay& display, const LoupeRect& rect) {
  // The grabber crops the display's picture, in its own pixels.
  const double sx = display.streamScaleX(), sy = display.streamScaleY();
  const int w = display.streamWidth > 0 ? display.streamWidth : display.width;
  const int h = display.streamHeight > 0 ? display.streamHeight : display.height;
  PixelRect p;
  // The size is settled before the position, so a rectangle over the edge is shifted inward, not
  // cut. With a width of 1920 streamed as 2880, x 1800 and width 200 become width 300 and x 2700,
  // which is then held to 2580.
  p.width = roundInto(rect.width * sx, 1, std::max(w, 1));
  p.height = roundInto(rect.height * sy, 1, std::max(h, 1));
  p.x = roundInto(rect.x * sx, 0, std::max(w - p.width, 0));
  p.y = roundInto(rect.y * sy, 0, std::max(h - p.height, 0));
  return p;
}

std::expected<void, std::string> LoupeCapture::start(const CaptureDisplay& display, const LoupeRect& sourceRect) {
  {
    std::lock_guard lock(mutex_);
    // stop() sets stopping_ for good, so an object runs at most once. A start that failed leaves
    // these untouched and may be tried again.
    if (running_ || stopping_ || thread_.joinable())
      return std::unexpected(std::string("magnifier capture already used"));
  }
  auto grabber = grabberFactory_ ? grabberFactory_(display, /*showsCursor=*/false)
                                 : std::unexpected(std::string("no screen capture available"));
  if (!grabber) return std::unexpected(grabber.error());
  const PixelRect p = pixelRect(display, sourceRect);
  // The default setRegion() fails, so a grabber that cannot be narrowed ends the start here,
  // before any thread exists.
  if (auto placed = (*grabber)->setRegion(p.x, p.y, p.width, p.height); !placed)
    return std::unexpected(placed.error());
  std::lock_guard lock(mutex_);
  display_ = display;
  running_ = true;
  thread_ = std::thread([this, g = std::move(*grabber)]() mutable {
    pthread_setname_np(pthread_self(), SerialQueue::threadNameFor("brol-vurn.loupe").c_str());
    run(std::move(g));
  });
  return {};
}

void LoupeCapture::updateSourceRect(const LoupeRect& rect) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // A newer rectangle replaces one not yet taken, so quick moves do not queue up.
    pendingRect_ = pixelRect(display_, rect);
  }
  wakeup_.nudge();
}

void LoupeCapture::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running_ = false;
  }
  wakeup_.nudge();
  // Joined without the lock, since run() needs mutex_ to see stopping_. Must not be called from
  // onJPEG_, which runs on this very thread.
  if (thread_.joinable()) thread_.join();
}

void LoupeCapture::run(std::unique_ptr<ScreenGrabber> grabber) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::microseconds(1'000'000 / kFps);
  // A grabber without news of changes is looked at this often between tiles.
  constexpr auto kLookEvery = std::chrono::milliseconds(5);
  TileEncoder encoder(kOutputPixels, kJpegQuality);
  // One interval back, so that the first tile need not wait.
  auto lastTile = Clock::now() - kInterval;
  bool first = true;
  ChangeWatch changes(*grabber, kLookEvery);
  for (;;) {
    // Before the interval is over a change cannot be taken: sleep through it unwatched.
    CaptureWakeup::Wake wake = CaptureWakeup::Wake::Nudged;
    if (Clock::now() < lastTile + kInterval)
      wake = wakeup_.sleep(lastTile + kInterval, -1);
    else if (!first)
      wake = changes.sleep(wakeup_, std::nullopt);
    std::optional<PixelRect> moved;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      moved = std::exchange(pendingRect_, std::nullopt);
    }
    // A move that cannot be applied leaves the previous square in effect.
    if (moved) (void)grabber->setRegion(moved->x, moved->y, moved->width, moved->height);
    const auto at = Clock::now();
    // A move can end the sleep early: 20 ms after a tile the region is set at once, but the grab
    // waits until about 67 ms have passed.
    if (at < lastTile + kInterval) continue;
    if (!first && !changes.changed(wake)) continue;
    first = false;
    auto frame = grabber->grab();
    if (!frame) return;  // the display is gone: tiles simply stop
    // Taken before the grab, so the time spent grabbing and encoding counts towards the interval.
    lastTile = at;
    auto jpeg = encoder.encode(*frame);
    // The bytes lie in the encoder's buffer, which the next tile overwrites, so the callback must
    // copy what it keeps.
    if (!jpeg.empty()) onJPEG_(jpeg);
  }
}
