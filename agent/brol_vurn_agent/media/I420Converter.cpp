#include "media/I420Converter.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {
int align64(int v) { return (v + 63) & ~63; }
}  // namespace

I420Buffer::I420Buffer(int w, int h) : width(w), height(h) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  strides[0] = align64(w);
  strides[1] = strides[2] = align64(cw);
  const size_t ySize = static_cast<size_t>(strides[0]) * h;
  const size_t cSize = static_cast<size_t>(strides[1]) * ch;
  // A little slack after the last plane: SIMD scalers may write a few bytes past it.
  const size_t total = (ySize + 2 * cSize + 64 + 63) & ~size_t{63};
  storage_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, total)));
  planes[0] = storage_.get();
  planes[1] = planes[0] + ySize;
  planes[2] = planes[1] + cSize;
}

I420Converter::I420Converter(int sw, int sh, int ow, int oh) : sourceWidth_(sw), sourceHeight_(sh) {
  if (sw <= 0 || sh <= 0 || ow <= 0 || oh <= 0) return;
  const int flags = (sw == ow && sh == oh) ? SWS_POINT : SWS_BILINEAR;
  context_ = sws_getContext(sw, sh, AV_PIX_FMT_BGR0, ow, oh, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
  if (context_) {
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  }
}

I420Converter::~I420Converter() { sws_freeContext(context_); }

bool I420Converter::convert(const uint8_t* bgrx, int stride, I420Buffer& out) {
  if (!context_ || !bgrx || !out.planes[0]) return false;
  const uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
  const int srcStride[4] = {stride, 0, 0, 0};
  uint8_t* dst[4] = {out.planes[0], out.planes[1], out.planes[2], nullptr};
  const int dstStride[4] = {out.strides[0], out.strides[1], out.strides[2], 0};
  return sws_scale(context_, src, srcStride, 0, sourceHeight_, dst, dstStride) > 0;
}
