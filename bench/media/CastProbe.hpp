/*
 * Connects to a PipeWire node, samples one pixel of the frames it delivers and hands the samples
 * to a benchmark thread through a queue. open() offers a format and returns once the first usable
 * frame is queued. In between, the format callback stores the agreed size and asks for buffers
 * that the process callback can read by pointer. PipeWire's callbacks fill the queue and the
 * caller empties it, both under one mutex. A caller measuring a change calls clear(), causes the
 * change and then calls waitFor() with the colour it expects.
 */
#pragma once
// A screen-cast stream of mutter's read by a PipeWire stream of its own that notes, for
// every frame, when it reached this process, the compositor's timestamp and sequence
// number of it (the buffer's header) and the colour of one pixel: what the glass-to-glass
// benchmark's Wayland capture stage is made of. The stream offers what the grabber
// offers (BGRx or BGRA, any frame rate up to 1000/1), and optionally a fixed highest
// frame rate and PipeWire's real-time process callback.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pipewire/PipeWireThread.hpp"

// PipeWire keeps this object's address as callback data, so it lives on the heap from open() on
// and can't be copied.
class CastProbe {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int maxFramerate = 0;  // the highest frame rate offered; 0: none
    bool realTimeProcess = false;
  };
  struct Frame {
    Clock::time_point arrived;
    int64_t ptsNs = -1;  // the compositor's, -1 without a header
    uint64_t seq = 0;
    uint32_t pixel = 0;  // 0xRRGGBB
  };

  // Reads `node` (a stream of `width` x `height`) and watches the pixel at `x`, `y`.
  static std::expected<std::unique_ptr<CastProbe>, std::string> open(uint32_t node, int width, int height, int x, int y,
                                                                     Options options) {
    std::unique_ptr<CastProbe> p(new CastProbe());
    p->x_ = x;
    p->y_ = y;
    if (auto started = p->pw_.start("cast-probe"); !started) return std::unexpected(started.error());
    p->pw_.stream = pw_stream_new(p->pw_.core, "cast probe",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    // The pixel's position is set before this, so the callbacks never see it change.
    pw_stream_add_listener(p->pw_.stream, &p->listener_, &kEvents, p.get());
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)}, minSize{1, 1},
        maxSize{16384, 16384};
    // The preferred rate 0/1 stands for a variable rate: frames come when the picture changes, not
    // on a fixed beat.
    spa_fraction rate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
    spa_fraction highest{static_cast<uint32_t>(options.maxFramerate), 1};
    spa_pod_frame f;
    // The object is built with push and pop, not in one call, so that the highest frame rate can
    // be left out. The finished pod lies in `buffer`, which must outlive the connect call.
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate), 0);
    // With 60, the offer is a range from 0/1 to 60/1 that prefers 60/1; with 0 the property is
    // absent.
    if (options.maxFramerate > 0)
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate,
                          SPA_POD_CHOICE_RANGE_Fraction(&highest, &minRate, &highest), 0);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
    auto flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS;
    // onProcess then runs on PipeWire's data thread instead of the loop's thread, so it can
    // overlap the other callbacks.
    if (options.realTimeProcess) flags = flags | PW_STREAM_FLAG_RT_PROCESS;
    const int r = pw_stream_connect(p->pw_.stream, PW_DIRECTION_INPUT, node, static_cast<pw_stream_flags>(flags), params, 1);
    // The loop's thread needs this lock to run callbacks. Holding it during the wait below would
    // keep the format from being negotiated, and no frame would come.
    pw_thread_loop_unlock(p->pw_.loop);
    if (r < 0) return std::unexpected(std::string("cannot connect: ") + spa_strerror(r));
    std::unique_lock lock(p->mutex_);
    // The frame that ends this wait stays in the queue until clear() or waitFor() takes it.
    if (!p->arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return !p->frames_.empty(); }))
      return std::unexpected(std::string("no frame came"));
    return p;
  }

  CastProbe(const CastProbe&) = delete;
  CastProbe& operator=(const CastProbe&) = delete;

  // The format as negotiated: frame rate, highest frame rate and buffers.
  std::string negotiated() {
    std::lock_guard lock(mutex_);
    return negotiated_ + " buffers " + std::to_string(buffers_);
  }
  // Forgets the frames that came so far.
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  // The frames from the last clear() up to the first whose pixel `wanted` takes (that one
  // last), or nothing after `timeout`.
  std::optional<std::deque<Frame>> waitFor(const std::function<bool(uint32_t)>& wanted, Clock::duration timeout) {
    // `wanted` runs with the mutex held, so it must not call back into this object.
    std::unique_lock lock(mutex_);
    const auto end = Clock::now() + timeout;
    // Counts the frames already tested, so a wake-up tests just the new ones. It relies on nothing
    // else removing frames during the wait.
    size_t seen = 0;
    for (;;) {
      for (; seen < frames_.size(); ++seen)
        if (wanted(frames_[seen].pixel)) {
          // If the third frame matches, `seen` is 2 and three frames are moved out; later ones
          // stay for the next call.
          std::deque<Frame> out(frames_.begin(), frames_.begin() + static_cast<long>(seen) + 1);
          frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(seen) + 1);
          return out;
        }
      // A frame can arrive just as the time runs out, so the wait gives up only when no untested
      // frame is left. The tested frames stay queued after a timeout.
      if (arrived_.wait_until(lock, end) == std::cv_status::timeout && seen == frames_.size()) return std::nullopt;
    }
  }

 private:
  CastProbe() = default;

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<CastProbe*>(data);
    // A null param means that the format was cleared; the last known size is kept then.
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
      std::lock_guard lock(self->mutex_);
      self->width_ = static_cast<int>(info.size.width);
      self->height_ = static_cast<int>(info.size.height);
      self->negotiated_ = std::to_string(info.size.width) + "x" + std::to_string(info.size.height) + " framerate " +
                          std::to_string(info.framerate.num) + "/" + std::to_string(info.framerate.denom) +
                          " max " + std::to_string(info.max_framerate.num) + "/" +
                          std::to_string(info.max_framerate.denom);
    }
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    // Only memory that can be mapped is accepted, no DMA-BUF, so that onProcess can read the pixel
    // by pointer.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Without this request the buffers need not carry a header, and `ptsNs` would stay -1.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(self->pw_.stream, params, 2);
  }

  static void onAddBuffer(void* data, pw_buffer*) {
    auto* self = static_cast<CastProbe*>(data);
    std::lock_guard lock(self->mutex_);
    ++self->buffers_;
  }
  static void onRemoveBuffer(void* data, pw_buffer*) {
    auto* self = static_cast<CastProbe*>(data);
    std::lock_guard lock(self->mutex_);
    --self->buffers_;
  }

  static void onProcess(void* data) {
    auto* self = static_cast<CastProbe*>(data);
    // Taken once before the queue is drained, so buffers handled in the same call share one
    // arrival time.
    const auto now = Clock::now();
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->pw_.stream)) {
      const spa_data& d = b->buffer->datas[0];
      if (d.data && d.chunk && d.chunk->size > 0) {
        Frame f;
        f.arrived = now;
        if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
          f.ptsNs = h->pts;
          f.seq = h->seq;
        }
        std::lock_guard lock(self->mutex_);
        // Without a stride from the producer the rows are taken as tightly packed, 4 bytes a
        // pixel: 1920 pixels give 7680, and the pixel at 932, 532 starts 532 * 7680 + 932 * 4 =
        // 4089488 bytes after the chunk's offset.
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : self->width_ * 4;
        const size_t at = d.chunk->offset + static_cast<size_t>(self->y_) * stride + static_cast<size_t>(self->x_) * 4;
        // The size is 0 until a format is known, so such frames are dropped, as are those whose
        // pixel lies outside the picture or the mapped memory.
        if (self->x_ < self->width_ && self->y_ < self->height_ && at + 4 <= d.maxsize) {
          uint32_t px;
          std::memcpy(&px, static_cast<const uint8_t*>(d.data) + at, 4);
          // On a little-endian machine the bytes 10 20 30 FF (hex; B, G, R, x) read as 0xFF302010;
          // the mask drops the unused or alpha byte and leaves 0x302010.
          f.pixel = px & 0xFFFFFF;
          self->frames_.push_back(f);
        }
      }
      // Skipped buffers go back too; otherwise the producer would run out of them.
      pw_stream_queue_buffer(self->pw_.stream, b);
    }
    self->arrived_.notify_all();
  }

  // PipeWire keeps a pointer to this table, so it has to outlive the stream; events left null are
  // not delivered.
  static constexpr pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = &CastProbe::onParamChanged;
    e.add_buffer = &CastProbe::onAddBuffer;
    e.remove_buffer = &CastProbe::onRemoveBuffer;
    e.process = &CastProbe::onProcess;
    return e;
  }();

  spa_hook listener_{};
  int x_ = 0, y_ = 0;
  // Guards the queue, the size, the buffer count and the negotiated text.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Frame> frames_;
  int width_ = 0, height_ = 0, buffers_ = 0;
  std::string negotiated_;
  // Last: stopped and torn down first, before the members its callbacks use.
  PipeWireThread pw_;
};
