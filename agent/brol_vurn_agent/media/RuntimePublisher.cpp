/*
 * Forwards the session controller's output to the runtime's C interface. Strings go as
 * NUL-terminated text and spans as pointer and length, and the data is only borrowed from the
 * caller for the length of the call. The core handle is fetched anew for each push, so no call
 * depends on an earlier one here.
 */
#include "media/RuntimePublisher.hpp"

#include <vurn_agent.h>

void RuntimePublisher::pushDisplays(const std::string& json) { vurn_agent_push_displays(core_->handle(), json.c_str()); }

void RuntimePublisher::pushVideoConfig(uint32_t streamID, uint32_t width, uint32_t height) {
  vurn_agent_push_video_config(core_->handle(), streamID, width, height);
}

void RuntimePublisher::pushVideoFrame(uint32_t streamID, std::span<const uint8_t> annexB, uint64_t ptsMs,
                                      bool keyFrame) {
  vurn_agent_push_video_frame(core_->handle(), streamID, annexB.data(), annexB.size(), ptsMs, keyFrame);
}

void RuntimePublisher::pushClipboard(const std::string& text) { vurn_agent_push_clipboard(core_->handle(), text.c_str()); }

// An empty text means the trouble is over; the controller sends it once a capture has started.
void RuntimePublisher::pushPictureTrouble(const std::string& why) {
  vurn_agent_push_picture_trouble(core_->handle(), why.c_str());
}

void RuntimePublisher::pushTextNotTyped(const std::string& text) {
  vurn_agent_push_text_not_typed(core_->handle(), text.c_str());
}

void RuntimePublisher::pushAudioConfig(uint8_t codec, uint32_t sampleRate, uint8_t channels,
                                       std::span<const uint8_t> config) {
  vurn_agent_push_audio_config(core_->handle(), codec, sampleRate, channels, config.data(), config.size());
}

void RuntimePublisher::pushAudioFrame(std::span<const uint8_t> frame, uint64_t ptsMs) {
  vurn_agent_push_audio_frame(core_->handle(), frame.data(), frame.size(), ptsMs);
}
