/*
 * Turns the protocol's message structs into bytes and back. A put overload writes a type's fields
 * in wire order, and the get overload for the same type reads them in that same order, so the two
 * must change together. Variant types go out as the index of the alternative followed by its
 * fields, and get switches on that index. Reads are not checked one by one: the Reader holds a
 * failure and decode_body looks at it once at the end. The macro at the bottom wraps each pair
 * into the public functions, where a SizeCounter pass through put sizes the buffer before the
 * Writer pass fills it.
 */
#include "vurn_proto/messages.hpp"

#include <algorithm>

#include "brolvane/common/encoding.hpp"

namespace vurn_proto {

// The view points at the bytes that bytes_view returned, so it is valid only as long as they are.
// Plain ASCII is already valid UTF-8, so the full validator runs only when some byte is 0x80 or
// above: "abc" skips it, while a two-byte character such as C3 A9 does not. An empty string counts
// as ASCII and passes.
std::string_view Reader::string_view() noexcept {
  auto s = bytes_view();
  std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
  if (!ok()) return {};
  bool ascii = std::all_of(s.begin(), s.end(), [](uint8_t b) { return b < 0x80; });
  if (!ascii && !brolvane::common::is_valid_utf8(text)) {
    // Bad text puts the Reader itself into the failed state. The empty view returned here looks
    // the same as a genuine empty string, so callers have to ask ok() to tell them apart.
    fail(DecodeErrorKind::InvalidUtf8);
    return {};
  }
  return text;
}

namespace {

// Room reserved in advance for list elements, at most.
constexpr size_t kMaxReserveBytes = 1024 * 1024;

// ---- writing (W is Writer or SizeCounter) ----

template <class W>
void put(W& w, const VideoFrame& v) {
  w.u64(v.pts);
  w.boolean(v.keyframe);
  w.bytes(v.data);
  // The display id follows the payload on the wire, so a receiver has to get past data before it
  // can read it.
  w.u32(v.display);
}
template <class W>
void put(W& w, const AudioFrame& v) {
  w.u64(v.pts);
  w.bytes(v.data);
}
template <class W>
void put(W& w, const DisplayInfo& v) {
  w.u32(v.id);
  w.string(v.name);
  w.u32(v.width);
  w.u32(v.height);
}
template <class W>
void put(W& w, const QualityOption& v) {
  w.u8(v.level);
  w.string(v.label);
}

// Writes the body of an event after put has written its index. An alternative without an overload
// here makes std::visit fail to compile. The comma operator runs left to right, so x goes out
// before y and keycode before modifiers.
template <class W>
struct PutInput {
  W& w;
  void operator()(const InputEvent::MouseMove& e) { w.f64(e.x), w.f64(e.y); }
  // The button travels as a variant index, which makes the enumerator values of MouseButton part
  // of the wire format: get_button casts the same number back.
  void operator()(const InputEvent::MouseDown& e) { w.variant(static_cast<uint32_t>(e.button)); }
  void operator()(const InputEvent::MouseUp& e) { w.variant(static_cast<uint32_t>(e.button)); }
  void operator()(const InputEvent::Scroll& e) { w.f64(e.dx), w.f64(e.dy); }
  void operator()(const InputEvent::KeyDown& e) { w.u16(e.keycode), w.u8(e.modifiers); }
  void operator()(const InputEvent::KeyUp& e) { w.u16(e.keycode), w.u8(e.modifiers); }
  void operator()(const InputEvent::Text& e) { w.string(e.text); }
};
template <class W>
void put(W& w, const InputEvent& v) {
  // The position in the std::variant is the wire tag. Reordering the alternatives renumbers the
  // events, and the case labels in get would have to follow. A KeyDown goes out as 4, then
  // keycode, then modifiers.
  w.variant(static_cast<uint32_t>(v.value.index()));
  std::visit(PutInput<W>{w}, v.value);
}

// The put overloads for nested types must be declared above this struct. Argument-dependent lookup
// does not search the unnamed namespace, so moving put for InputEvent or AudioFrame below would
// break the build.
template <class W>
struct PutClient {
  W& w;
  // Case 0 of the ClientMsg reader takes these eight fields in the same sequence. A field added
  // here needs its read at the same place there, or the fields after it are decoded from the wrong
  // bytes.
  void operator()(const ClientMsg::Hello& m) {
    w.u16(m.version);
    w.string(m.token);
    w.string(m.name);
    w.u32(m.width);
    w.u32(m.height);
    w.f32(m.scale);
    w.u64(m.session_key);
    w.u64(m.caps);
  }
  void operator()(const ClientMsg::Resize& m) { w.u32(m.width), w.u32(m.height), w.f32(m.scale); }
  void operator()(const ClientMsg::SelectDisplay& m) { w.u32(m.id); }
  // Two indices in a row: the one for Input, already written, and then the event's own. A mouse
  // move is 3, 0, x, y.
  void operator()(const ClientMsg::Input& m) { put(w, m.event); }
  void operator()(const ClientMsg::Pong& m) { w.u64(m.nonce); }
  void operator()(const ClientMsg::Clipboard& m) { w.string(m.text); }
  void operator()(const ClientMsg::NetworkStats& m) { w.u16(m.fps), w.u32(m.gap); }
  // There are no fields, so the index alone is the whole message.
  void operator()(const ClientMsg::RequestKeyframe&) {}
  void operator()(const ClientMsg::SetQuality& m) { w.u8(m.level), w.boolean(m.auto_); }
  void operator()(const ClientMsg::SetLoupe& m) { w.boolean(m.on), w.f32(m.region); }
  void operator()(const ClientMsg::SubscribeDisplay& m) { w.u32(m.id); }
  void operator()(const ClientMsg::UnsubscribeDisplay& m) { w.u32(m.id); }
  void operator()(const ClientMsg::SetInputDisplay& m) { w.u32(m.id); }
  void operator()(const ClientMsg::SetAudio& m) { w.boolean(m.on); }
  void operator()(const ClientMsg::SetMic& m) { w.boolean(m.on); }
  void operator()(const ClientMsg::MicConfig& m) {
    w.variant(static_cast<uint32_t>(m.codec));
    w.u32(m.sample_rate);
    w.u8(m.channels);
    w.bytes(m.asc);
  }
  void operator()(const ClientMsg::MicFrame& m) { put(w, m.frame); }
};
template <class W>
void put(W& w, const ClientMsg& v) {
  w.variant(static_cast<uint32_t>(v.value.index()));
  std::visit(PutClient<W>{w}, v.value);
}

template <class W>
struct PutAgent {
  W& w;
  void operator()(const AgentMsg::HelloAck& m) { w.u16(m.version), w.string(m.agent), w.u64(m.caps); }
  void operator()(const AgentMsg::HelloReject& m) { w.string(m.reason); }
  void operator()(const AgentMsg::VideoConfig& m) {
    w.variant(static_cast<uint32_t>(m.codec));
    w.u32(m.width);
    w.u32(m.height);
  }
  void operator()(const AgentMsg::Displays& m) {
    // The count goes first because get_list has to know how many elements follow; nothing
    // separates or ends them. The active id comes after the last element and is written for an
    // empty list too.
    w.u64(m.displays.size());
    for (const auto& d : m.displays) put(w, d);
    w.u32(m.active);
  }
  void operator()(const AgentMsg::Ping& m) { w.u64(m.nonce); }
  void operator()(const AgentMsg::Error& m) { w.string(m.message); }
  void operator()(const AgentMsg::Clipboard& m) { w.string(m.text); }
  void operator()(const AgentMsg::LoupeTile& m) { w.bytes(m.jpeg); }
  void operator()(const AgentMsg::Kicked& m) { w.string(m.reason); }
  void operator()(const AgentMsg::StreamConfig& m) {
    w.u32(m.display_id);
    w.variant(static_cast<uint32_t>(m.codec));
    w.u32(m.width);
    w.u32(m.height);
  }
  void operator()(const AgentMsg::AudioConfig& m) {
    w.variant(static_cast<uint32_t>(m.codec));
    w.u32(m.sample_rate);
    w.u8(m.channels);
    w.bytes(m.asc);
  }
  void operator()(const AgentMsg::QualityOptions& m) {
    w.u64(m.options.size());
    for (const auto& o : m.options) put(w, o);
  }
  void operator()(const AgentMsg::PendingApproval&) {}
  void operator()(const AgentMsg::Rejected& m) { w.u16(m.code), w.string(m.reason); }
};
template <class W>
void put(W& w, const AgentMsg& v) {
  // The numbering belongs to this type alone: 4 is Ping here but Pong in ClientMsg. The receiver
  // must therefore know which type to decode before it reads the index.
  w.variant(static_cast<uint32_t>(v.value.index()));
  std::visit(PutAgent<W>{w}, v.value);
}

// Registered, PeerConnected and JoinedOk have no fields and differ on the wire only by their
// index.
template <class W>
struct PutRelay {
  W& w;
  void operator()(const RelayMsg::Register& m) { w.string(m.room); }
  void operator()(const RelayMsg::Join& m) { w.string(m.room); }
  void operator()(const RelayMsg::Registered&) {}
  void operator()(const RelayMsg::PeerConnected&) {}
  void operator()(const RelayMsg::JoinedOk&) {}
  void operator()(const RelayMsg::Error& m) { w.string(m.message); }
};
template <class W>
void put(W& w, const RelayMsg& v) {
  w.variant(static_cast<uint32_t>(v.value.index()));
  std::visit(PutRelay<W>{w}, v.value);
}

// Puts a whole message inside a frame. A Client frame holding a Pong is written as 0 for the
// frame, 4 for the message, then the nonce. No length is written for the inner message, so its end
// is known only by decoding it with the layout it was written in.
template <class W>
struct PutWs {
  W& w;
  void operator()(const WsRelayFrame::Client& m) { put(w, m.msg); }
  void operator()(const WsRelayFrame::Agent& m) { put(w, m.msg); }
  void operator()(const WsRelayFrame::Video& m) { put(w, m.frame); }
  // The ciphertext is carried as opaque bytes beside its counter; it is neither opened nor checked
  // at this level.
  void operator()(const WsRelayFrame::Sealed& m) { w.u64(m.counter), w.bytes(m.ciphertext); }
  void operator()(const WsRelayFrame::Audio& m) { put(w, m.frame); }
};
template <class W>
void put(W& w, const WsRelayFrame& v) {
  w.variant(static_cast<uint32_t>(v.value.index()));
  std::visit(PutWs<W>{w}, v.value);
}

// ---- reading ----

void get(Reader& r, VideoFrame& v) {
  // One statement per field keeps the reads in wire order. After a failed read the remaining ones
  // still run, so the values in v mean nothing until the Reader's state has been checked.
  v.pts = r.u64();
  v.keyframe = r.boolean();
  v.data = r.bytes();
  v.display = r.u32();
}
void get(Reader& r, AudioFrame& v) {
  v.pts = r.u64();
  v.data = r.bytes();
}
// The Displays case tells get_list that one of these takes at least 4 bytes, one per field. Adding
// or removing a field means changing that number as well.
void get(Reader& r, DisplayInfo& v) {
  v.id = r.u32();
  v.name = r.string();
  v.width = r.u32();
  v.height = r.u32();
}
// The QualityOptions case counts on at least 2 bytes for this, so that number has to follow any
// change to the fields.
void get(Reader& r, QualityOption& v) {
  v.level = r.u8();
  v.label = r.string();
}

// The argument is the number of alternatives, as in the calls that pass variant_size_v. With 1,
// index 0 is the only one in range, so a further Codec value cannot be received until this bound
// is raised. The same holds for the bounds 2 and 3 below.
Codec get_codec(Reader& r) { return static_cast<Codec>(r.variant(1)); }
AudioCodec get_audio_codec(Reader& r) { return static_cast<AudioCodec>(r.variant(2)); }
MouseButton get_button(Reader& r) { return static_cast<MouseButton>(r.variant(3)); }

// A list whose elements take at least `min_size` bytes on the wire each.
template <class T>
void get_list(Reader& r, std::vector<T>& out, size_t min_size) {
  size_t n = r.count(min_size);
  // Earlier contents are dropped, so out ends up with just the elements decoded here.
  out.clear();
  // The count comes off the wire, so it must not decide the first allocation alone. For a T of 64
  // bytes the cap is 1048576 / 64 = 16384 elements: a count of 10 reserves 10, a count of 1000000
  // reserves 16384, and push_back grows the vector beyond that as elements really arrive.
  out.reserve(std::min(n, kMaxReserveBytes / sizeof(T)));
  // Testing ok() each round stops the loop at the first failure, whatever count was announced.
  for (size_t i = 0; i < n && r.ok(); ++i) {
    // The get for T must be declared above this template, because lookup by argument type does not
    // reach into the unnamed namespace.
    T item;
    get(r, item);
    // A half-read element is thrown away. Those before it stay in out, and the caller learns of
    // the failure from r.
    if (!r.ok()) break;
    out.push_back(std::move(item));
  }
}

void get(Reader& r, InputEvent& v) {
  // The bound follows the variant by itself, but the case labels are kept by hand. A new
  // alternative needs its case here, or its index would count as in range and then fall into
  // default with v unchanged.
  switch (r.variant(std::variant_size_v<InputEvent::Variant>)) {
    case 0: {
      InputEvent::MouseMove e;
      e.x = r.f64();
      e.y = r.f64();
      v.value = e;
      break;
    }
    case 1: v.value = InputEvent::MouseDown{get_button(r)}; break;
    case 2: v.value = InputEvent::MouseUp{get_button(r)}; break;
    case 3: {
      InputEvent::Scroll e;
      e.dx = r.f64();
      e.dy = r.f64();
      v.value = e;
      break;
    }
    case 4: {
      InputEvent::KeyDown e;
      e.keycode = r.u16();
      e.modifiers = r.u8();
      v.value = e;
      break;
    }
    case 5: {
      InputEvent::KeyUp e;
      e.keycode = r.u16();
      e.modifiers = r.u8();
      v.value = e;
      break;
    }
    case 6: v.value = InputEvent::Text{r.string()}; break;
    // v keeps the value it had before the call, so the Reader's state is the only sign that
    // nothing was decoded.
    default: break;  // failed
  }
}

void get(Reader& r, ClientMsg& v) {
  switch (r.variant(std::variant_size_v<ClientMsg::Variant>)) {
    case 0: {
      ClientMsg::Hello m;
      m.version = r.u16();
      m.token = r.string();
      m.name = r.string();
      m.width = r.u32();
      m.height = r.u32();
      m.scale = r.f32();
      m.session_key = r.u64();
      m.caps = r.u64();
      // The alternative is switched only after its reads have run, and the two strings are moved
      // rather than copied.
      v.value = std::move(m);
      break;
    }
    case 1: {
      ClientMsg::Resize m;
      m.width = r.u32();
      m.height = r.u32();
      m.scale = r.f32();
      v.value = m;
      break;
    }
    case 2: v.value = ClientMsg::SelectDisplay{r.u32()}; break;
    case 3: {
      // The event brings its own index, read inside the nested call. If that call fails, m is
      // stored all the same and the failure stays with the Reader.
      ClientMsg::Input m;
      get(r, m.event);
      v.value = std::move(m);
      break;
    }
    case 4: v.value = ClientMsg::Pong{r.u64()}; break;
    case 5: v.value = ClientMsg::Clipboard{r.string()}; break;
    case 6: {
      ClientMsg::NetworkStats m;
      m.fps = r.u16();
      m.gap = r.u32();
      v.value = m;
      break;
    }
    case 7: v.value = ClientMsg::RequestKeyframe{}; break;
    case 8: {
      ClientMsg::SetQuality m;
      m.level = r.u8();
      m.auto_ = r.boolean();
      v.value = m;
      break;
    }
    case 9: {
      ClientMsg::SetLoupe m;
      m.on = r.boolean();
      m.region = r.f32();
      v.value = m;
      break;
    }
    case 10: v.value = ClientMsg::SubscribeDisplay{r.u32()}; break;
    case 11: v.value = ClientMsg::UnsubscribeDisplay{r.u32()}; break;
    case 12: v.value = ClientMsg::SetInputDisplay{r.u32()}; break;
    case 13: v.value = ClientMsg::SetAudio{r.boolean()}; break;
    case 14: v.value = ClientMsg::SetMic{r.boolean()}; break;
    case 15: {
      ClientMsg::MicConfig m;
      m.codec = get_audio_codec(r);
      m.sample_rate = r.u32();
      m.channels = r.u8();
      m.asc = r.bytes();
      v.value = std::move(m);
      break;
    }
    case 16: {
      ClientMsg::MicFrame m;
      get(r, m.frame);
      v.value = std::move(m);
      break;
    }
    default: break;
  }
}

void get(Reader& r, AgentMsg& v) {
  switch (r.variant(std::variant_size_v<AgentMsg::Variant>)) {
    case 0: {
      AgentMsg::HelloAck m;
      m.version = r.u16();
      m.agent = r.string();
      m.caps = r.u64();
      v.value = std::move(m);
      break;
    }
    case 1: v.value = AgentMsg::HelloReject{r.string()}; break;
    case 2: {
      AgentMsg::VideoConfig m;
      m.codec = get_codec(r);
      m.width = r.u32();
      m.height = r.u32();
      v.value = m;
      break;
    }
    case 3: {
      AgentMsg::Displays m;
      get_list(r, m.displays, 4);  // id, name length, width, height: a byte each at least
      // This read runs even when the list broke off early; the value is then meaningless, and
      // decode_body discards the whole message.
      m.active = r.u32();
      v.value = std::move(m);
      break;
    }
    case 4: v.value = AgentMsg::Ping{r.u64()}; break;
    case 5: v.value = AgentMsg::Error{r.string()}; break;
    case 6: v.value = AgentMsg::Clipboard{r.string()}; break;
    case 7: v.value = AgentMsg::LoupeTile{r.bytes()}; break;
    case 8: v.value = AgentMsg::Kicked{r.string()}; break;
    case 9: {
      // Laid out like VideoConfig with display_id in front; only the index tells the receiver
      // which of the two layouts follows.
      AgentMsg::StreamConfig m;
      m.display_id = r.u32();
      m.codec = get_codec(r);
      m.width = r.u32();
      m.height = r.u32();
      v.value = m;
      break;
    }
    case 10: {
      AgentMsg::AudioConfig m;
      m.codec = get_audio_codec(r);
      m.sample_rate = r.u32();
      m.channels = r.u8();
      m.asc = r.bytes();
      v.value = std::move(m);
      break;
    }
    case 11: {
      AgentMsg::QualityOptions m;
      get_list(r, m.options, 2);  // level, label length
      v.value = std::move(m);
      break;
    }
    case 12: v.value = AgentMsg::PendingApproval{}; break;
    case 13: {
      AgentMsg::Rejected m;
      m.code = r.u16();
      m.reason = r.string();
      v.value = std::move(m);
      break;
    }
    default: break;
  }
}

void get(Reader& r, RelayMsg& v) {
  switch (r.variant(std::variant_size_v<RelayMsg::Variant>)) {
    case 0: v.value = RelayMsg::Register{r.string()}; break;
    case 1: v.value = RelayMsg::Join{r.string()}; break;
    case 2: v.value = RelayMsg::Registered{}; break;
    case 3: v.value = RelayMsg::PeerConnected{}; break;
    case 4: v.value = RelayMsg::JoinedOk{}; break;
    case 5: v.value = RelayMsg::Error{r.string()}; break;
    default: break;
  }
}

void get(Reader& r, WsRelayFrame& v) {
  // Reads the frame's index only. For Client and Agent frames the nested get goes on with the
  // message's own index, which follows directly.
  switch (r.variant(std::variant_size_v<WsRelayFrame::Variant>)) {
    case 0: {
      WsRelayFrame::Client m;
      get(r, m.msg);
      v.value = std::move(m);
      break;
    }
    case 1: {
      WsRelayFrame::Agent m;
      get(r, m.msg);
      v.value = std::move(m);
      break;
    }
    case 2: {
      WsRelayFrame::Video m;
      get(r, m.frame);
      v.value = std::move(m);
      break;
    }
    case 3: {
      WsRelayFrame::Sealed m;
      m.counter = r.u64();
      m.ciphertext = r.bytes();
      v.value = std::move(m);
      break;
    }
    case 4: {
      WsRelayFrame::Audio m;
      get(r, m.frame);
      v.value = std::move(m);
      break;
    }
    default: break;
  }
}

}  // namespace

// Defines the public functions for one type. Since encoded_size runs the same put as the Writer,
// the size cannot drift from the layout. encode_into keeps what out already holds: with 10 bytes
// in it and a message of 25, it reserves room for 35. decode_body starts from a
// default-constructed T and turns an error recorded by the Reader into ProtoError::Decode, so a
// half-filled value is not returned.
#define VURN_PROTO_CODEC_DEFS(T)                                \
  void write(Writer& w, const T& v) { put(w, v); }              \
  void write(SizeCounter& w, const T& v) { put(w, v); }         \
  void read(Reader& r, T& v) { get(r, v); }                     \
  size_t encoded_size(const T& v) noexcept {                    \
    SizeCounter c;                                              \
    put(c, v);                                                  \
    return c.size();                                            \
  }                                                             \
  void encode_into(const T& v, std::vector<uint8_t>& out) {     \
    out.reserve(out.size() + encoded_size(v));                  \
    Writer w(out);                                              \
    put(w, v);                                                  \
  }                                                             \
  std::vector<uint8_t> encode(const T& v) {                     \
    std::vector<uint8_t> out;                                   \
    encode_into(v, out);                                        \
    return out;                                                 \
  }                                                             \
  template <>                                                   \
  std::expected<T, ProtoError> decode_body<T>(std::span<const uint8_t> body) { \
    Reader r(body);                                             \
    T v;                                                        \
    get(r, v);                                                  \
    if (auto e = r.error()) return std::unexpected(ProtoError(ProtoError::Decode{*e})); \
    return v;                                                   \
  }

// A further message type needs its put and get above and one line in this list. Each line also
// specialises decode_body, and a specialisation has to be declared before code that uses it for
// that type.
VURN_PROTO_CODEC_DEFS(VideoFrame)
VURN_PROTO_CODEC_DEFS(AudioFrame)
VURN_PROTO_CODEC_DEFS(DisplayInfo)
VURN_PROTO_CODEC_DEFS(QualityOption)
VURN_PROTO_CODEC_DEFS(InputEvent)
VURN_PROTO_CODEC_DEFS(ClientMsg)
VURN_PROTO_CODEC_DEFS(AgentMsg)
VURN_PROTO_CODEC_DEFS(RelayMsg)
VURN_PROTO_CODEC_DEFS(WsRelayFrame)

}  // namespace vurn_proto
