// vurn_agent_push_*: media and state from the application into a running agent.
#include <cstring>

#include "agent.hpp"
#include "args.hpp"
#include "vurn_agent.h"

using namespace vurn_agent_ffi;

namespace {
vurn_agent_ffi::VurnAgent* from(::VurnAgent* h) { return reinterpret_cast<vurn_agent_ffi::VurnAgent*>(h); }
bool connected(vurn_agent_ffi::VurnAgent* a) { return a->shared->viewer_connected->load(std::memory_order_acquire); }

// Exceptions must not cross into the C caller, so one thrown inside an entry point ends the
// process.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    std::abort();
  }
}
}  // namespace

extern "C" {

int32_t vurn_agent_push_video_config(::VurnAgent* h, uint32_t display_id, uint32_t width, uint32_t height) noexcept {
  return guarded([&]() -> int32_t {
    auto* a = from(h);
    if (a == nullptr) return 1;
    // Changes one display's entry and keeps the others. There is no connected check: the size is
    // stored even when nobody is watching yet.
    a->shared->video_cfg->send_modify([&](VideoCfgMap& m) { m[display_id] = VideoCfg{width, height}; });
    return 0;
  });
}

int32_t vurn_agent_push_video_frame(::VurnAgent* h, uint32_t display_id, const uint8_t* data, size_t len,
                                    uint64_t pts, bool keyframe) noexcept {
  return guarded([&]() -> int32_t {
    auto* a = from(h);
    if (a == nullptr || (data == nullptr && len != 0)) return 1;
    // Without a viewer the frame is dropped before anything is copied, and the call still returns
    // 0; 1 is kept for bad arguments.
    if (!connected(a)) return 0;
    a->shared->displays->push_copy(display_id, pts, keyframe, data, len);
    return 0;
  });
}

int32_t vurn_agent_push_audio_config(::VurnAgent* h, int32_t codec, uint32_t sample_rate, uint8_t channels,
                                     const uint8_t* config, size_t config_len) noexcept {
  return guarded([&]() -> int32_t {
    auto* a = from(h);
    // A null config is accepted with length 0, as Opus has none. A codec other than 0 (AAC) or 1
    // (Opus) is refused before anything is published, so the last configuration stays.
    if (a == nullptr || (config == nullptr && config_len != 0) || (codec != 0 && codec != 1)) return 1;
    AudioCfg cfg;
    if (config_len != 0) cfg.config.assign(config, config + config_len);
    cfg.sample_rate = sample_rate;
    cfg.codec = codec == 0 ? vurn_proto::AudioCodec::AacLc : vurn_proto::AudioCodec::Opus;
    cfg.channels = channels;
    a->shared->audio_cfg->publish(std::move(cfg));
    return 0;
  });
}

int32_t vurn_agent_push_audio_frame(::VurnAgent* h, const uint8_t* data, size_t len, uint64_t pts) noexcept {
  return guarded([&]() -> int32_t {
    auto* a = from(h);
    if (a == nullptr || (data == nullptr && len != 0)) return 1;
    if (!connected(a)) return 0;
    // Unlike video, each audio frame gets a fresh allocation; once pushed, it is shared by the
    // receivers as an immutable value.
    auto f = std::make_shared<vurn_proto::AudioFrame>();
    f->pts = pts;
    if (len != 0) f->data.assign(data, data + len);
    a->shared->audio->push(AudioPtr(std::move(f)));
    return 0;
  });
}

void vurn_agent_push_displays(::VurnAgent* h, const char* json) noexcept {
  guarded([&] {
    auto* a = from(h);
    if (a == nullptr) return;
    auto text = c_text(json);
    if (!text) return;
    auto list = parse_display_list(*text);
    // Text that does not parse is ignored, and the list published before stays in place.
    if (!list) return;
    a->shared->display_list->publish(std::move(*list));
  });
}

void vurn_agent_push_clipboard(::VurnAgent* h, const char* text) noexcept {
  guarded([&] {
    auto* a = from(h);
    if (a == nullptr) return;
    auto t = c_text(text);
    // Clipboard text is dropped while no viewer is connected; it is not kept for one who comes
    // later.
    if (!t || !connected(a)) return;
    a->shared->clipboard->send(std::make_shared<const std::string>(std::move(*t)));
  });
}

void vurn_agent_push_picture_trouble(::VurnAgent* h, const char* text) noexcept {
  guarded([&] {
    auto* a = from(h);
    if (a == nullptr) return;
    // When c_text gives nothing, an empty string is published, which clears the trouble.
    a->shared->picture_trouble->publish(c_text(text).value_or(std::string()));
  });
}

void vurn_agent_push_text_not_typed(::VurnAgent* h, const char* text) noexcept {
  guarded([&] {
    auto* a = from(h);
    if (a == nullptr) return;
    auto t = c_text(text);
    // Here empty text has no meaning of its own, so it is dropped instead of sent.
    if (!t || t->empty()) return;
    a->shared->not_typed->send(std::make_shared<const std::string>(std::move(*t)));
  });
}

void vurn_agent_push_loupe_tile(::VurnAgent* h, const uint8_t* data, size_t len) noexcept {
  guarded([&] {
    auto* a = from(h);
    // A tile without bytes is dropped, so receivers never get an empty one.
    if (a == nullptr || data == nullptr || len == 0 || !connected(a)) return;
    a->shared->loupe->send(std::make_shared<const std::vector<std::uint8_t>>(data, data + len));
  });
}

}  // extern "C"
