#pragma once
// The two framings of the Eternal Terminal byte stream:
//  - handshake messages: an 8-byte little-endian signed length, then the message;
//  - packets: a 4-byte big-endian length, an encrypted flag, a header (the packet
//    type) and the payload.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "et_client/error.hpp"
#include "et_client/proto.hpp"

namespace et_client::framing {

// Packet types (the header byte).
inline constexpr uint8_t KEEP_ALIVE = 0;
inline constexpr uint8_t TERMINAL_BUFFER = 1;
inline constexpr uint8_t TERMINAL_INFO = 2;
inline constexpr uint8_t INITIAL_RESPONSE = 252;
inline constexpr uint8_t INITIAL_PAYLOAD = 253;

// Largest handshake message and largest packet frame (2^27 bytes).
inline constexpr uint64_t kMaxLength = 134217728;

// A byte stream: a socket, or memory in tests.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buf.size() bytes; 0 at end of stream.
  virtual std::expected<size_t, IoError> read_some(std::span<uint8_t> buf) = 0;
  virtual std::expected<void, IoError> write_all(std::span<const uint8_t> bytes) = 0;
};

// Exactly buf.size() bytes; a stream that ends first is an unexpected-end error.
std::expected<void, IoError> read_exact(Stream& stream, std::span<uint8_t> buf);

// The 8-byte length, then the encoded message (skipped when it encodes to nothing).
template <typename M>
std::expected<void, IoError> write_proto(Stream& stream, const M& message) {
  std::vector<uint8_t> body = proto::encode(message);
  uint8_t len[8];
  uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
  if (auto r = stream.write_all(len); !r) return r;
  if (body.empty()) return {};
  return stream.write_all(body);
}

// One handshake message: ConnectResponse, SequenceHeader or CatchupBuffer. The
// body is read as it arrives, never allocated by its announced length alone.
template <typename M>
std::expected<M, IoError> read_proto(Stream& stream);

struct Packet {
  std::vector<uint8_t> payload;
  bool encrypted = false;
  uint8_t header = 0;
  bool operator==(const Packet&) const = default;
};

// Gathers socket bytes into packet frames.
class FrameAssembler {
 public:
  void append(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Nothing (no complete frame yet), one packet, or an invalid-data error. A length
  // above 2^27 fails on every call and leaves the buffer as it is; a frame shorter
  // than its two header bytes is consumed and fails.
  std::expected<std::optional<Packet>, IoError> try_take();
  void clear() { buf_.clear(); }
  size_t buffered() const { return buf_.size(); }
  std::span<const uint8_t> bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace et_client::framing
