/*
 * Records the default output's monitor through libpulse's threaded mainloop. start() creates the
 * loop thread and then, holding the loop's lock, connects a context and a recording stream,
 * waiting for each to become ready. From then on the loop thread delivers chunks from the read
 * callback and follows changes of the default output. The lock guards the state shared by the two
 * threads, and stop() tears everything down in reverse.
 */
#include "platform/audio/PulseAudioSource.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFragmentMs = 10;
constexpr auto kSetupLimit = std::chrono::seconds(5);
}  // namespace

struct PulseAudioSource::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  ChunkCallback onChunk;
  // Last default output seen; empty until the first server reply.
  std::string defaultSink;
  // Set by the timer of the current waitFor(), and read afterwards to tell a timeout from a
  // libpulse error.
  bool timedOut = false;

  // ---- on the mainloop thread ----

  static void signal(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); }
  static void streamSignal(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); }
  static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->timedOut = true;
    pa_threaded_mainloop_signal(impl->loop, 0);
  }

  // Empties the stream's buffer, passing each fragment to the callback on the loop thread. A
  // callback that takes long holds up the loop, and with it anyone waiting for its lock.
  static void readable(pa_stream* s, size_t, void* self) {
    auto* impl = static_cast<Impl*>(self);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means the buffer is empty and there is nothing to drop. A null pointer with a
      // non-zero size is a hole, which passes this test and is dropped below.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data && impl->onChunk) {
        const size_t frames = bytes / (sizeof(float) * kChannels);
        // The stream's latency as the server last reported it: from capture at the
        // source to its arrival here. (Interpolated stream time runs ahead while the
        // first timing update is outstanding, by as much as half a second.)
        pa_usec_t latency = 0;
        if (const pa_timing_info* t = pa_stream_get_timing_info(s)) latency = t->source_usec + t->transport_usec;
        const int64_t nowMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        const int64_t lengthMs = static_cast<int64_t>(frames) * 1000 / kRate;
        PcmChunk chunk;
        // Points into libpulse's buffer, which is valid only until pa_stream_drop(); the receiver
        // has to copy what it wants to keep.
        chunk.samples = std::span<const float>(static_cast<const float*>(data), frames * kChannels);
        chunk.sampleRate = kRate;
        chunk.channels = kChannels;
        // Time of the chunk's first sample. 3840 bytes are 480 frames, or 10 ms; read at 1000 ms
        // with a latency of 25000 µs, the chunk is stamped 1000 - 10 - 25 = 965.
        chunk.captureMs = nowMs - lengthMs - static_cast<int64_t>(latency / 1000);
        impl->onChunk(chunk);
      }
      pa_stream_drop(s);  // a hole (no data) is dropped as well
    }
  }

  static void serverInfo(pa_context* c, const pa_server_info* info, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!info || !info->default_sink_name || !impl->stream) return;
    // Server events also come for other changes, so an unchanged default is ignored.
    if (impl->defaultSink == info->default_sink_name) return;
    const bool first = impl->defaultSink.empty();
    impl->defaultSink = info->default_sink_name;
    // The first reply only records the name, because connect() has already attached the stream to
    // the default monitor. Later names move the stream.
    if (first) return;
    const std::string monitor = impl->defaultSink + ".monitor";
    if (pa_operation* op = pa_context_move_source_output_by_name(c, pa_stream_get_index(impl->stream),
                                                                  monitor.c_str(), nullptr, nullptr))
      pa_operation_unref(op);
  }

  static void serverChanged(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* self) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (pa_operation* op = pa_context_get_server_info(c, serverInfo, self)) pa_operation_unref(op);
  }

  // ---- on the caller's thread, with the mainloop locked ----

  std::string error() const { return pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN); }

  // Waits until `done` or the time limit, the loop locked.
  template <typename Done>
  bool waitFor(Done done) {
    timedOut = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    struct timeval when {};
    pa_timeval_add(pa_gettimeofday(&when), std::chrono::microseconds(kSetupLimit).count());
    pa_time_event* limit = api->time_new(api, &when, timeout, this);
    bool ok = false;
    for (;;) {
      // Tested before the time limit, so a state reached just as the timer fires still counts.
      if (auto d = done(); d != 0) {
        ok = d > 0;
        break;
      }
      if (timedOut) break;
      // Releases the lock while it sleeps, which lets the loop thread run the callbacks that will
      // wake it.
      pa_threaded_mainloop_wait(loop);
    }
    api->time_free(limit);
    return ok;
  }

  // Call with the loop running and locked. On failure it leaves the context or stream in place for
  // shutdown() to release. The two waits have separate time limits of 5 seconds each.
  std::expected<void, std::string> connect() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    context = pa_context_new(api, "brol-vurn");
    if (!context) return std::unexpected(std::string("cannot create a sound-server context"));
    pa_context_set_state_callback(context, signal, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(error());
    const bool ready = waitFor([&] {
      switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
          return 1;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
          return -1;
        default:
          return 0;
      }
    });
    if (!ready) return std::unexpected(timedOut ? std::string("Timeout") : error());

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    stream = pa_stream_new(context, "system audio", &spec, nullptr);
    if (!stream) return std::unexpected(error());
    pa_stream_set_state_callback(stream, streamSignal, this);
    pa_stream_set_read_callback(stream, readable, this);
    pa_buffer_attr attr;
    // All bits set means "server default" in each field; only the fragment size is then chosen.
    std::memset(&attr, 0xff, sizeof(attr));
    // 48000 * 10 / 1000 = 480 frames, times 2 channels and 4 bytes: 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(kRate * kFragmentMs / 1000 * kChannels * sizeof(float));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream, "@DEFAULT_MONITOR@", &attr, flags) < 0) return std::unexpected(error());
    const bool recording = waitFor([&] {
      switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
          return 1;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
          return -1;
        default:
          return 0;
      }
    });
    if (!recording) return std::unexpected(timedOut ? std::string("Timeout") : error());

    pa_context_set_subscribe_callback(context, serverChanged, this);
    if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(op);
    if (pa_operation* op = pa_context_get_server_info(context, serverInfo, this)) pa_operation_unref(op);
    return {};
  }

  // With the loop locked.
  void disconnect() {
    if (stream) {
      // Callbacks are removed first, so that disconnecting does not call back into this object.
      // The stream goes before the context it belongs to.
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
  }

  // Does nothing without a loop, so repeated stops are harmless. Must not run on the loop thread,
  // for example from the chunk callback, because it waits for that thread to end.
  void shutdown() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    disconnect();
    // The loop thread needs the lock to finish, so stopping it with the lock held would deadlock.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
    onChunk = nullptr;
    defaultSink.clear();
  }
};

PulseAudioSource::PulseAudioSource() : impl_(std::make_unique<Impl>()) {}

PulseAudioSource::~PulseAudioSource() { stop(); }

std::expected<void, std::string> PulseAudioSource::start(ChunkCallback onChunk) {
  // A second start() replaces the running recording.
  stop();
  Impl& d = *impl_;
  d.loop = pa_threaded_mainloop_new();
  if (!d.loop) return std::unexpected(std::string("cannot create the sound-server loop"));
  pa_threaded_mainloop_set_name(d.loop, "brol-vurn.pulse");
  // Set before the thread exists, so the read callback finds it in place.
  d.onChunk = std::move(onChunk);
  if (pa_threaded_mainloop_start(d.loop) < 0) {
    pa_threaded_mainloop_free(d.loop);
    d.loop = nullptr;
    return std::unexpected(std::string("cannot start the sound-server loop"));
  }
  pa_threaded_mainloop_lock(d.loop);
  auto connected = d.connect();
  pa_threaded_mainloop_unlock(d.loop);
  if (!connected) {
    // Called after unlocking, since shutdown() takes the lock itself.
    d.shutdown();
    return connected;
  }
  return {};
}

void PulseAudioSource::stop() { impl_->shutdown(); }
