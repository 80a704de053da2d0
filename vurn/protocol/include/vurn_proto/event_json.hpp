#pragma once
// Texts of the host agent's events: one JSON object per event on one line, "type"
// first, then the keys of that event in their fixed order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vurn_proto/messages.hpp"

namespace vurn_agent_ffi {

// A complete JSON string literal (quotes included).
std::string json_str(std::string_view text);
// Two lower-case hex digits per byte.
std::string hex_bytes(std::span<const uint8_t> bytes);
// The "input" object of one input event.
std::string input_json(const vurn_proto::InputEvent& event);

// Shortest decimal text that reads back to the same value, never in exponent form,
// no fractional part when integral. A value that is not finite is written null.
std::string json_f32(float v);
std::string json_f64(double v);

std::string event_connected(std::string_view name, uint32_t width, uint32_t height, float scale,
                            uint64_t session_key, std::optional<uint64_t> link_id);
std::string event_disconnected(uint64_t session_key, std::optional<uint64_t> link_id);
std::string event_resize(uint32_t width, uint32_t height, float scale);
std::string event_input(const vurn_proto::InputEvent& event);
std::string event_clipboard(std::string_view text);
std::string event_network_stats(uint16_t fps, uint32_t gap);
std::string event_set_quality(uint8_t level, bool auto_);
std::string event_set_loupe(bool on, float region);
std::string event_set_input_display(uint32_t id);
std::string event_set_mic(bool on);
std::string event_mic_config(uint32_t sample_rate, uint8_t channels, std::span<const uint8_t> asc);
std::string event_mic_frame(uint64_t pts, std::span<const uint8_t> data);
std::string event_request_keyframe();
std::string event_start_audio(vurn_proto::AudioCodec codec);  // "opus" or "aac"
std::string event_stop_audio();
std::string event_start_display(uint32_t id);
std::string event_stop_display(uint32_t id, bool now);
// Whether a relay connection of the host stands ("reachable" true), or every relay
// listener fails ("reachable" false, with the last failure's text as "error").
std::string event_relay(bool reachable, std::string_view error);

}  // namespace vurn_agent_ffi
