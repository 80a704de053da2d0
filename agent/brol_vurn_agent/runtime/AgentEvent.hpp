/*
 * Each struct is one kind of event with its payload, and the variant Event at the end holds one of
 * them at a time, so a single handler or queue can carry them all. A default-constructed Event is
 * a Connected with session key 0, because that is the first alternative. The defaulted comparisons
 * make two events equal when they hold the same alternative with equal members.
 */
#pragma once
// The events of the host agent runtime, decoded from the JSON texts it hands out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/RemoteInput.hpp"

namespace AgentEvent {
struct Connected {
  std::string name;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  uint64_t sessionKey = 0;
  // No value and a value of 0 are different states, so test for presence rather than for zero.
  std::optional<uint64_t> linkID;
  // Compares `scale` exactly as a double, without a tolerance.
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  uint64_t sessionKey = 0;
  bool operator==(const Disconnected&) const = default;
};
struct Resize {
  int width = 0;
  int height = 0;
  double scale = 1.0;
  bool operator==(const Resize&) const = default;
};
struct Input {
  // A variant inside the variant: a handler first picks Input out of Event and then visits this
  // one to reach the mouse, scroll, key or text event.
  RemoteInput::Event input;
  bool operator==(const Input&) const = default;
};
struct StartDisplay {
  uint32_t id = 0;
  bool operator==(const StartDisplay&) const = default;
};
struct StopDisplay {
  uint32_t id = 0;
  bool now = false;
  bool operator==(const StopDisplay&) const = default;
};
struct SetInputDisplay {
  uint32_t id = 0;
  bool operator==(const SetInputDisplay&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct NetworkStats {
  int fps = 0;
  int gapMs = 0;
  bool operator==(const NetworkStats&) const = default;
};
struct SetQuality {
  int level = 1;
  bool autoAdapt = true;
  bool operator==(const SetQuality&) const = default;
};
struct SetLoupe {
  bool on = false;
  double region = 0.15;
  bool operator==(const SetLoupe&) const = default;
};
struct StartAudio {
  bool useOpus = false;
  bool operator==(const StartAudio&) const = default;
};
struct SetMic {
  bool on = false;
  bool operator==(const SetMic&) const = default;
};
struct MicConfig {
  int sampleRate = 48000;
  int channels = 1;
  std::vector<uint8_t> asc;
  bool operator==(const MicConfig&) const = default;
};
struct MicFrame {
  std::vector<uint8_t> data;
  uint64_t ptsMs = 0;
  bool operator==(const MicFrame&) const = default;
};
// Carries no data; the type alone is the message, so two of these are equal in every case.
struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};
struct StopAudio {
  bool operator==(const StopAudio&) const = default;
};
// Whether a relay connection of the host stands, or every relay it is configured with
// fails (and the last failure's text).
struct Relay {
  // The default is the failing state, with an empty error text.
  bool reachable = false;
  std::string error;
  bool operator==(const Relay&) const = default;
};

using Event = std::variant<Connected, Disconnected, Resize, Input, StartDisplay, StopDisplay, SetInputDisplay,
                           Clipboard, NetworkStats, SetQuality, SetLoupe, StartAudio, SetMic, MicConfig, MicFrame,
                           RequestKeyframe, StopAudio, Relay>;
}  // namespace AgentEvent
