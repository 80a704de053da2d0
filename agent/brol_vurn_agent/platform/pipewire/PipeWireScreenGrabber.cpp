#include "platform/pipewire/PipeWireScreenGrabber.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "media/H264Encoder.hpp"
#include "media/PictureMemory.hpp"
#include "media/RegionReader.hpp"
#include "platform/pipewire/PipeWireThread.hpp"
#include "runtime/EventFd.hpp"

namespace {
constexpr auto kFirstFrameWait = std::chrono::seconds(5);
// Damage rectangles a frame may carry (the compositor reports more as the whole frame).
constexpr int kDamageRects = 32;

// Where blue, green and red lie in a pixel of each 32-bit RGB order taken (BGRx first:
// it is the pictures' own order and needs no conversion).
struct PixelOrder {
  spa_video_format format;
  int b, g, r;
};
constexpr PixelOrder kOrders[] = {{SPA_VIDEO_FORMAT_BGRx, 0, 1, 2}, {SPA_VIDEO_FORMAT_BGRA, 0, 1, 2},
                                  {SPA_VIDEO_FORMAT_RGBx, 2, 1, 0}, {SPA_VIDEO_FORMAT_RGBA, 2, 1, 0},
                                  {SPA_VIDEO_FORMAT_xBGR, 1, 2, 3}, {SPA_VIDEO_FORMAT_xRGB, 3, 2, 1}};

const PixelOrder* orderOf(uint32_t format) {
  for (const PixelOrder& o : kOrders)
    if (o.format == format) return &o;
  return nullptr;
}

// The formats offered, the first the preferred one (an enumeration's default leads).
spa_pod* formatChoice(spa_pod_builder* b) {
  spa_pod_frame f;
  spa_pod_builder_push_choice(b, &f, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(b, kOrders[0].format);
  for (const PixelOrder& o : kOrders) spa_pod_builder_id(b, o.format);
  return static_cast<spa_pod*>(spa_pod_builder_pop(b, &f));
}

}  // namespace

struct PipeWireScreenGrabber::Impl {
  std::shared_ptr<void> owner;
  CaptureDisplay display;
  spa_hook listener{};
  // Told of each new frame; closed after PipeWire's thread has stopped.
  EventFd news;
  // The readers' own (see Reader), told of each new frame and of the end too; under `mutex`.
  std::vector<const EventFd*> readerNews;

  // Written on PipeWire's thread, read by grab(). Two pictures take turns: the thread
  // writes the newest frame into `latest`, grab() swaps it with `picture` when a new one
  // came. Each keeps where it lags behind the newest frame (`latestStale`,
  // `pictureStale`), so that the thread copies only that much of the next frame out of
  // the stream's buffer; `sinceGrab` is what changed since the picture grab() handed out.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<uint8_t> latest;
  int latestWidth = 0, latestHeight = 0;
  ChangedArea latestStale, pictureStale, sinceGrab;
  int width = 0, height = 0;
  uint64_t serial = 0;
  bool ended = false;
  // The stream ended because its node went away or was left (the compositor stopped
  // recording), not because something failed.
  bool nodeGone = false;
  std::string endReason;
  const PixelOrder* order = &kOrders[0];
  std::vector<uint8_t> converted;  // a frame of another pixel order, as BGRx

  // The grabbing side's.
  std::vector<uint8_t> picture;
  int pictureWidth = 0, pictureHeight = 0;
  uint64_t grabbedSerial = 0;
  bool refresh = true;
  bool newsWaiting = false;
  PixelRect region{};
  bool narrowed = false;
  std::vector<PixelRect> handedOut;  // the change list of the last picture

  // Whether the recorded monitor is still there once the stream ended (see the source).
  std::function<bool()> stillShown;
  uint32_t node = 0;
  pw_registry* registry = nullptr;
  spa_hook registryListener{}, coreListener{};

  // Last: stopped and torn down first, before the members its callbacks use.
  PipeWireThread pw;

  ~Impl() {
    // The loop first, then the registry (the thread's tear-down follows, as PipeWireThread's).
    if (pw.loop) pw_thread_loop_stop(pw.loop);
    if (pw.core) spa_hook_remove(&coreListener);
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
  }

  void end(const std::string& why, bool gone = false) {
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        endReason = why;
        nodeGone = gone;
      }
      ended = true;
      for (const EventFd* reader : readerNews) reader->tell();
    }
    arrived.notify_all();
    news.tell();
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR) self->end(std::string("the screen stream failed: ") + (error ? error : "?"));
    if (state == PW_STREAM_STATE_UNCONNECTED) self->end("the compositor ended the screen stream", true);
  }

  // The node removed: the compositor stopped recording. Its last picture is not served
  // as the screen's.
  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (self->node != 0 && id == self->node) self->end("the compositor stopped the screen stream", true);
  }

  // The connection to PipeWire lost (PipeWire restarted or stopped): no frame comes again.
  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && res == -EPIPE)
      self->end(std::string("PipeWire went away: ") + (message ? message : "?"), true);
  }

  static constexpr pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = &Impl::onGlobalRemove;
    return e;
  }();
  static constexpr pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &Impl::onCoreError;
    return e;
  }();

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    const PixelOrder* order = orderOf(info.format);
    if (!order) return self->end("the compositor chose a pixel format that is not taken");
    {
      std::lock_guard lock(self->mutex);
      self->width = static_cast<int>(info.size.width);
      self->height = static_cast<int>(info.size.height);
      self->order = order;
    }
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Where each frame differs from the one before it, as the compositor knows it.
    constexpr int kRegion = sizeof(spa_meta_region);
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(kRegion * kDamageRects, kRegion, kRegion * kDamageRects)));
    pw_stream_update_params(self->pw.stream, params, 2);
  }

  // Adds to `area` where the frame in `buffer` differs from the frame before it: the
  // damage the compositor attached, everywhere without it.
  static void addDamage(const spa_buffer* buffer, int w, int h, ChangedArea& area) {
    auto* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    if (!meta) return area.setEverywhere();
    std::vector<PixelRect> rects;
    spa_meta_region* r;
    spa_meta_for_each(r, meta) {
      if (!spa_meta_region_is_valid(r)) break;
      const int x0 = std::clamp(r->region.position.x, 0, w), y0 = std::clamp(r->region.position.y, 0, h);
      const int x1 = static_cast<int>(std::clamp<int64_t>(int64_t{r->region.position.x} + r->region.size.width, 0, w));
      const int y1 = static_cast<int>(std::clamp<int64_t>(int64_t{r->region.position.y} + r->region.size.height, 0, h));
      if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    // A frame said to change nowhere is not believed.
    if (rects.empty()) return area.setEverywhere();
    area.add(rects);
  }

  // Copies what `area` covers of a frame (`stride` bytes a row) into `latest`.
  void copyInto(const uint8_t* src, int stride, const ChangedArea& area) {
    const size_t row = static_cast<size_t>(latestWidth) * 4;
    if (area.everywhere) {
      for (int y = 0; y < latestHeight; ++y) std::memcpy(latest.data() + y * row, src + static_cast<size_t>(y) * stride, row);
      return;
    }
    for (const PixelRect& r : area.rects)
      for (int y = r.y; y < r.y + r.height; ++y)
        std::memcpy(latest.data() + y * row + static_cast<size_t>(r.x) * 4,
                    src + static_cast<size_t>(y) * stride + static_cast<size_t>(r.x) * 4,
                    static_cast<size_t>(r.width) * 4);
  }

  // Where a frame (`stride` bytes a row) differs from `picture`, in bands of rows and runs
  // of columns; everywhere when the sizes differ.
  ChangedArea differsFromPicture(const uint8_t* src, int stride) const {
    const int w = latestWidth, h = latestHeight;
    if (pictureWidth != w || pictureHeight != h || picture.size() != latest.size()) return ChangedArea{};
    const size_t row = static_cast<size_t>(w) * 4;
    constexpr int kBand = 16, kColumns = 64;
    const int columns = (w + kColumns - 1) / kColumns;
    std::vector<char> differs(static_cast<size_t>(columns));
    std::vector<PixelRect> rects;
    for (int top = 0; top < h; top += kBand) {
      const int bottom = std::min(h, top + kBand);
      std::fill(differs.begin(), differs.end(), 0);
      for (int y = top; y < bottom; ++y) {
        const uint8_t* now = src + static_cast<size_t>(y) * stride;
        const uint8_t* before = picture.data() + y * row;
        for (int c = 0; c < columns; ++c) {
          const size_t at = static_cast<size_t>(c) * kColumns * 4;
          if (!differs[c] && std::memcmp(now + at, before + at, std::min(row - at, size_t{kColumns} * 4)) != 0)
            differs[c] = 1;
        }
      }
      for (int c = 0; c < columns;) {
        if (!differs[c]) {
          ++c;
          continue;
        }
        int end = c;
        while (end < columns && differs[end]) ++end;
        rects.push_back({c * kColumns, top, std::min(end * kColumns, w) - c * kColumns, bottom - top});
        c = end;
      }
    }
    ChangedArea area = ChangedArea::nowhere();
    area.add(rects);
    return area;
  }

  // The frame (`stride` bytes a row) in `order` copied into `converted` as BGRx.
  const uint8_t* convert(const uint8_t* src, int stride) {
    const int w = latestWidth, h = latestHeight;
    converted.resize(static_cast<size_t>(w) * 4 * static_cast<size_t>(h));
    const int b = order->b, g = order->g, r = order->r;
    uint8_t* out = converted.data();
    for (int y = 0; y < h; ++y) {
      const uint8_t* in = src + static_cast<size_t>(y) * stride;
      for (int x = 0; x < w; ++x, in += 4, out += 4) {
        out[0] = in[b];
        out[1] = in[g];
        out[2] = in[r];
        out[3] = 0xFF;
      }
    }
    return converted.data();
  }

  static bool holdsPicture(const spa_buffer* b) {
    const spa_data& d = b->datas[0];
    return d.data && d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    // Only the newest frame is taken, but what the frames before it changed counts too:
    // each frame's damage is relative to the frame before it.
    ChangedArea damage = ChangedArea::nowhere();
    pw_buffer* last = nullptr;
    int w = 0, h = 0;
    {
      std::lock_guard lock(self->mutex);
      w = self->width;
      h = self->height;
    }
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->pw.stream)) {
      // Buffers without a picture (the pointer moved alone) carry no damage of theirs.
      if (holdsPicture(b->buffer)) {
        addDamage(b->buffer, w, h, damage);
        if (last) pw_stream_queue_buffer(self->pw.stream, last);
        last = b;
      } else {
        pw_stream_queue_buffer(self->pw.stream, b);
      }
    }
    if (!last) return;
    const spa_data& d = last->buffer->datas[0];
    bool fresh = false;
    {
      std::lock_guard lock(self->mutex);
      int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
      const size_t need = static_cast<size_t>(stride) * static_cast<size_t>(h);
      if (w > 0 && h > 0 && stride >= w * 4 && d.chunk->offset + need <= d.maxsize && w == self->width &&
          h == self->height) {
        if (w != self->latestWidth || h != self->latestHeight) {
          self->latest.assign(PictureMemory::size(w * 4, h), 0);
          self->latestWidth = w;
          self->latestHeight = h;
          damage.setEverywhere();
          self->latestStale.setEverywhere();
        }
        const auto* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
        if (self->order->b != 0 || self->order->r != 2) {
          // Another order of the same bytes: the frame in the pictures' BGRx first.
          src = self->convert(src, stride);
          stride = w * 4;
        }
        if (damage.everywhere) {
          // Without the compositor's word where the frame changed (or when it says
          // everywhere), the frame is compared with the picture handed out last. What
          // the frame before changed since that picture changed again, or back.
          const ChangedArea differs = self->differsFromPicture(src, stride);
          self->latestStale.add(self->pictureStale);
          self->latestStale.add(differs);
          self->pictureStale = differs;
          self->sinceGrab = differs;
        } else {
          self->latestStale.add(damage);
          self->pictureStale.add(damage);
          self->sinceGrab.add(damage);
        }
        self->copyInto(src, stride, self->latestStale);
        self->latestStale = ChangedArea::nowhere();
        ++self->serial;
        fresh = true;
        for (const EventFd* reader : self->readerNews) reader->tell();
      } else {
        // A frame that cannot be read: the next one is taken whole.
        self->latestStale.setEverywhere();
        self->pictureStale.setEverywhere();
        self->sinceGrab.setEverywhere();
      }
    }
    pw_stream_queue_buffer(self->pw.stream, last);
    if (fresh) {
      self->arrived.notify_all();
      self->news.tell();
    }
  }

  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::onState;
    e.param_changed = &Impl::onParamChanged;
    e.process = &Impl::onProcess;
    return e;
  }();
};

PipeWireScreenGrabber::PipeWireScreenGrabber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireScreenGrabber::~PipeWireScreenGrabber() = default;

std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> PipeWireScreenGrabber::open(
    PipeWireNodeSource source, const CaptureDisplay& display, bool fixSize) {
  auto impl = std::make_unique<Impl>();
  impl->owner = std::move(source.owner);
  impl->display = display;
  if (!impl->news.ok()) {
    if (source.fd >= 0) close(source.fd);
    return std::unexpected(std::string("cannot make the PipeWire loop"));
  }
  if (auto started = impl->pw.start("bv-screen", source.fd); !started) return std::unexpected(started.error());
  pw_thread_loop* const loop = impl->pw.loop;
  impl->pw.stream = pw_stream_new(impl->pw.core, "brol-vurn screen",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!impl->pw.stream) {
    pw_thread_loop_unlock(loop);
    return std::unexpected(std::string("cannot make the PipeWire stream"));
  }
  pw_stream_add_listener(impl->pw.stream, &impl->listener, &Impl::kEvents, impl.get());
  // The node's removal is watched for: the stream itself may only pause.
  impl->node = source.node;
  impl->stillShown = std::move(source.stillShown);
  pw_core_add_listener(impl->pw.core, &impl->coreListener, &Impl::kCoreEvents, impl.get());
  impl->registry = pw_core_get_registry(impl->pw.core, PW_VERSION_REGISTRY, 0);
  if (impl->registry)
    pw_registry_add_listener(impl->registry, &impl->registryListener, &Impl::kRegistryEvents, impl.get());
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle size{static_cast<uint32_t>(std::max(display.width, 1)), static_cast<uint32_t>(std::max(display.height, 1))};
  spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
  // No more frames than the encoder takes.
  spa_fraction rate{0, 1}, minRate{0, 1}, maxRate{H264Encoder::kExpectedFrameRate, 1};
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  formatChoice(&b);
  // A fixed size is what makes a virtual monitor that size.
  if (fixSize)
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  else
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), 0);
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate), 0);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
  // Never moved to another node when this one goes: another node is another picture.
  const int r = pw_stream_connect(impl->pw.stream, PW_DIRECTION_INPUT, source.node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                               PW_STREAM_FLAG_DONT_RECONNECT),
                                  params, 1);
  pw_thread_loop_unlock(loop);
  if (r < 0) return std::unexpected(std::string("cannot connect to the screen stream: ") + spa_strerror(r));
  {
    std::unique_lock lock(impl->mutex);
    if (!impl->arrived.wait_for(lock, kFirstFrameWait, [&] { return impl->serial > 0 || impl->ended; }))
      return std::unexpected(std::string("no picture came from the compositor"));
    if (impl->ended) return std::unexpected(impl->endReason);
  }
  return std::unique_ptr<PipeWireScreenGrabber>(new PipeWireScreenGrabber(std::shared_ptr<Impl>(std::move(impl))));
}

std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> PipeWireScreenGrabber::openNode(
    uint32_t node, const CaptureDisplay& display) {
  return open(PipeWireNodeSource{nullptr, node}, display, false);
}

std::expected<ScreenGrabber::Frame, std::string> PipeWireScreenGrabber::grab() {
  Impl& s = *impl_;
  s.news.drain();
  s.newsWaiting = false;
  bool fresh = false, all = s.refresh;
  {
    std::lock_guard lock(s.mutex);
    if (s.ended) return std::unexpected(s.endReason);
    if (s.serial != s.grabbedSerial) {
      // The newest frame becomes the picture; the one handed out before takes the next frame.
      std::swap(s.picture, s.latest);
      std::swap(s.pictureStale, s.latestStale);
      std::swap(s.pictureWidth, s.latestWidth);
      std::swap(s.pictureHeight, s.latestHeight);
      s.grabbedSerial = s.serial;
      all = all || s.sinceGrab.everywhere;
      if (!all) s.handedOut = std::move(s.sinceGrab.rects);
      s.sinceGrab = ChangedArea::nowhere();
      fresh = true;
    }
  }
  if (s.pictureWidth <= 0 || s.pictureHeight <= 0) return std::unexpected(std::string("no picture"));
  const PixelRect r = regionInside(s.narrowed, s.region, s.pictureWidth, s.pictureHeight);
  Frame f;
  f.stride = s.pictureWidth * 4;
  f.bgrx = s.picture.data() + static_cast<size_t>(r.y) * f.stride + static_cast<size_t>(r.x) * 4;
  f.width = r.width;
  f.height = r.height;
  s.refresh = false;
  // No new frame: nothing changed (unless a refresh was asked for).
  f.allChanged = all;
  if (all) return f;
  if (!fresh) s.handedOut.clear();
  // The damage inside the region, in the region's pixels.
  std::vector<PixelRect> inside;
  for (const PixelRect& d : s.handedOut) {
    const int x0 = std::max(d.x, r.x), y0 = std::max(d.y, r.y);
    const int x1 = std::min(d.x + d.width, r.x + r.width), y1 = std::min(d.y + d.height, r.y + r.height);
    if (x1 > x0 && y1 > y0) inside.push_back({x0 - r.x, y0 - r.y, x1 - x0, y1 - y0});
  }
  s.handedOut = std::move(inside);
  f.changed = s.handedOut;
  return f;
}

bool PipeWireScreenGrabber::endedByDesktop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.ended || !s.nodeGone) return false;
  }
  return !s.stillShown || s.stillShown();
}

bool PipeWireScreenGrabber::changedSinceLastGrab() {
  // The news first: what comes after is told again.
  impl_->news.drain();
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh || impl_->ended || impl_->serial != impl_->grabbedSerial;
}

void PipeWireScreenGrabber::refreshAll() { impl_->refresh = true; }

int PipeWireScreenGrabber::changeDescriptor() { return impl_->news.fd(); }

bool PipeWireScreenGrabber::changeNewsWaiting() { return changedSinceLastGrab(); }

std::expected<void, std::string> PipeWireScreenGrabber::setRegion(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return std::unexpected(std::string("empty region"));
  impl_->region = PixelRect{x, y, width, height};
  impl_->narrowed = true;
  impl_->refresh = true;
  return {};
}

class PipeWireScreenGrabber::Reader final : public ScreenGrabber {
 public:
  explicit Reader(std::shared_ptr<Impl> stream) : s_(std::move(stream)) {
    std::lock_guard lock(s_->mutex);
    if (news_.ok()) s_->readerNews.push_back(&news_);
  }
  ~Reader() override {
    std::lock_guard lock(s_->mutex);
    std::erase(s_->readerNews, &news_);
  }

  std::expected<Frame, std::string> grab() override {
    std::lock_guard lock(s_->mutex);
    if (s_->ended) return std::unexpected(s_->endReason);
    // The newest frame: the one the stream's grabber has not taken yet, else its picture.
    const bool untaken = s_->serial != s_->grabbedSerial;
    return reader_.take(untaken ? s_->latest : s_->picture, untaken ? s_->latestWidth : s_->pictureWidth,
                        untaken ? s_->latestHeight : s_->pictureHeight, s_->serial);
  }
  bool changedSinceLastGrab() override {
    news_.drain();
    std::lock_guard lock(s_->mutex);
    return s_->ended || reader_.changedSince(s_->serial);
  }
  int changeDescriptor() override { return news_.fd(); }
  bool changeNewsWaiting() override { return changedSinceLastGrab(); }
  std::expected<void, std::string> setRegion(int x, int y, int width, int height) override {
    std::lock_guard lock(s_->mutex);
    return reader_.setRegion(x, y, width, height);
  }

 private:
  std::shared_ptr<Impl> s_;
  RegionReader reader_;
  EventFd news_;  // told of each new frame
};

std::function<std::unique_ptr<ScreenGrabber>()> PipeWireScreenGrabber::readers() {
  return [weak = std::weak_ptr<Impl>(impl_), alive = std::weak_ptr<void>(alive_)]() -> std::unique_ptr<ScreenGrabber> {
    auto stream = weak.lock();
    if (!stream || alive.expired()) return nullptr;
    {
      std::lock_guard lock(stream->mutex);
      if (stream->ended) return nullptr;
    }
    return std::make_unique<Reader>(std::move(stream));
  };
}
