/*
 * Encodes and decodes the protocol's messages in the protocol-buffers wire format. Encoders append
 * keys and values to the caller's vector through the put_ helpers. Decoders hand decode_fields a
 * callback that takes the fields it knows, and the rest go to skip_field. All decoding helpers
 * move the position of one shared Reader, so each must consume exactly its own value or the next
 * key is read from the wrong place. The low-level helpers fail with plain text, which is wrapped
 * in a DecodeError further up, and the first failure ends the decoding.
 */
#include "et_client/proto.hpp"

#include <limits>
#include <string_view>

#include "brolvane/common/encoding.hpp"

namespace et_client::proto {
namespace {

// These numbers go on the wire as the low three bits of each key.
enum WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Indexed by WireType, so the order must follow the enum.
constexpr const char* kWireTypeNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// Unknown groups may nest this deep.
constexpr int kRecursionLimit = 100;

// ---- encoding ------------------------------------------------------------------

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC
  // 02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Tag 2 with a length-delimited value gives (2 << 3) | 2, the single byte 12 in hexadecimal.
void put_key(std::vector<uint8_t>& out, uint32_t tag, WireType wt) { put_varint(out, (uint64_t{tag} << 3) | wt); }

void put_int32(std::vector<uint8_t>& out, uint32_t tag, int32_t v) {
  put_key(out, tag, kVarint);
  // Widening as signed first is what extends the sign: -1 becomes 64 one bits and takes ten bytes.
  // Going straight from 32 unsigned bits would give five.
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void put_bytes(std::vector<uint8_t>& out, uint32_t tag, std::span<const uint8_t> bytes) {
  put_key(out, tag, kLengthDelimited);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(std::vector<uint8_t>& out, uint32_t tag, std::string_view s) {
  put_bytes(out, tag, brolvane::common::as_bytes(s));
}

// The length goes in front of the content, so the nested message is encoded into a vector of its
// own to learn its size.
template <typename M>
void put_message(std::vector<uint8_t>& out, uint32_t tag, const M& m) {
  std::vector<uint8_t> inner;
  encode(m, inner);
  put_bytes(out, tag, inner);
}

// ---- decoding ------------------------------------------------------------------

class Reader {
 public:
  // Only views the bytes: they must outlive the reader and the spans it returns.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool has_remaining() const { return pos_ < bytes_.size(); }
  size_t remaining() const { return bytes_.size() - pos_; }

  // At most 10 bytes; the tenth may only carry the top bit of a 64-bit value.
  std::expected<uint64_t, std::string> varint() {
    uint64_t value = 0;
    for (int count = 0; count < 10 && pos_ < bytes_.size(); ++count) {
      uint8_t b = bytes_[pos_++];
      value |= uint64_t{static_cast<uint8_t>(b & 0x7F)} << (count * 7);
      if (b < 0x80) {
        // The tenth byte is shifted by 63, so anything above its lowest bit would be lost without
        // notice. Input that ends inside a varint, or a tenth byte that still announces more,
        // leaves the loop and fails below.
        if (count == 9 && b >= 0x02) return std::unexpected(std::string("invalid varint"));
        return value;
      }
    }
    return std::unexpected(std::string("invalid varint"));
  }

  // The caller must have compared n with remaining() first; there is no bounds check here.
  std::span<const uint8_t> take(size_t n) {
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

struct Key {
  uint32_t tag;
  WireType wire_type;
};

// Splits a key into tag and wire type: 12 in hexadecimal gives tag 2, length-delimited. Keys are
// held to 32 bits, so the tag fits its type.
std::expected<Key, std::string> decode_key(Reader& r) {
  auto key = r.varint();
  if (!key) return std::unexpected(key.error());
  if (*key > std::numeric_limits<uint32_t>::max()) return std::unexpected("invalid key value: " + std::to_string(*key));
  uint64_t wt = *key & 0x07;
  // Values 6 and 7 must stop here, because the wire type is later used as an index into
  // kWireTypeNames.
  if (wt > kThirtyTwoBit) return std::unexpected("invalid wire type value: " + std::to_string(wt));
  auto tag = static_cast<uint32_t>(*key >> 3);
  if (tag == 0) return std::unexpected(std::string("invalid tag value: 0"));
  return Key{tag, static_cast<WireType>(wt)};
}

std::expected<void, std::string> check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return std::unexpected(std::string("invalid wire type: ") + kWireTypeNames[actual] + " (expected " +
                         kWireTypeNames[expected] + ")");
}

// Consumes the value of an unknown field whose key has just been read. Fixed-size and
// length-delimited values set len and are stepped over at the end; varints and groups are consumed
// inside the switch and leave len at 0.
std::expected<void, std::string> skip_field(WireType wt, uint32_t tag, Reader& r, int depth_left) {
  // Each nested group passes on one less, which bounds the stack that hostile or broken input can
  // use. A group entered with 1 left can only be empty, since any field inside it would arrive
  // with 0.
  if (depth_left == 0) return std::unexpected(std::string("recursion limit reached"));
  uint64_t len = 0;
  switch (wt) {
    case kVarint: {
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      break;
    }
    case kThirtyTwoBit: len = 4; break;
    case kSixtyFourBit: len = 8; break;
    case kLengthDelimited: {
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      len = *v;
      break;
    }
    case kStartGroup:
      while (true) {
        auto inner = decode_key(r);
        if (!inner) return std::unexpected(inner.error());
        // The end key is taken here and not passed on, so the kEndGroup case below is reached only
        // when no group is open.
        if (inner->wire_type == kEndGroup) {
          if (inner->tag != tag) return std::unexpected(std::string("unexpected end group tag"));
          // Leaves the while loop only; the break after the loop leaves the switch.
          break;
        }
        if (auto s = skip_field(inner->wire_type, inner->tag, r, depth_left - 1); !s) return s;
      }
      break;
    case kEndGroup: return std::unexpected(std::string("unexpected end group tag"));
  }
  // Compared at 64 bits before the cast, so a huge length cannot be cut down to one that seems to
  // fit.
  if (len > r.remaining()) return std::unexpected(std::string("buffer underflow"));
  r.take(static_cast<size_t>(len));
  return {};
}

std::expected<int32_t, std::string> read_int32(WireType wt, Reader& r) {
  if (auto c = check_wire_type(kVarint, wt); !c) return std::unexpected(c.error());
  auto v = r.varint();
  if (!v) return std::unexpected(v.error());
  // Keeps the low 32 bits: the ten-byte form of -1 gives -1 again, and 2^32 + 5 reads as 5 without
  // an error.
  return static_cast<int32_t>(static_cast<uint32_t>(*v));
}

// Returns a view into the input, not a copy; callers that keep the bytes longer must copy them.
std::expected<std::span<const uint8_t>, std::string> read_bytes(WireType wt, Reader& r) {
  if (auto c = check_wire_type(kLengthDelimited, wt); !c) return std::unexpected(c.error());
  auto len = r.varint();
  if (!len) return std::unexpected(len.error());
  if (*len > r.remaining()) return std::unexpected(std::string("buffer underflow"));
  return r.take(static_cast<size_t>(*len));
}

std::expected<std::string, std::string> read_string(WireType wt, Reader& r) {
  auto b = read_bytes(wt, r);
  if (!b) return std::unexpected(b.error());
  std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
  // Only string fields are checked; byte fields go through read_bytes and may hold anything.
  if (!brolvane::common::is_valid_utf8(s)) {
    return std::unexpected(std::string("invalid string value: data is not UTF-8 encoded"));
  }
  return std::string(s);
}

// Walks the fields of one message. `on_field(tag, wire_type, reader)` returns
// true when it consumed the field, false for an unknown field (then skipped), or a
// DecodeError.
template <typename OnField>
std::expected<void, DecodeError> decode_fields(std::span<const uint8_t> bytes, OnField&& on_field) {
  Reader r(bytes);
  while (r.has_remaining()) {
    auto key = decode_key(r);
    // No field is known yet at this point, so the error carries the reason without names. The same
    // holds for skipped fields.
    if (!key) return std::unexpected(DecodeError{key.error()});
    // A callback that returns false must not have touched the reader, because skip_field expects
    // to stand right at the value.
    std::expected<bool, DecodeError> handled = on_field(key->tag, key->wire_type, r);
    if (!handled) return std::unexpected(handled.error());
    if (!*handled) {
      if (auto s = skip_field(key->wire_type, key->tag, r, kRecursionLimit); !s) {
        return std::unexpected(DecodeError{s.error()});
      }
    }
  }
  return {};
}

// Stores a decoded field value, or names the field in the failure.
template <typename T, typename V>
std::expected<bool, DecodeError> store(std::expected<V, std::string> value, T& slot, const char* message,
                                       const char* field) {
  // On failure the slot keeps what it held.
  if (!value) return std::unexpected(DecodeError{value.error(), message, field});
  // A field that occurs twice overwrites the slot, so the last value wins.
  slot = std::move(*value);
  return true;
}

}  // namespace

// ---- encoders ------------------------------------------------------------------

void encode(const ConnectRequest& m, std::vector<uint8_t>& out) {
  // Presence decides, not content: a client_id that is set but empty is still written, as 0A 00.
  if (m.client_id) put_string(out, 1, *m.client_id);
  if (m.version) put_int32(out, 2, *m.version);
}

void encode(const ConnectResponse& m, std::vector<uint8_t>& out) {
  if (m.status) put_int32(out, 1, *m.status);
  if (m.error) put_string(out, 2, *m.error);
}

void encode(const SocketEndpoint& m, std::vector<uint8_t>& out) {
  if (m.name) put_string(out, 1, *m.name);
  if (m.port) put_int32(out, 2, *m.port);
}

void encode(const PortForwardSourceRequest& m, std::vector<uint8_t>& out) {
  if (m.source) put_message(out, 1, *m.source);
  if (m.destination) put_message(out, 2, *m.destination);
  if (m.environment_variable) put_string(out, 3, *m.environment_variable);
}

void encode(const InitialPayload& m, std::vector<uint8_t>& out) {
  // A set false is written as 08 00, which the receiver can tell from an absent field.
  if (m.jumphost) {
    put_key(out, 1, kVarint);
    put_varint(out, *m.jumphost ? 1 : 0);
  }
  for (const auto& t : m.reverse_tunnels) put_message(out, 2, t);
  // Each map entry is a small message of its own. An empty key or value is left out of it, but the
  // entry is still written, as 1A 00 when both are empty. The map iterates in key order, so equal
  // payloads encode to equal bytes.
  for (const auto& [key, value] : m.environment) {
    std::vector<uint8_t> entry;
    if (!key.empty()) put_string(entry, 1, key);
    if (!value.empty()) put_string(entry, 2, value);
    put_bytes(out, 3, entry);
  }
}

void encode(const InitialResponse& m, std::vector<uint8_t>& out) {
  if (m.error) put_string(out, 1, *m.error);
}

void encode(const TerminalBuffer& m, std::vector<uint8_t>& out) {
  if (m.buffer) put_bytes(out, 1, *m.buffer);
}

void encode(const TerminalInfo& m, std::vector<uint8_t>& out) {
  // Zeros are written as well; 24 rows become 10 18 in hexadecimal.
  put_int32(out, 2, m.rows);
  put_int32(out, 3, m.columns);
  put_int32(out, 4, m.width);
  put_int32(out, 5, m.height);
}

void encode(const SequenceHeader& m, std::vector<uint8_t>& out) {
  if (m.sequence_number) put_int32(out, 1, *m.sequence_number);
}

void encode(const CatchupBuffer& m, std::vector<uint8_t>& out) {
  // An empty element is written with length 0, so the number of elements is kept.
  for (const auto& b : m.buffer) put_bytes(out, 1, b);
}

// ---- decoders ------------------------------------------------------------------

template <>
std::expected<ConnectResponse, DecodeError> decode<ConnectResponse>(std::span<const uint8_t> bytes) {
  ConnectResponse m;
  auto r = decode_fields(bytes, [&](uint32_t tag, WireType wt, Reader& rd) -> std::expected<bool, DecodeError> {
    if (tag == 1) return store(read_int32(wt, rd), m.status, "ConnectResponse", "status");
    if (tag == 2) return store(read_string(wt, rd), m.error, "ConnectResponse", "error");
    // Nothing has been read from the reader yet, so decode_fields can skip the value.
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

template <>
std::expected<InitialResponse, DecodeError> decode<InitialResponse>(std::span<const uint8_t> bytes) {
  InitialResponse m;
  auto r = decode_fields(bytes, [&](uint32_t tag, WireType wt, Reader& rd) -> std::expected<bool, DecodeError> {
    if (tag == 1) return store(read_string(wt, rd), m.error, "InitialResponse", "error");
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<std::optional<std::span<const uint8_t>>, DecodeError> decode_terminal_buffer_view(
    std::span<const uint8_t> bytes) {
  std::optional<std::span<const uint8_t>> buffer;
  auto r = decode_fields(bytes, [&](uint32_t tag, WireType wt, Reader& rd) -> std::expected<bool, DecodeError> {
    // The stored span points into the caller's bytes. A buffer that is present but empty gives an
    // empty span, while an absent one leaves the optional unset.
    if (tag == 1) return store(read_bytes(wt, rd), buffer, "TerminalBuffer", "buffer");
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return buffer;
}

template <>
std::expected<TerminalBuffer, DecodeError> decode<TerminalBuffer>(std::span<const uint8_t> bytes) {
  auto view = decode_terminal_buffer_view(bytes);
  if (!view) return std::unexpected(view.error());
  TerminalBuffer m;
  // Copies the view so the message owns its bytes, and keeps absent apart from empty.
  if (*view) m.buffer.emplace((*view)->begin(), (*view)->end());
  return m;
}

template <>
std::expected<SequenceHeader, DecodeError> decode<SequenceHeader>(std::span<const uint8_t> bytes) {
  SequenceHeader m;
  auto r = decode_fields(bytes, [&](uint32_t tag, WireType wt, Reader& rd) -> std::expected<bool, DecodeError> {
    if (tag == 1) return store(read_int32(wt, rd), m.sequence_number, "SequenceHeader", "sequence_number");
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

template <>
std::expected<CatchupBuffer, DecodeError> decode<CatchupBuffer>(std::span<const uint8_t> bytes) {
  CatchupBuffer m;
  auto r = decode_fields(bytes, [&](uint32_t tag, WireType wt, Reader& rd) -> std::expected<bool, DecodeError> {
    if (tag != 1) return false;
    auto b = read_bytes(wt, rd);
    if (!b) return std::unexpected(DecodeError{b.error(), "CatchupBuffer", "buffer"});
    // The field is repeated, so each occurrence is appended in wire order; store would keep only
    // the last. The names in the error are therefore given by hand above.
    m.buffer.emplace_back(b->begin(), b->end());
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

}  // namespace et_client::proto
