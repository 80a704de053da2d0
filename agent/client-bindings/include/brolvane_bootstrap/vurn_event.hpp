#pragma once
// The values of a viewer session and the reader of its event texts. The host and the
// cloud choose every member of an event: anything missing or of the wrong JSON type
// takes its default, and a text that is no event gives nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brolvane_bootstrap {

struct VurnFrame {
  std::vector<uint8_t> data;  // one encoded H.264 frame
  uint64_t ptsMs = 0;
  bool keyframe = false;
  uint32_t displayID = 0;
};

struct VurnAudioFrame {
  std::vector<uint8_t> data;  // one audio packet
  uint64_t ptsMs = 0;
};

struct VurnDisplay {
  uint32_t id = 0;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const VurnDisplay&) const = default;
};

struct VurnQualityOption {
  int64_t level = 0;
  std::string label;
  bool operator==(const VurnQualityOption&) const = default;
};

namespace vurn_event {
struct videoConfig {
  int64_t width = 0, height = 0;
  bool operator==(const videoConfig&) const = default;
};
struct audioConfig {
  std::string codec;
  int64_t sampleRate = 0, channels = 0;
  std::vector<uint8_t> asc;
  bool operator==(const audioConfig&) const = default;
};
struct streamConfig {
  uint32_t displayID = 0;
  int64_t width = 0, height = 0;
  bool operator==(const streamConfig&) const = default;
};
struct displays {
  std::vector<VurnDisplay> list;
  uint32_t active = 0;
  bool operator==(const displays&) const = default;
};
struct clipboard {
  std::string text;
  bool operator==(const clipboard&) const = default;
};
struct kicked {
  std::string reason;
  bool operator==(const kicked&) const = default;
};
struct qualityOptions {
  std::vector<VurnQualityOption> options;
  bool operator==(const qualityOptions&) const = default;
};
struct closed {
  bool operator==(const closed&) const = default;
};
struct pendingApproval {
  bool operator==(const pendingApproval&) const = default;
};
}  // namespace vurn_event

using VurnEvent = std::variant<vurn_event::videoConfig, vurn_event::audioConfig, vurn_event::streamConfig,
                               vurn_event::displays, vurn_event::clipboard, vurn_event::kicked,
                               vurn_event::qualityOptions, vurn_event::closed, vurn_event::pendingApproval>;

// The event of one text of brolvane_vurn_poll_event; nothing for text that is not JSON,
// not an object, without a string "type" or of an unknown type. Numbers read as u32
// ("display", "active", a display's "id") that do not fit take their default too.
std::optional<VurnEvent> vurn_event_from_json(std::string_view text);

// Pairs of hexadecimal digits as bytes; empty for empty text, an odd length or any pair
// that is not a byte.
std::vector<uint8_t> vurn_hex_bytes(std::string_view text);

}  // namespace brolvane_bootstrap
