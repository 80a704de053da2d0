/*
 * Puts a coloured window on an X display, and turns H.264 access units into tightly packed planes
 * that a test can measure. The window's constructor returns only once the server has mapped and
 * cleared it. The decoder keeps one codec context across decode() calls, so access units must come
 * in stream order; lumaBox() then scans a picture's Y plane.
 */
#include "X11TestSupport.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

TestWindow::TestWindow(Display* d, int x, int y, int w, int h, unsigned long rgb, long eventMask) : display_(d) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = rgb;  // TrueColor 24-bit: pixel value is 0xRRGGBB
  // The wait for MapNotify below needs StructureNotifyMask, whatever events the caller asks for.
  attrs.event_mask = eventMask | StructureNotifyMask;
  window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                          &attrs);
  XMapRaised(d, window_);
  XSync(d, False);
  XEvent ev;
  XWindowEvent(d, window_, StructureNotifyMask, &ev);  // wait for MapNotify
  while (ev.type != MapNotify) XWindowEvent(d, window_, StructureNotifyMask, &ev);
  XClearWindow(d, window_);
  XSync(d, False);
}

TestWindow::~TestWindow() {
  XDestroyWindow(display_, window_);
  XSync(display_, False);
}

struct H264TestDecoder::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

H264TestDecoder::H264TestDecoder(int sliceThreads) : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->context = avcodec_alloc_context3(codec);
  impl_->context->thread_count = sliceThreads;
  // Frame threading would hold pictures back, while decode() asks for one right after each packet.
  // 0 comes here too.
  if (sliceThreads != 1) {
    impl_->context->thread_type = FF_THREAD_SLICE;
    impl_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  avcodec_open2(impl_->context, codec, nullptr);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

H264TestDecoder::~H264TestDecoder() {
  av_frame_free(&impl_->frame);
  av_packet_free(&impl_->packet);
  avcodec_free_context(&impl_->context);
}

std::optional<DecodedPicture> H264TestDecoder::decode(std::span<const uint8_t> annexB) {
  std::vector<uint8_t> padded(annexB.begin(), annexB.end());
  // libavcodec may read past the end of the data, so zeroed padding follows it; the packet's size
  // leaves it out.
  padded.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  impl_->packet->data = padded.data();
  impl_->packet->size = static_cast<int>(annexB.size());
  if (avcodec_send_packet(impl_->context, impl_->packet) < 0) return std::nullopt;
  // Also taken when the decoder needs more input before it has a picture.
  if (avcodec_receive_frame(impl_->context, impl_->frame) < 0) return std::nullopt;
  DecodedPicture p;
  p.decodedAt = std::chrono::steady_clock::now();
  AVFrame* f = impl_->frame;
  p.width = f->width;
  p.height = f->height;
  // A frame's stride may exceed its width; dropping that padding lets luma() index by width.
  auto copyPlane = [](std::vector<uint8_t>& to, const uint8_t* from, int stride, int width, int height) {
    to.resize(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row)
      std::memcpy(to.data() + static_cast<size_t>(row) * width, from + static_cast<ptrdiff_t>(row) * stride,
                  static_cast<size_t>(width));
  };
  // Odd sizes round up, as cb() and cr() expect: width 1279 gives 640 chroma columns.
  const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
  copyPlane(p.y, f->data[0], f->linesize[0], f->width, f->height);
  copyPlane(p.u, f->data[1], f->linesize[1], cw, ch);
  copyPlane(p.v, f->data[2], f->linesize[2], cw, ch);
  av_frame_unref(f);
  return p;
}

Box lumaBox(const DecodedPicture& p, int lo, int hi) {
  Box b;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const int l = p.luma(x, y);
      if (l < lo || l > hi) continue;
      // -1 means not yet set, and stays on all four sides if nothing matches. Rows run downwards,
      // so the first match fixes top and the latest bottom.
      if (b.left < 0 || x < b.left) b.left = x;
      if (x > b.right) b.right = x;
      if (b.top < 0) b.top = y;
      b.bottom = y;
    }
  return b;
}
