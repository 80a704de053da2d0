#include "platform/wayland/wlroots/WlrootsScreenGrabber.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "media/PictureMemory.hpp"
#include "media/PictureView.hpp"
#include "media/RegionReader.hpp"
#include "media/OutputTransform.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "runtime/EventFd.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace {
bool redFirst(uint32_t format) { return format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888; }
bool usable(uint32_t format) {
  return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 || redFirst(format);
}
// Copies that fail one after the other before the capture is given up.
constexpr int kFailuresInARow = 3;

// `r` inside a picture `width` x `height`; empty when it lies outside.
PixelRect clipped(PixelRect r, int width, int height) {
  const int x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
  const int x1 = std::clamp(r.x + r.width, x0, width), y1 = std::clamp(r.y + r.height, y0, height);
  return {x0, y0, x1 - x0, y1 - y0};
}
}  // namespace

struct WlrootsScreenGrabber::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<WlrootsConnection> connection;
  uint32_t displayID = 0;
  bool showsCursor = false;
  EventFd news;  // readable while a ready picture waits, or once the pictures ended

  // Shared memory the compositor copies pictures into; three buffers take turns: the
  // picture shown, a newer one ready, and the copy under way. A buffer's memory and
  // wl_buffer are the connection thread's: made there for a copy, again whenever the
  // compositor's width, height, stride or format differ from those it was made for.
  // Other threads read its memory only while it holds the picture shown or the one ready,
  // which no copy goes into.
  struct Buffer {
    wl_buffer* buffer = nullptr;
    uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t format = 0, width = 0, height = 0, stride = 0;
  };
  Buffer buffers[3];

  // On the connection's thread only.
  zwlr_screencopy_manager_v1* manager = nullptr;
  zwlr_screencopy_frame_v1* frame = nullptr;
  int target = -1;  // the buffer the frame is copied into
  uint32_t format = 0, width = 0, height = 0, stride = 0;  // as the compositor offers the frame
  bool offeredShm = false, yInvert = false, withDamage = false;
  bool copyAtOnce = true;  // the next copy is taken at once, not when the output changes
  // The offer of the last copy that came: an offer unlike it (the output's mode changed)
  // is copied at once, since the compositor may have shown the new mode to the copy under
  // way then and have nothing more to show.
  uint32_t copiedFormat = 0, copiedWidth = 0, copiedHeight = 0, copiedStride = 0;
  int failures = 0;        // copies failed in a row
  bool stopped = false;
  std::vector<PixelRect> damage;

  // A picture in one of the buffers (none: -1).
  struct Picture {
    int buffer = -1;
    PictureView view;
  };

  // Shared with the grabbing thread and the readers.
  std::mutex mutex;
  std::condition_variable arrived;
  Picture shown;  // the picture the grabber took last
  Picture ready;  // a newer one, not taken yet; the change descriptor is readable while it waits
  ChangedArea pending = ChangedArea::nowhere();  // changes since the grabber's last picture
  uint64_t serial = 0;                           // counts the pictures copied
  bool ended = false, grabberGone = false;
  std::string error;
  bool refresh = true;
  PixelRect region;
  bool narrowed = false;
  int openedWidth = 0, openedHeight = 0;  // the size of the first picture

  // The grabbing thread's: the pictures that cannot be handed out as they are (another
  // pixel order, lines bottom first), converted.
  std::vector<uint8_t> converted;
  PixelRect convertedArea;
  bool convertedValid = false;  // `converted` holds the picture handed out last
  std::vector<PixelRect> outChanged;

  // The ready picture, if any, becomes the one shown, and the next copy is asked for
  // (unless one is under way). (The connection's lock is taken under this one: its
  // thread never waits for this one while it holds its own.)
  void advance() {
    if (ready.buffer < 0) return;
    shown = ready;
    ready = Picture{};
    news.drain();
    connection->post([impl = shared_from_this()] { impl->requestFrame(); });
  }
  // The newest picture: the ready one, else the one shown.
  const Picture& newest() const { return ready.buffer >= 0 ? ready : shown; }

  void fail(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      ended = true;
      if (error.empty()) error = why;
      news.tell();
    }
    arrived.notify_all();
  }

  // All of these run on the connection's thread.
  static void dropBuffer(Buffer& b) {
    if (b.buffer) wl_buffer_destroy(b.buffer);
    if (b.data) ::munmap(b.data, b.size);
    b = Buffer{};
  }

  void dropFrame() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
    frame = nullptr;
    target = -1;
  }

  // Copying has failed: no copy is asked for again. The buffers stay: the pictures in
  // them may still be read.
  void end(const std::string& why) {
    stopped = true;
    dropFrame();
    fail(why);
  }

  // Neither the grabber nor a reader is left.
  void stop() {
    stopped = true;
    dropFrame();
    for (Buffer& b : buffers) dropBuffer(b);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    manager = nullptr;
  }

  // Asks for the next copy, into a buffer that holds neither the picture shown nor the
  // one ready.
  void requestFrame() {
    if (frame || stopped) return;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      for (int i = 0; i < 3 && target < 0; ++i)
        if (i != shown.buffer && i != ready.buffer) target = i;
    }
    if (target < 0) return;
    wl_output* output = connection->output(displayID);
    if (!output) return end("the display is gone");
    if (!manager) manager = connection->bindScreencopy();
    if (!manager) return end("the compositor offers no zwlr_screencopy_manager_v1");
    frame = zwlr_screencopy_manager_v1_capture_output(manager, showsCursor ? 1 : 0, output);
    offeredShm = false;
    yInvert = false;
    damage.clear();
    static const zwlr_screencopy_frame_v1_listener listener{
        .buffer =
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
              auto* s = static_cast<Impl*>(data);
              s->offeredShm = true;
              s->format = format;
              s->width = w;
              s->height = h;
              s->stride = stride;
              // Compositors before version 3 send no buffer_done: the one buffer event is all.
              if (zwlr_screencopy_frame_v1_get_version(s->frame) < 3) s->copy();
            },
        .flags =
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
              static_cast<Impl*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
            },
        .ready = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t,
                    uint32_t) { static_cast<Impl*>(data)->copied(); },
        .failed = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Impl*>(data)->failed(); },
        .damage =
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
              static_cast<Impl*>(data)->damage.push_back(
                  {static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)});
            },
        .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
        .buffer_done = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Impl*>(data)->copy(); },
    };
    zwlr_screencopy_frame_v1_add_listener(frame, &listener, this);
  }

  // Makes `b` anew for the frame's width, height, stride and format. Its memory holds a
  // line more than the picture, and the slack after it, so that any region of the picture
  // handed out is readable for PictureMemory::size() of its stride and height.
  bool remake(Buffer& b) {
    dropBuffer(b);
    const size_t size = PictureMemory::size(static_cast<int>(stride), static_cast<int>(height) + 1);
    const int fd = ::memfd_create("bv-screencopy", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(connection->shm(), fd, static_cast<int32_t>(size));
    b.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                         static_cast<int32_t>(stride), format);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    b.data = static_cast<uint8_t*>(data);
    b.size = size;
    b.format = format;
    b.width = width;
    b.height = height;
    b.stride = stride;
    return true;
  }

  void copy() {
    if (!offeredShm || !usable(format) || stride < width * 4 || width == 0 || height == 0)
      return end("the compositor offers no 32-bit shared-memory copy of the display");
    Buffer& b = buffers[target];
    if (!b.buffer || b.format != format || b.width != width || b.height != height || b.stride != stride)
      if (!remake(b)) return end("cannot make shared memory for the display's pictures");
    // The first copy is taken at once, and so is the first at another size or format; the
    // following ones wait for a change.
    const bool asBefore =
        format == copiedFormat && width == copiedWidth && height == copiedHeight && stride == copiedStride;
    withDamage = !copyAtOnce && asBefore && zwlr_screencopy_frame_v1_get_version(frame) >= 2;
    if (withDamage) zwlr_screencopy_frame_v1_copy_with_damage(frame, b.buffer);
    else zwlr_screencopy_frame_v1_copy(frame, b.buffer);
  }

  void copied() {
    const Buffer& b = buffers[target];
    const int w = static_cast<int>(b.width), h = static_cast<int>(b.height);
    // The buffer is in the output's own orientation: the picture shows it turned as the
    // output shows it.
    const int transform = connection->outputTransform(displayID);
    const auto shown = output_transform::shownSize(transform, w, h);
    const PictureView view{b.data, static_cast<int>(b.stride), shown.width, shown.height, redFirst(b.format), yInvert,
                           transform};
    bool passedOver = false;
    {
      std::lock_guard lock(mutex);
      // The damage is what changed since the copy before, when that was laid out alike.
      const PictureView& before = newest().view;
      if (!withDamage || newest().buffer < 0 || before.width != view.width || before.height != view.height ||
          before.redFirst != view.redFirst || before.yInverted != view.yInverted || before.turn() != view.turn()) {
        pending.setEverywhere();
      } else {
        for (const auto& d : damage) {
          const PixelRect r = clipped(output_transform::shownRect(d, w, h, yInvert, transform), view.width, view.height);
          if (r.width > 0 && r.height > 0) pending.add(std::span<const PixelRect>(&r, 1));
        }
      }
      // A ready picture not taken is passed over: its buffer is free again.
      passedOver = ready.buffer >= 0;
      ready = Picture{target, view};
      ++serial;
      news.tell();
    }
    arrived.notify_all();
    failures = 0;
    copyAtOnce = false;
    copiedFormat = b.format;
    copiedWidth = b.width;
    copiedHeight = b.height;
    copiedStride = b.stride;
    dropFrame();
    // The next copy is asked for at once, to wait for the next change, unless this one
    // passed a picture over that was never taken: then not before the grabber takes this
    // one. So copies come at most one picture ahead of those taken, and one is under way
    // all the while the grabber keeps up: a compositor that may scan a full-screen window
    // out directly while no copy is under way counts each such frame as a change
    // everywhere (sway does), which would make a still screen send whole pictures.
    if (!passedOver) requestFrame();
  }

  // The copy failed (the output changed its mode meanwhile, say): a new frame is asked
  // for, whose offer says the output's size, stride and format anew, copied at once.
  void failed() {
    dropFrame();
    if (++failures >= kFailuresInARow) return end("the compositor could not copy the display");
    copyAtOnce = true;
    requestFrame();
  }
};

// Ends the copying once neither the grabber nor a reader holds it any more.
struct WlrootsScreenGrabber::Copying {
  std::shared_ptr<Impl> impl;
  ~Copying() {
    impl->connection->release([impl = impl] { impl->stop(); });
  }
};

class WlrootsScreenGrabber::Reader final : public ScreenGrabber {
 public:
  explicit Reader(std::shared_ptr<Copying> copying) : copying_(std::move(copying)) {}

  std::expected<Frame, std::string> grab() override {
    Impl& s = *copying_->impl;
    std::lock_guard lock(s.mutex);
    if (s.ended) return std::unexpected(s.error);
    if (!s.connection->alive()) return std::unexpected(std::string("the Wayland compositor is gone"));
    // Once the grabber is gone, the readers take the pictures in its place.
    if (s.grabberGone) s.advance();
    return reader_.take(s.newest().view, s.serial);
  }
  bool changedSinceLastGrab() override {
    Impl& s = *copying_->impl;
    std::lock_guard lock(s.mutex);
    return s.ended || !s.connection->alive() || reader_.changedSince(s.serial);
  }
  std::expected<void, std::string> setRegion(int x, int y, int width, int height) override {
    std::lock_guard lock(copying_->impl->mutex);
    return reader_.setRegion(x, y, width, height);
  }

 private:
  std::shared_ptr<Copying> copying_;
  RegionReader reader_;
};

WlrootsScreenGrabber::WlrootsScreenGrabber(std::shared_ptr<Impl> impl, std::shared_ptr<Copying> copying)
    : impl_(std::move(impl)), copying_(std::move(copying)) {}

std::expected<std::unique_ptr<WlrootsScreenGrabber>, std::string> WlrootsScreenGrabber::open(
    std::shared_ptr<WlrootsConnection> connection, const CaptureDisplay& display, bool showsCursor) {
  if (!connection || !connection->screencopy())
    return std::unexpected(std::string("the compositor offers no zwlr_screencopy_manager_v1"));
  auto impl = std::make_shared<Impl>();
  impl->connection = connection;
  impl->displayID = display.id;
  impl->showsCursor = showsCursor;
  if (!impl->news.ok()) return std::unexpected(std::string("cannot make an eventfd"));
  // A compositor that goes away ends the pictures, and whoever waits for news hears of it.
  connection->whenLost([weak = std::weak_ptr<Impl>(impl)] {
    if (auto s = weak.lock()) s->fail("the Wayland compositor is gone");
  });
  if (!connection->call([impl] { impl->requestFrame(); }))
    return std::unexpected(std::string("the Wayland compositor is gone"));
  std::unique_lock lock(impl->mutex);
  if (!impl->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return impl->ready.buffer >= 0 || impl->ended; }))
    impl->error = "no picture of the display came";
  if (impl->ready.buffer < 0) {
    const std::string why = impl->error.empty() ? std::string("no picture of the display came") : impl->error;
    lock.unlock();
    connection->release([impl] { impl->stop(); });
    return std::unexpected(why);
  }
  impl->openedWidth = impl->ready.view.width;
  impl->openedHeight = impl->ready.view.height;
  lock.unlock();
  auto copying = std::make_shared<Copying>(impl);
  return std::unique_ptr<WlrootsScreenGrabber>(new WlrootsScreenGrabber(std::move(impl), std::move(copying)));
}

WlrootsScreenGrabber::~WlrootsScreenGrabber() {
  std::lock_guard lock(impl_->mutex);
  impl_->grabberGone = true;
}

std::function<std::unique_ptr<ScreenGrabber>()> WlrootsScreenGrabber::readers() {
  return [weak = std::weak_ptr<Copying>(copying_)]() -> std::unique_ptr<ScreenGrabber> {
    auto copying = weak.lock();
    if (!copying) return nullptr;
    {
      std::lock_guard lock(copying->impl->mutex);
      if (copying->impl->ended) return nullptr;
    }
    return std::make_unique<Reader>(std::move(copying));
  };
}

std::expected<ScreenGrabber::Frame, std::string> WlrootsScreenGrabber::grab() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mutex);
  if (s.ended) return std::unexpected(s.error);
  if (!s.connection->alive()) return std::unexpected(std::string("the Wayland compositor is gone"));
  // The newest picture is taken, and the next copy asked for: at most one copy at a time,
  // and none faster than pictures are taken.
  s.advance();
  if (s.shown.buffer < 0) return std::unexpected(std::string("no picture of the display came"));
  const PictureView view = s.shown.view;
  // Another size of the output is another stream: whoever takes the pictures starts anew.
  if (view.width != s.openedWidth || view.height != s.openedHeight)
    return std::unexpected(std::string("the display was reconfigured"));
  PixelRect area{0, 0, view.width, view.height};
  if (s.narrowed) area = clipped(s.region, view.width, view.height);
  if (area.width <= 0 || area.height <= 0) return std::unexpected(std::string("the region is outside the display"));
  Frame f;
  f.width = area.width;
  f.height = area.height;
  f.allChanged = s.refresh || s.pending.everywhere;
  s.outChanged.clear();
  if (!f.allChanged)
    for (const auto& r : s.pending.rects)
      if (const PixelRect c = clipped({r.x - area.x, r.y - area.y, r.width, r.height}, area.width, area.height);
          c.width > 0 && c.height > 0)
        s.outChanged.push_back(c);
  f.changed = s.outChanged;
  s.pending = ChangedArea::nowhere();
  s.refresh = false;
  lock.unlock();
  // Off the lock: the buffer shown is this thread's until its next grab.
  if (view.plain()) {
    f.bgrx = view.data + static_cast<size_t>(area.y) * view.stride + static_cast<size_t>(area.x) * 4;
    f.stride = view.stride;
    s.convertedValid = false;
    return f;
  }
  // Converted: only where it changed, when the copy before is of the same area.
  const int row = area.width * 4;
  const bool whole = f.allChanged || !s.convertedValid || s.convertedArea != area;
  s.converted.resize(PictureMemory::size(row, area.height));
  const auto convert = [&](const PixelRect& r) {
    view.copy({area.x + r.x, area.y + r.y, r.width, r.height},
              s.converted.data() + static_cast<size_t>(r.y) * row + static_cast<size_t>(r.x) * 4, row);
  };
  if (whole) convert({0, 0, area.width, area.height});
  else
    for (const PixelRect& r : f.changed) convert(r);
  s.convertedArea = area;
  s.convertedValid = true;
  f.bgrx = s.converted.data();
  f.stride = row;
  return f;
}

bool WlrootsScreenGrabber::changedSinceLastGrab() {
  // The news off the descriptor first: what comes after is told again.
  impl_->news.drain();
  std::lock_guard lock(impl_->mutex);
  return impl_->ready.buffer >= 0 || impl_->refresh || impl_->ended || !impl_->connection->alive();
}

void WlrootsScreenGrabber::refreshAll() {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh = true;
}

int WlrootsScreenGrabber::changeDescriptor() { return impl_->news.fd(); }

bool WlrootsScreenGrabber::changeNewsWaiting() { return changedSinceLastGrab(); }

std::expected<void, std::string> WlrootsScreenGrabber::setRegion(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return std::unexpected(std::string("empty region"));
  std::lock_guard lock(impl_->mutex);
  impl_->region = PixelRect{x, y, width, height};
  impl_->narrowed = true;
  impl_->refresh = true;
  return {};
}
