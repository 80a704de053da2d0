/*
 * Defines the values that hosts, viewers and relays exchange, and declares how each becomes bytes
 * and back. Plain records are the building blocks; the message types wrap one of several
 * alternatives, and the position of the alternative in its variant identifies it on the wire.
 * Sending goes from a struct through encode, or through encode_frame in frame.hpp on byte streams;
 * receiving strips the frame and calls decode_body, then picks the alternative with is or get_if.
 * Since positions are the protocol, alternatives must keep their order, and a new one belongs at
 * the end.
 */
#pragma once
// The message set shared by host, viewers and relays, and its body encoding.
//
// Enumerations with data are structs holding a std::variant whose alternatives are in
// wire order: `value.index()` is the variant index on the wire. The alternatives live
// in a lower-case namespace of their own (client_msg::Hello) and are named through
// the enclosing struct as well (ClientMsg::Hello).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vurn_proto/codec.hpp"
#include "vurn_proto/error.hpp"

namespace vurn_proto {

namespace detail {
// Chosen when V is not a std::variant, so the constraint built on it is simply false.
template <class T, class V>
struct is_alternative : std::false_type {};
// True when T is exactly one of Ts. It limits the converting constructor below: copying a
// non-const ClientMsg deduces T as ClientMsg&, which is no alternative once stripped, so the copy
// constructor is used instead of the forwarding one.
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// Gives a variant-holding struct its converting constructor and accessors.
#define VURN_PROTO_VARIANT_BODY(Self)                                                       \
  Variant value;                                                                            \
  Self() = default;                                                                         \
  template <class T>                                                                        \
    requires detail::is_alternative<std::remove_cvref_t<T>, Variant>::value                 \
  Self(T&& v) : value(std::forward<T>(v)) {}                                                \
  size_t index() const noexcept { return value.index(); }                                   \
  template <class T>                                                                        \
  bool is() const noexcept {                                                                \
    return std::holds_alternative<T>(value);                                                \
  }                                                                                         \
  template <class T>                                                                        \
  const T* get_if() const noexcept {                                                        \
    return std::get_if<T>(&value);                                                          \
  }                                                                                         \
  template <class T>                                                                        \
  T* get_if() noexcept {                                                                    \
    return std::get_if<T>(&value);                                                          \
  }                                                                                         \
  bool operator==(const Self&) const = default;

// ---- enumerations without data (one byte on the wire each) ----

enum class Codec : uint8_t { H264 = 0 };
// The numbers are the wire bytes and must not change. AacLc is zero and also the default in
// MicConfig and AudioConfig, so Opus has to be set explicitly.
enum class AudioCodec : uint8_t { AacLc = 0, Opus = 1 };
// Down and up events both start out as Left, so a sender must set the other buttons itself.
enum class MouseButton : uint8_t { Left = 0, Right = 1, Middle = 2 };

// ---- records ----

struct VideoFrame {
  uint64_t pts = 0;
  bool keyframe = false;
  std::vector<uint8_t> data;  // one H.264 access unit
  // Tells apart the frames of several displays that share one stream of messages.
  uint32_t display = 0;
  bool operator==(const VideoFrame&) const = default;
};

// Says nothing about its codec; codec, sample rate and channels travel separately in MicConfig or
// AudioConfig. The same record serves both directions, inside MicFrame from the viewer and as a
// frame of its own from the host.
struct AudioFrame {
  uint64_t pts = 0;
  std::vector<uint8_t> data;
  bool operator==(const AudioFrame&) const = default;
};

// Takes at least 4 bytes encoded: one each for id, name length, width and height. That is a
// fitting minimum for Reader::count, which refuses a list length the remaining input cannot hold.
struct DisplayInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DisplayInfo&) const = default;
};

// At least 2 bytes encoded, the level and an empty label's length.
struct QualityOption {
  uint8_t level = 0;
  std::string label;
  bool operator==(const QualityOption&) const = default;
};

// ---- one viewer input event ----

namespace input_event {
// Fractions of the display instead of pixels, so viewer and host need not agree on a resolution.
// The type does not enforce the range, and Reader::f64 accepts any bit pattern, NaN included, so a
// consumer has to check before scaling to pixels.
struct MouseMove {
  double x = 0;  // 0.0 left edge .. 1.0 right edge of the input display
  double y = 0;  // 0.0 top edge .. 1.0 bottom edge
  bool operator==(const MouseMove&) const = default;
};
// Same fields as MouseUp but a separate type, because the type alone selects the variant index.
struct MouseDown {
  MouseButton button = MouseButton::Left;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  MouseButton button = MouseButton::Left;
  bool operator==(const MouseUp&) const = default;
};
struct Scroll {
  double dx = 0;
  double dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct KeyDown {
  // Written as a varint by Writer::u16: one byte up to 127, two up to 16383, three above.
  uint16_t keycode = 0;  // macOS virtual key code
  // Shift with Command is 1 + 8 = 9.
  uint8_t modifiers = 0;  // bit 0 Shift, 1 Control, 2 Option, 3 Command, 4 Fn
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  uint16_t keycode = 0;
  uint8_t modifiers = 0;
  bool operator==(const KeyUp&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
}  // namespace input_event

// Indices run from MouseMove 0 to Text 6. Inserting an alternative in the middle would make a peer
// read later events as the wrong kind.
struct InputEvent {
  using MouseMove = input_event::MouseMove;
  using MouseDown = input_event::MouseDown;
  using MouseUp = input_event::MouseUp;
  using Scroll = input_event::Scroll;
  using KeyDown = input_event::KeyDown;
  using KeyUp = input_event::KeyUp;
  using Text = input_event::Text;
  using Variant = std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp, Text>;
  // Needs Variant declared above it. A default InputEvent is not empty: it holds the first
  // alternative, a MouseMove to 0, 0.
  VURN_PROTO_VARIANT_BODY(InputEvent)
};

// ---- viewer to host ----

namespace client_msg {
// Carries the same width, height and scale as Resize, so the host knows the viewer's size from the
// first message on.
struct Hello {
  uint16_t version = 0;
  std::string token;  // connection token or guest ticket
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 0;
  uint64_t session_key = 0;
  uint64_t caps = 0;
  bool operator==(const Hello&) const = default;
};
struct Resize {
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 0;
  bool operator==(const Resize&) const = default;
};
struct SelectDisplay {
  uint32_t id = 0;
  bool operator==(const SelectDisplay&) const = default;
};
// Nests one variant in another, so two indices lead the body: a KeyDown starts with 3 for Input,
// then 4 for KeyDown.
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
// Counterpart of agent_msg::Ping, with a nonce of the same width so that a reply can be matched to
// its ping.
struct Pong {
  uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct NetworkStats {
  uint16_t fps = 0;
  uint32_t gap = 0;  // ms
  bool operator==(const NetworkStats&) const = default;
};
// No fields, so the index is the whole body: the single byte 7. Two instances always compare
// equal.
struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};
struct SetQuality {
  uint8_t level = 0;
  bool auto_ = false;  // "auto" on the wire; the name is a keyword here
  bool operator==(const SetQuality&) const = default;
};
struct SetLoupe {
  bool on = false;
  float region = 0;
  bool operator==(const SetLoupe&) const = default;
};
struct SubscribeDisplay {
  uint32_t id = 0;
  bool operator==(const SubscribeDisplay&) const = default;
};
struct UnsubscribeDisplay {
  uint32_t id = 0;
  bool operator==(const UnsubscribeDisplay&) const = default;
};
struct SetInputDisplay {
  uint32_t id = 0;
  bool operator==(const SetInputDisplay&) const = default;
};
struct SetAudio {
  bool on = false;
  bool operator==(const SetAudio&) const = default;
};
struct SetMic {
  bool on = false;
  bool operator==(const SetMic&) const = default;
};
struct MicConfig {
  AudioCodec codec = AudioCodec::AacLc;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
  std::vector<uint8_t> asc;
  bool operator==(const MicConfig&) const = default;
};
// Wrapped instead of listing AudioFrame directly in the variant, which keeps each alternative a
// client_msg type.
struct MicFrame {
  AudioFrame frame;
  bool operator==(const MicFrame&) const = default;
};
}  // namespace client_msg

// Indices run from Hello 0 to MicFrame 16. All are below 128, so each takes one varint byte.
struct ClientMsg {
  using Hello = client_msg::Hello;
  using Resize = client_msg::Resize;
  using SelectDisplay = client_msg::SelectDisplay;
  using Input = client_msg::Input;
  using Pong = client_msg::Pong;
  using Clipboard = client_msg::Clipboard;
  using NetworkStats = client_msg::NetworkStats;
  using RequestKeyframe = client_msg::RequestKeyframe;
  using SetQuality = client_msg::SetQuality;
  using SetLoupe = client_msg::SetLoupe;
  using SubscribeDisplay = client_msg::SubscribeDisplay;
  using UnsubscribeDisplay = client_msg::UnsubscribeDisplay;
  using SetInputDisplay = client_msg::SetInputDisplay;
  using SetAudio = client_msg::SetAudio;
  using SetMic = client_msg::SetMic;
  using MicConfig = client_msg::MicConfig;
  using MicFrame = client_msg::MicFrame;
  using Variant = std::variant<Hello, Resize, SelectDisplay, Input, Pong, Clipboard, NetworkStats,
                               RequestKeyframe, SetQuality, SetLoupe, SubscribeDisplay, UnsubscribeDisplay,
                               SetInputDisplay, SetAudio, SetMic, MicConfig, MicFrame>;
  // A default ClientMsg holds an empty Hello, so holding a Hello does not prove that one was
  // received.
  VURN_PROTO_VARIANT_BODY(ClientMsg)
};

// ---- host to viewer ----

namespace agent_msg {
struct HelloAck {
  uint16_t version = 0;
  std::string agent;
  uint64_t caps = 0;
  bool operator==(const HelloAck&) const = default;
};
struct HelloReject {
  std::string reason;
  bool operator==(const HelloReject&) const = default;
};
// Names no display; StreamConfig has the same fields plus a display id.
struct VideoConfig {
  Codec codec = Codec::H264;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoConfig&) const = default;
};
// Equality compares the list in order, so the same displays listed differently count as a change.
struct Displays {
  std::vector<DisplayInfo> displays;
  uint32_t active = 0;
  bool operator==(const Displays&) const = default;
};
struct Ping {
  uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
// Same shape as client_msg::Clipboard but a different type with a different index, 6 here and 5
// there; the two cannot be interchanged.
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct LoupeTile {
  std::vector<uint8_t> jpeg;
  bool operator==(const LoupeTile&) const = default;
};
struct Kicked {
  std::string reason;
  bool operator==(const Kicked&) const = default;
};
// The reasons a host gives in Kicked. A viewer that does not know a reason takes it as
// the host ending the session.
inline constexpr const char* kKickedByHost = "disconnected by host";
// This text itself travels in Kicked::reason. Rewording it makes it an unknown reason to a viewer
// that matches the old words.
inline constexpr const char* kKickedSharingStopped = "sharing was stopped on this computer";
struct StreamConfig {
  uint32_t display_id = 0;
  Codec codec = Codec::H264;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const StreamConfig&) const = default;
};
struct AudioConfig {
  AudioCodec codec = AudioCodec::AacLc;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
  std::vector<uint8_t> asc;
  bool operator==(const AudioConfig&) const = default;
};
struct QualityOptions {
  std::vector<QualityOption> options;
  bool operator==(const QualityOptions&) const = default;
};
// Encoded as the single byte 12.
struct PendingApproval {
  bool operator==(const PendingApproval&) const = default;
};
// A refusal with a numeric code beside the text, which HelloReject lacks.
struct Rejected {
  uint16_t code = 0;
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
}  // namespace agent_msg

struct AgentMsg {
  using HelloAck = agent_msg::HelloAck;
  using HelloReject = agent_msg::HelloReject;
  using VideoConfig = agent_msg::VideoConfig;
  using Displays = agent_msg::Displays;
  using Ping = agent_msg::Ping;
  using Error = agent_msg::Error;
  using Clipboard = agent_msg::Clipboard;
  using LoupeTile = agent_msg::LoupeTile;
  using Kicked = agent_msg::Kicked;
  using StreamConfig = agent_msg::StreamConfig;
  using AudioConfig = agent_msg::AudioConfig;
  using QualityOptions = agent_msg::QualityOptions;
  using PendingApproval = agent_msg::PendingApproval;
  using Rejected = agent_msg::Rejected;
  using Variant = std::variant<HelloAck, HelloReject, VideoConfig, Displays, Ping, Error, Clipboard, LoupeTile,
                               Kicked, StreamConfig, AudioConfig, QualityOptions, PendingApproval, Rejected>;
  // Indices run from HelloAck 0 to Rejected 13. They are counted separately from ClientMsg, so a
  // body can only be decoded by a reader that knows its direction.
  VURN_PROTO_VARIANT_BODY(AgentMsg)
};

// ---- to and from a QUIC relay ----

namespace relay_msg {
// Identical in content to Join; only the index, 0 against 1, tells the relay which side is
// calling.
struct Register {
  std::string room;
  bool operator==(const Register&) const = default;
};
struct Join {
  std::string room;
  bool operator==(const Join&) const = default;
};
struct Registered {
  bool operator==(const Registered&) const = default;
};
struct PeerConnected {
  bool operator==(const PeerConnected&) const = default;
};
struct JoinedOk {
  bool operator==(const JoinedOk&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace relay_msg

// Has its own numbering from Register 0 to Error 5, and the body does not say that it is a
// RelayMsg.
struct RelayMsg {
  using Register = relay_msg::Register;
  using Join = relay_msg::Join;
  using Registered = relay_msg::Registered;
  using PeerConnected = relay_msg::PeerConnected;
  using JoinedOk = relay_msg::JoinedOk;
  using Error = relay_msg::Error;
  using Variant = std::variant<Register, Join, Registered, PeerConnected, JoinedOk, Error>;
  VURN_PROTO_VARIANT_BODY(RelayMsg)
};

// ---- one frame of the WebSocket stream relay ----

namespace ws_relay_frame {
// Holds a complete ClientMsg behind the outer index: a RequestKeyframe becomes the bytes 0, 7.
struct Client {
  ClientMsg msg;
  bool operator==(const Client&) const = default;
};
struct Agent {
  AgentMsg msg;
  bool operator==(const Agent&) const = default;
};
struct Video {
  VideoFrame frame;
  bool operator==(const Video&) const = default;
};
// The ciphertext of n plaintext bytes is n + 16 long. The type accepts shorter vectors, so the
// length must be checked before the tag is split off.
struct Sealed {
  uint64_t counter = 0;                // sender's nonce counter
  std::vector<uint8_t> ciphertext;     // ends with the 16-byte tag
  bool operator==(const Sealed&) const = default;
};
struct Audio {
  AudioFrame frame;
  bool operator==(const Audio&) const = default;
};
}  // namespace ws_relay_frame

// Puts both directions, media and sealed data under one index, so a receiver can tell them apart
// without knowing the direction. frame.hpp has no encode_frame for it, as WebSocket messages keep
// their own boundaries.
struct WsRelayFrame {
  using Client = ws_relay_frame::Client;
  using Agent = ws_relay_frame::Agent;
  using Video = ws_relay_frame::Video;
  using Sealed = ws_relay_frame::Sealed;
  using Audio = ws_relay_frame::Audio;
  using Variant = std::variant<Client, Agent, Video, Sealed, Audio>;
  VURN_PROTO_VARIANT_BODY(WsRelayFrame)
};

#undef VURN_PROTO_VARIANT_BODY

// ---- body encoding ----
//
// For every encodable type T:
//   write(w, v)        writes v through a Writer or SizeCounter
//   read(r, v)         reads into v; check r.ok() afterwards
//   encoded_size(v)    exact body size in bytes
//   encode_into(v, out) appends the body to out (reserving once)
//   encode(v)          the body in a vector of exactly that size
//   decode_body<T>(b)  one value from the start of b; bytes after it are ignored
#define VURN_PROTO_CODEC_DECLS(T)                         \
  void write(Writer& w, const T& v);                      \
  void write(SizeCounter& w, const T& v);                 \
  void read(Reader& r, T& v);                             \
  size_t encoded_size(const T& v) noexcept;               \
  void encode_into(const T& v, std::vector<uint8_t>& out); \
  std::vector<uint8_t> encode(const T& v);

// Both write overloads must emit the same fields, or the size measured by SizeCounter no longer
// matches the bytes from Writer. An AudioFrame with pts 300 and 200 data bytes takes 2 + 2 + 200 =
// 204 bytes, and 208 once framed.
VURN_PROTO_CODEC_DECLS(VideoFrame)
VURN_PROTO_CODEC_DECLS(AudioFrame)
VURN_PROTO_CODEC_DECLS(DisplayInfo)
VURN_PROTO_CODEC_DECLS(QualityOption)
VURN_PROTO_CODEC_DECLS(InputEvent)
VURN_PROTO_CODEC_DECLS(ClientMsg)
VURN_PROTO_CODEC_DECLS(AgentMsg)
VURN_PROTO_CODEC_DECLS(RelayMsg)
VURN_PROTO_CODEC_DECLS(WsRelayFrame)
#undef VURN_PROTO_CODEC_DECLS

// Defined for VideoFrame, AudioFrame, DisplayInfo, QualityOption, InputEvent,
// ClientMsg, AgentMsg, RelayMsg and WsRelayFrame.
template <class T>
std::expected<T, ProtoError> decode_body(std::span<const uint8_t> body);

// The primary template is only declared, so a call for another type, such as client_msg::Hello,
// compiles but does not link. Declaring the specializations here lets callers use them without
// seeing the definitions.
template <>
std::expected<VideoFrame, ProtoError> decode_body<VideoFrame>(std::span<const uint8_t>);
template <>
std::expected<AudioFrame, ProtoError> decode_body<AudioFrame>(std::span<const uint8_t>);
template <>
std::expected<DisplayInfo, ProtoError> decode_body<DisplayInfo>(std::span<const uint8_t>);
template <>
std::expected<QualityOption, ProtoError> decode_body<QualityOption>(std::span<const uint8_t>);
template <>
std::expected<InputEvent, ProtoError> decode_body<InputEvent>(std::span<const uint8_t>);
// Expects the body without its 4-byte length prefix, as split_frame returns it. Since trailing
// bytes are ignored, a caller that must refuse them has to use a Reader and check remaining()
// itself.
template <>
std::expected<ClientMsg, ProtoError> decode_body<ClientMsg>(std::span<const uint8_t>);
template <>
std::expected<AgentMsg, ProtoError> decode_body<AgentMsg>(std::span<const uint8_t>);
template <>
std::expected<RelayMsg, ProtoError> decode_body<RelayMsg>(std::span<const uint8_t>);
// One call decodes the wrapped message too, except for Sealed, whose ciphertext stays opaque until
// it is decrypted.
template <>
std::expected<WsRelayFrame, ProtoError> decode_body<WsRelayFrame>(std::span<const uint8_t>);

}  // namespace vurn_proto
