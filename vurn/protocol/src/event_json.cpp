/*
 * Builds JSON text for agent events by plain string appending, without a JSON library. Each event
 * function starts an object with begin, which writes the "type" member and leaves the object open,
 * then adds members through key plus a value already in JSON form, and closes the brace itself.
 * Text from outside goes through json_str, floating-point numbers through float_text and byte data
 * through hex_bytes, so those helpers carry the validity of the output. The functions share no
 * state, and the order of the appends is the order of the members.
 */
#include "vurn_proto/event_json.hpp"

#include <charconv>
#include <cmath>

#include "brolvane/common/encoding.hpp"

namespace vurn_agent_ffi {
namespace {

// Writes the shortest decimal digits that read back as the same value, without an exponent: 1e20
// becomes 1 followed by twenty zeros. The template keeps float as float; widening 0.1f to double
// first would print 0.10000000149011612 instead of 0.1. The longest double in this form needs
// under 330 characters, so the buffer cannot run out and the error code is not examined.
template <class F>
std::string float_text(F v) {
  if (!std::isfinite(v)) return "null";  // keeps the event valid JSON
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Appends `"key":` preceded by a comma.
void key(std::string& out, std::string_view k) {
  // The leading comma is valid because begin has already written the "type" member. The key is
  // copied without escaping, so it must be a plain literal with no quotes or backslashes.
  out += ",\"";
  out += k;
  out += "\":";
}

std::string begin(std::string_view type) {
  std::string out;
  out.reserve(96);
  out += "{\"type\":\"";
  out += type;
  out += '"';
  return out;
}

std::string_view button_text(vurn_proto::MouseButton b) {
  switch (b) {
    case vurn_proto::MouseButton::Left: return "0";
    case vurn_proto::MouseButton::Right: return "1";
    case vurn_proto::MouseButton::Middle: return "2";
  }
  // A value outside the enumerators is reported with the same number as the left button, so the
  // member still has a number.
  return "0";
}

// An absent id becomes null, so the link_id member is present either way and an id of 0 stays
// distinct from no id.
std::string link_text(std::optional<uint64_t> link_id) {
  return link_id ? std::to_string(*link_id) : std::string("null");
}

}  // namespace

std::string json_f32(float v) { return float_text(v); }
std::string json_f64(double v) { return float_text(v); }

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, so the
// result is valid UTF-8 only if the input was.
std::string json_str(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes of multi-byte UTF-8 characters would be negative and fall into
    // the control character branch below; the unsigned cast prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string hex_bytes(std::span<const uint8_t> bytes) { return brolvane::common::hex_encode(bytes); }

// Produces a complete object tagged with "kind", not "type", because event_input nests it as the
// value of its "event" member. An alternative added to InputEvent needs an overload here, or the
// visit does not compile.
std::string input_json(const vurn_proto::InputEvent& event) {
  using E = vurn_proto::InputEvent;
  struct V {
    std::string operator()(const E::MouseMove& e) const {
      return "{\"kind\":\"mouseMove\",\"x\":" + json_f64(e.x) + ",\"y\":" + json_f64(e.y) + "}";
    }
    std::string operator()(const E::MouseDown& e) const {
      return std::string("{\"kind\":\"mouseDown\",\"button\":") + std::string(button_text(e.button)) + "}";
    }
    std::string operator()(const E::MouseUp& e) const {
      return std::string("{\"kind\":\"mouseUp\",\"button\":") + std::string(button_text(e.button)) + "}";
    }
    std::string operator()(const E::Scroll& e) const {
      return "{\"kind\":\"scroll\",\"dx\":" + json_f64(e.dx) + ",\"dy\":" + json_f64(e.dy) + "}";
    }
    std::string operator()(const E::KeyDown& e) const {
      return "{\"kind\":\"keyDown\",\"keycode\":" + std::to_string(e.keycode) +
             ",\"modifiers\":" + std::to_string(e.modifiers) + "}";
    }
    std::string operator()(const E::KeyUp& e) const {
      return "{\"kind\":\"keyUp\",\"keycode\":" + std::to_string(e.keycode) +
             ",\"modifiers\":" + std::to_string(e.modifiers) + "}";
    }
    std::string operator()(const E::Text& e) const { return "{\"kind\":\"text\",\"text\":" + json_str(e.text) + "}"; }
  };
  return std::visit(V{}, event.value);
}

std::string event_connected(std::string_view name, uint32_t width, uint32_t height, float scale,
                            uint64_t session_key, std::optional<uint64_t> link_id) {
  auto out = begin("connected");
  // The comma operator finishes appending the key before the value is appended, so the pair works
  // as one statement.
  key(out, "name"), out += json_str(name);
  key(out, "width"), out += std::to_string(width);
  key(out, "height"), out += std::to_string(height);
  key(out, "scale"), out += json_f32(scale);
  // Written as an unquoted integer of up to 20 digits; a reader needs a 64-bit integer type to
  // keep every digit.
  key(out, "session_key"), out += std::to_string(session_key);
  key(out, "link_id"), out += link_text(link_id);
  return out += '}';
}

std::string event_disconnected(uint64_t session_key, std::optional<uint64_t> link_id) {
  auto out = begin("disconnected");
  key(out, "session_key"), out += std::to_string(session_key);
  key(out, "link_id"), out += link_text(link_id);
  return out += '}';
}

std::string event_resize(uint32_t width, uint32_t height, float scale) {
  auto out = begin("resize");
  key(out, "width"), out += std::to_string(width);
  key(out, "height"), out += std::to_string(height);
  key(out, "scale"), out += json_f32(scale);
  return out += '}';
}

std::string event_input(const vurn_proto::InputEvent& event) {
  auto out = begin("input");
  key(out, "event"), out += input_json(event);
  return out += '}';
}

std::string event_clipboard(std::string_view text) {
  auto out = begin("clipboard");
  key(out, "text"), out += json_str(text);
  return out += '}';
}

std::string event_network_stats(uint16_t fps, uint32_t gap) {
  auto out = begin("networkStats");
  key(out, "fps"), out += std::to_string(fps);
  key(out, "gap"), out += std::to_string(gap);
  return out += '}';
}

std::string event_set_quality(uint8_t level, bool auto_) {
  auto out = begin("setQuality");
  // std::to_string promotes the uint8_t to int, so level 5 appears as the digit 5; appending the
  // value directly would add a raw character.
  key(out, "level"), out += std::to_string(level);
  key(out, "auto"), out += auto_ ? "true" : "false";
  return out += '}';
}

std::string event_set_loupe(bool on, float region) {
  auto out = begin("setLoupe");
  key(out, "on"), out += on ? "true" : "false";
  key(out, "region"), out += json_f32(region);
  return out += '}';
}

std::string event_set_input_display(uint32_t id) {
  auto out = begin("setInputDisplay");
  key(out, "id"), out += std::to_string(id);
  return out += '}';
}

std::string event_set_mic(bool on) {
  auto out = begin("setMic");
  key(out, "on"), out += on ? "true" : "false";
  return out += '}';
}

std::string event_mic_config(uint32_t sample_rate, uint8_t channels, std::span<const uint8_t> asc) {
  auto out = begin("micConfig");
  key(out, "sampleRate"), out += std::to_string(sample_rate);
  key(out, "channels"), out += std::to_string(channels);
  // Hex digits need no escaping, so the quotes are added by hand and json_str is skipped.
  key(out, "asc"), out += '"', out += hex_bytes(asc), out += '"';
  return out += '}';
}

std::string event_mic_frame(uint64_t pts, std::span<const uint8_t> data) {
  auto out = begin("micFrame");
  // Each byte takes two hex digits. The rest needs at most 38 characters: 7 for the pts key, 20
  // for the largest pts, 8 for the data key, 2 quotes and the closing brace.
  out.reserve(out.size() + 40 + 2 * data.size());
  key(out, "pts"), out += std::to_string(pts);
  key(out, "data"), out += '"', out += hex_bytes(data), out += '"';
  return out += '}';
}

std::string event_request_keyframe() { return begin("requestKeyframe") += '}'; }

std::string event_start_audio(vurn_proto::AudioCodec codec) {
  auto out = begin("startAudio");
  // Any codec other than Opus is reported as "aac", so a new codec needs its own case here.
  key(out, "codec"), out += codec == vurn_proto::AudioCodec::Opus ? "\"opus\"" : "\"aac\"";
  return out += '}';
}

std::string event_stop_audio() { return begin("stopAudio") += '}'; }

std::string event_start_display(uint32_t id) {
  auto out = begin("startDisplay");
  key(out, "id"), out += std::to_string(id);
  return out += '}';
}

std::string event_stop_display(uint32_t id, bool now) {
  auto out = begin("stopDisplay");
  key(out, "id"), out += std::to_string(id);
  key(out, "now"), out += now ? "true" : "false";
  return out += '}';
}

std::string event_relay(bool reachable, std::string_view error) {
  auto out = begin("relay");
  key(out, "reachable"), out += reachable ? "true" : "false";
  // The comma keeps both appends under the if. Split into two statements without braces, the error
  // value would also be written for a reachable relay and break the JSON.
  if (!reachable) key(out, "error"), out += json_str(error);
  return out += '}';
}

}  // namespace vurn_agent_ffi
