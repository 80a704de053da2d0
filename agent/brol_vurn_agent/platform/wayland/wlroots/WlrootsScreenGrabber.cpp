#include "platform/wayland/wlroots/WlrootsScreenGrabber.hpp"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "media/PictureMemory.hpp"
#include "media/RegionReader.hpp"
#include "platform/wayland/wlroots/OutputTransform.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace {
bool redFirst(uint32_t format) { return format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888; }
bool usable(uint32_t format) {
  return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 || redFirst(format);
}
}  // namespace

struct WlrootsScreenGrabber::Impl {
  std::shared_ptr<WlrootsConnection> connection;
  uint32_t displayID = 0;
  bool showsCursor = false;
  int eventFd = -1;

  // On the connection's thread only.
  zwlr_screencopy_manager_v1* manager = nullptr;
  zwlr_screencopy_frame_v1* frame = nullptr;
  wl_buffer* buffer = nullptr;
  uint8_t* shmData = nullptr;
  size_t shmSize = 0;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool offeredShm = false, yInvert = false, damaged = false, copied = false;
  std::vector<PixelRect> damage;

  // Shared with the grabbing thread.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<uint8_t> latest;  // the newest picture, BGRx, tightly packed
  int latestWidth = 0, latestHeight = 0, latestTransform = 0;
  ChangedArea pending = ChangedArea::nowhere();  // changes since the last grab
  uint64_t serial = 0;                           // counts the pictures copied
  bool fresh = false, refresh = true, ended = false, wantNext = false;
  std::string error;
  PixelRect region;
  bool narrowed = false;

  // What grab() hands out.
  std::vector<uint8_t> out;
  std::vector<PixelRect> outChanged;

  ~Impl() {
    if (eventFd >= 0) ::close(eventFd);
  }

  void fail(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      ended = true;
      if (error.empty()) error = why;
    }
    arrived.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(eventFd, &one, sizeof one);
  }

  // All of these run on the connection's thread.
  void dropBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (shmData) ::munmap(shmData, shmSize);
    buffer = nullptr;
    shmData = nullptr;
    shmSize = 0;
  }

  void dropFrame() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
    frame = nullptr;
  }

  void stop() {
    dropFrame();
    dropBuffer();
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    manager = nullptr;
  }

  void requestFrame() {
    if (frame) return;
    wl_output* output = connection->output(displayID);
    if (!output) return fail("the display is gone");
    if (!manager) manager = connection->bindScreencopy();
    if (!manager) return fail("the compositor offers no zwlr_screencopy_manager_v1");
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
                    uint32_t) { static_cast<Impl*>(data)->ready(); },
        .failed = [](void* data, zwlr_screencopy_frame_v1*) {
          auto* s = static_cast<Impl*>(data);
          s->stop();
          s->fail("the compositor could not copy the display");
        },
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

  void copy() {
    if (!offeredShm || !usable(format) || stride < width * 4) {
      stop();
      return fail("the compositor offers no 32-bit shared-memory copy of the display");
    }
    const size_t size = static_cast<size_t>(stride) * height;
    if (size != shmSize) {
      dropBuffer();
      const int fd = ::memfd_create("bv-screencopy", MFD_CLOEXEC);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0) ::close(fd);
        stop();
        return fail("cannot make shared memory for the display's pictures");
      }
      void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (data == MAP_FAILED) {
        ::close(fd);
        stop();
        return fail("cannot map shared memory for the display's pictures");
      }
      wl_shm_pool* pool = wl_shm_create_pool(connection->shm(), fd, static_cast<int32_t>(size));
      buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                         static_cast<int32_t>(stride), format);
      wl_shm_pool_destroy(pool);
      ::close(fd);
      shmData = static_cast<uint8_t*>(data);
      shmSize = size;
    }
    // The first copy is taken at once; the following ones wait for a change.
    damaged = copied && zwlr_screencopy_frame_v1_get_version(frame) >= 2;
    if (damaged) zwlr_screencopy_frame_v1_copy_with_damage(frame, buffer);
    else zwlr_screencopy_frame_v1_copy(frame, buffer);
  }

  void ready() {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // The buffer is in the output's own orientation: the picture is turned as the output
    // shows it.
    const int transform = connection->outputTransform(displayID);
    const auto shown = output_transform::shownSize(transform, w, h);
    {
      std::lock_guard lock(mutex);
      const bool resized = shown.width != latestWidth || shown.height != latestHeight || transform != latestTransform;
      latest.resize(PictureMemory::size(shown.width * 4, shown.height));
      output_transform::copyShown(shmData, w, h, static_cast<int>(stride), redFirst(format), yInvert, transform,
                                  latest.data(), shown.width * 4);
      latestWidth = shown.width;
      latestHeight = shown.height;
      latestTransform = transform;
      ++serial;
      if (resized || !damaged) {
        pending.setEverywhere();
      } else {
        for (const auto& d : damage) {
          const PixelRect r = output_transform::shownRect(d, w, h, yInvert, transform);
          pending.add(std::span<const PixelRect>(&r, 1));
        }
      }
      fresh = true;
    }
    copied = true;
    arrived.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(eventFd, &one, sizeof one);
    dropFrame();
    bool next = false;
    {
      std::lock_guard lock(mutex);
      // Without damage tracking the next copy waits for the next grab.
      next = zwlr_screencopy_manager_v1_get_version(manager) >= 2 || wantNext;
      wantNext = false;
    }
    if (next) requestFrame();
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
    return reader_.take(s.latest, s.latestWidth, s.latestHeight, s.serial);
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
  impl->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->eventFd < 0) return std::unexpected(std::string("cannot make an eventfd"));
  // A compositor that goes away ends the pictures, and whoever waits for news hears of it.
  connection->whenLost([weak = std::weak_ptr<Impl>(impl)] {
    if (auto s = weak.lock()) s->fail("the Wayland compositor is gone");
  });
  if (!connection->call([impl] { impl->requestFrame(); }))
    return std::unexpected(std::string("the Wayland compositor is gone"));
  std::unique_lock lock(impl->mutex);
  if (!impl->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return impl->fresh || impl->ended; }))
    impl->error = "no picture of the display came";
  if (!impl->fresh) {
    const std::string why = impl->error.empty() ? std::string("no picture of the display came") : impl->error;
    lock.unlock();
    connection->release([impl] { impl->stop(); });
    return std::unexpected(why);
  }
  lock.unlock();
  auto copying = std::make_shared<Copying>(impl);
  return std::unique_ptr<WlrootsScreenGrabber>(new WlrootsScreenGrabber(std::move(impl), std::move(copying)));
}

WlrootsScreenGrabber::~WlrootsScreenGrabber() = default;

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
  PixelRect area{0, 0, s.latestWidth, s.latestHeight};
  if (s.narrowed) {
    area.x = std::clamp(s.region.x, 0, s.latestWidth);
    area.y = std::clamp(s.region.y, 0, s.latestHeight);
    area.width = std::clamp(s.region.width, 0, s.latestWidth - area.x);
    area.height = std::clamp(s.region.height, 0, s.latestHeight - area.y);
  }
  if (area.width <= 0 || area.height <= 0) return std::unexpected(std::string("the region is outside the display"));
  s.out.resize(PictureMemory::size(area.width * 4, area.height));
  for (int y = 0; y < area.height; ++y)
    std::memcpy(s.out.data() + static_cast<size_t>(y) * area.width * 4,
                s.latest.data() + (static_cast<size_t>(area.y + y) * s.latestWidth + area.x) * 4,
                static_cast<size_t>(area.width) * 4);
  Frame f;
  f.bgrx = s.out.data();
  f.stride = area.width * 4;
  f.width = area.width;
  f.height = area.height;
  f.allChanged = s.refresh || s.pending.everywhere;
  s.outChanged.clear();
  if (!f.allChanged)
    for (const auto& r : s.pending.rects) {
      const int x0 = std::max(r.x, area.x), y0 = std::max(r.y, area.y);
      const int x1 = std::min(r.x + r.width, area.x + area.width), y1 = std::min(r.y + r.height, area.y + area.height);
      if (x1 > x0 && y1 > y0) s.outChanged.push_back({x0 - area.x, y0 - area.y, x1 - x0, y1 - y0});
    }
  f.changed = s.outChanged;
  s.pending = ChangedArea::nowhere();
  s.refresh = false;
  const bool wasFresh = s.fresh;
  s.fresh = false;
  lock.unlock();
  // Without damage-tracked copies the next picture is asked for now.
  if (wasFresh && s.connection->globals().screencopy < 2) {
    auto impl = impl_;
    s.connection->post([impl] {
      {
        std::lock_guard l(impl->mutex);
        impl->wantNext = true;
      }
      impl->requestFrame();
    });
  }
  return f;
}

bool WlrootsScreenGrabber::changedSinceLastGrab() {
  std::lock_guard lock(impl_->mutex);
  return impl_->fresh || impl_->refresh || impl_->ended || !impl_->connection->alive();
}

void WlrootsScreenGrabber::refreshAll() {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh = true;
}

int WlrootsScreenGrabber::changeDescriptor() { return impl_->eventFd; }

bool WlrootsScreenGrabber::changeNewsWaiting() { return changedSinceLastGrab(); }

std::expected<void, std::string> WlrootsScreenGrabber::setRegion(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return std::unexpected(std::string("empty region"));
  std::lock_guard lock(impl_->mutex);
  impl_->region = PixelRect{x, y, width, height};
  impl_->narrowed = true;
  impl_->refresh = true;
  return {};
}
