/*
 * Turns BGRX pictures into I420 with swscale, either whole or in just those 64x16 cells that
 * changed. sourceChanged() marks cells for each tracked buffer, update() converts what is marked
 * for the buffer it is given, and convertCells() and convertTile() do the partial work. Each
 * buffer carries its own marks because buffers used in turn lag behind the source by different
 * amounts. Changes must be announced before the update() that delivers them, or the buffer keeps
 * its old pixels there.
 */
#include "media/I420Converter.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/PictureMemory.hpp"

namespace {
// Starts at 1 because 0 stands for a buffer without storage. Relaxed order is enough: the numbers
// only have to differ.
std::atomic<uint64_t> nextSerial{1};

// Above this share of changed cells one conversion of the whole picture is cheaper.
constexpr int kWholeAbovePercent = 55;
// The widest part converted in one call, in cells; wider runs are split.
constexpr int kWidestPiece = 16;

// Equal sizes use point sampling, other sizes bilinear. Tiles and whole pictures get their
// contexts here, so unscaled parts and wholes share flags and colour settings.
SwsContext* makeContext(int sw, int sh, int ow, int oh) {
  const int flags = (sw == ow && sh == oh) ? SWS_POINT : SWS_BILINEAR;
  SwsContext* c =
      sws_getContext(sw, sh, AV_PIX_FMT_BGR0, ow, oh, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
  if (c) {
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range input (1), limited-range output (0), with neutral brightness, contrast and
    // saturation.
    sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  }
  return c;
}

// Copies row by row because the strides differ; bytes past `bytes` in a target row stay untouched.
void copyRows(const uint8_t* from, int fromStride, uint8_t* to, int toStride, int bytes, int rows) {
  for (int r = 0; r < rows; ++r)
    std::memcpy(to + static_cast<size_t>(r) * toStride, from + static_cast<size_t>(r) * fromStride,
                static_cast<size_t>(bytes));
}
}  // namespace

// One allocation holds all three planes. Odd sizes round the chroma up: 1365 pixels wide gives 683
// chroma columns. If allocation fails, the planes stay null and the serial 0, which convert()
// refuses.
I420Buffer::I420Buffer(int w, int h) : width(w), height(h) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  strides[0] = PictureMemory::stride(w);
  strides[1] = strides[2] = PictureMemory::stride(cw);
  // Each plane with the slack swscale's vector writes need after its last line.
  const size_t ySize = PictureMemory::size(strides[0], h);
  const size_t cSize = PictureMemory::size(strides[1], ch);
  storage_ = PictureMemory::allocate(ySize + 2 * cSize);
  planes[0] = storage_.get();
  if (!planes[0]) return;
  planes[1] = planes[0] + ySize;
  planes[2] = planes[1] + cSize;
  serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
}

// A size that is not positive, or a context that cannot be made, leaves valid() false. The cell
// grid rounds up: 1920x1080 gives 30 columns and 68 rows, the last row only 8 pixels high.
I420Converter::I420Converter(int sw, int sh, int ow, int oh) : sourceWidth_(sw), sourceHeight_(sh) {
  if (sw <= 0 || sh <= 0 || ow <= 0 || oh <= 0) return;
  context_ = makeContext(sw, sh, ow, oh);
  // Unscaled pictures of even height: each 16-row band of the picture gives the same
  // bytes converted alone as within the whole (chroma rows pair up the same way).
  inParts_ = context_ && sw == ow && sh == oh && sh % 2 == 0;
  if (inParts_) {
    columns_ = (sw + kCellWidth - 1) / kCellWidth;
    rows_ = (sh + kCellHeight - 1) / kCellHeight;
  }
}

// Freeing a null context does nothing, so a converter that never became valid can be destroyed
// too.
I420Converter::~I420Converter() {
  sws_freeContext(context_);
  for (auto& [size, c] : tileContexts_) sws_freeContext(c);
}

bool I420Converter::convert(const uint8_t* bgrx, int stride, I420Buffer& out) {
  if (!context_ || !bgrx || !out.planes[0]) return false;
  const uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
  const int srcStride[4] = {stride, 0, 0, 0};
  uint8_t* dst[4] = {out.planes[0], out.planes[1], out.planes[2], nullptr};
  const int dstStride[4] = {out.strides[0], out.strides[1], out.strides[2], 0};
  if (sws_scale(context_, src, srcStride, 0, sourceHeight_, dst, dstStride) <= 0) return false;
  // A tracked buffer converted directly is now current, so its marks are dropped. After a failure
  // they stay, and the next update() still covers them.
  for (auto& t : tracked_)
    if (t.serial == out.serial) {
      t.all = false;
      std::fill(t.dirty.begin(), t.dirty.end(), uint8_t{0});
    }
  return true;
}

void I420Converter::sourceChanged(std::span<const PixelRect> rects) {
  if (!inParts_) return;
  for (const PixelRect& r : rects) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + std::max(r.width, 0), sourceWidth_);
    const int y1 = std::min(r.y + std::max(r.height, 0), sourceHeight_);
    // Clipped rectangles that are empty must go before the (x1 - 1) arithmetic below. A rectangle
    // at x 60, 10 wide, spans pixels 60 to 69 and so marks columns 0 and 1.
    if (x0 >= x1 || y0 >= y1) continue;
    const int c0 = x0 / kCellWidth, c1 = (x1 - 1) / kCellWidth;
    const int r0 = y0 / kCellHeight, r1 = (y1 - 1) / kCellHeight;
    for (auto& t : tracked_) {
      // Such a buffer is converted whole anyway, so single marks add nothing.
      if (t.all) continue;
      for (int row = r0; row <= r1; ++row)
        std::fill_n(t.dirty.begin() + static_cast<ptrdiff_t>(row) * columns_ + c0, c1 - c0 + 1, uint8_t{1});
    }
  }
}

void I420Converter::sourceChangedEverywhere() {
  for (auto& t : tracked_) t.all = true;
}

// Takes the buffer's entry out of the list and puts it back at the end, which keeps the list in
// order of last update. When the list is full, an unknown buffer pushes out the front entry; a
// buffer pushed out that way is converted whole when it returns.
bool I420Converter::update(const uint8_t* bgrx, int stride, I420Buffer& out) {
  if (!inParts_ || out.serial == 0) return convert(bgrx, stride, out);
  auto it = std::find_if(tracked_.begin(), tracked_.end(), [&](const Tracked& t) { return t.serial == out.serial; });
  Tracked entry;
  if (it != tracked_.end()) {
    entry = std::move(*it);
    tracked_.erase(it);
  } else {
    entry.serial = out.serial;
    entry.dirty.assign(static_cast<size_t>(columns_) * rows_, 0);
    if (tracked_.size() >= kTrackedBuffers) tracked_.erase(tracked_.begin());
  }
  bool ok = false;
  const auto changed = std::count(entry.dirty.begin(), entry.dirty.end(), uint8_t{1});
  // With 2040 cells the limit is 1122: one more changed cell and the whole picture is converted. A
  // new entry has `all` set and comes this way as well.
  if (entry.all || changed * 100 > static_cast<ptrdiff_t>(entry.dirty.size()) * kWholeAbovePercent) {
    ok = convert(bgrx, stride, out);
  } else {
    // With no marks the buffer already holds the current picture and is left as it is.
    ok = changed == 0 || convertCells(bgrx, stride, entry.dirty, out);
  }
  // A buffer that failed is converted whole next time.
  entry.all = !ok;
  std::fill(entry.dirty.begin(), entry.dirty.end(), uint8_t{0});
  tracked_.push_back(std::move(entry));
  return ok;
}

bool I420Converter::convertCells(const uint8_t* bgrx, int stride, const std::vector<uint8_t>& dirty,
                                 I420Buffer& out) {
  for (int row = 0; row < rows_; ++row) {
    const uint8_t* flags = dirty.data() + static_cast<size_t>(row) * columns_;
    const int y = row * kCellHeight, h = std::min(kCellHeight, sourceHeight_ - y);
    for (int c = 0; c < columns_;) {
      if (!flags[c]) {
        ++c;
        continue;
      }
      int end = c;
      while (end < columns_ && flags[end]) ++end;
      // The run of changed cells in pieces of 2^k cells (few distinct sizes).
      while (c < end) {
        // A run of 13 cells becomes pieces of 8, 4 and 1. Few widths mean few cached contexts; a
        // cut-off right column or bottom row adds some more sizes.
        int piece = 1;
        while (piece * 2 <= std::min(end - c, kWidestPiece)) piece *= 2;
        const int x = c * kCellWidth, w = std::min((c + piece) * kCellWidth, sourceWidth_) - x;
        if (!convertTile(bgrx, stride, x, y, w, h, out)) return false;
        c += piece;
      }
    }
  }
  return true;
}

// Contexts are made on first use and kept until the destructor. A failed one stays null in the map
// and is tried again at the next call.
SwsContext* I420Converter::tileContext(int width, int height) {
  auto& c = tileContexts_[{width, height}];
  if (!c) c = makeContext(width, height, width, height);
  return c;
}

// `x` and `y` must be cell corners. Only `width` by `height` pixels reach `out`, so neighbouring
// cells keep their content.
bool I420Converter::convertTile(const uint8_t* bgrx, int stride, int x, int y, int width, int height,
                                I420Buffer& out) {
  SwsContext* c = tileContext(width, height);
  if (!c) return false;
  // Into a scratch picture first: the scaler may write past the width it is given.
  if (!scratch_) scratch_ = std::make_unique<I420Buffer>(kWidestPiece * kCellWidth, kCellHeight);
  const uint8_t* src[4] = {bgrx + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, nullptr, nullptr,
                           nullptr};
  const int srcStride[4] = {stride, 0, 0, 0};
  uint8_t* dst[4] = {scratch_->planes[0], scratch_->planes[1], scratch_->planes[2], nullptr};
  const int dstStride[4] = {scratch_->strides[0], scratch_->strides[1], scratch_->strides[2], 0};
  if (sws_scale(c, src, srcStride, 0, height, dst, dstStride) <= 0) return false;
  copyRows(scratch_->planes[0], scratch_->strides[0], out.planes[0] + static_cast<size_t>(y) * out.strides[0] + x,
           out.strides[0], width, height);
  // Cell corners are multiples of 64 and 16, so halving them is exact. Only a cut-off right column
  // can have an odd width, which rounds up as in the buffer: at width 1365 the last tile is 21
  // pixels wide and fills chroma columns 672 to 682.
  const int cx = x / 2, cy = y / 2, cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int p = 1; p < 3; ++p)
    copyRows(scratch_->planes[p], scratch_->strides[p],
             out.planes[p] + static_cast<size_t>(cy) * out.strides[p] + cx, out.strides[p], cw, ch);
  return true;
}
