#pragma once
// The protocol-buffers messages of the Eternal Terminal protocol (version 6), with a
// codec of their own: every field optional and written only when set, in ascending
// field order; integers as varints (int32 sign-extended to 64 bits).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "et_client/error.hpp"

namespace et_client::proto {

inline constexpr int32_t kProtocolVersion = 6;

struct ConnectRequest {
  std::optional<std::string> client_id;  // 1
  std::optional<int32_t> version;        // 2
  bool operator==(const ConnectRequest&) const = default;
};

struct ConnectResponse {
  std::optional<int32_t> status;     // 1
  std::optional<std::string> error;  // 2
  bool operator==(const ConnectResponse&) const = default;
};

struct SocketEndpoint {
  std::optional<std::string> name;  // 1
  std::optional<int32_t> port;      // 2
  bool operator==(const SocketEndpoint&) const = default;
};

struct PortForwardSourceRequest {
  std::optional<SocketEndpoint> source;              // 1
  std::optional<SocketEndpoint> destination;         // 2
  std::optional<std::string> environment_variable;  // 3
  bool operator==(const PortForwardSourceRequest&) const = default;
};

struct InitialPayload {
  std::optional<bool> jumphost;                            // 1
  std::vector<PortForwardSourceRequest> reverse_tunnels;   // 2
  std::map<std::string, std::string> environment;         // 3, entries {1: key, 2: value}
  bool operator==(const InitialPayload&) const = default;
};

struct InitialResponse {
  std::optional<std::string> error;  // 1
  bool operator==(const InitialResponse&) const = default;
};

struct TerminalBuffer {
  std::optional<std::vector<uint8_t>> buffer;  // 1
  bool operator==(const TerminalBuffer&) const = default;
};

// Fields 2 .. 5, always written; field 1 is never written.
struct TerminalInfo {
  int32_t rows = 0;     // 2
  int32_t columns = 0;  // 3
  int32_t width = 0;    // 4
  int32_t height = 0;   // 5
  bool operator==(const TerminalInfo&) const = default;
};

struct SequenceHeader {
  std::optional<int32_t> sequence_number;  // 1
  bool operator==(const SequenceHeader&) const = default;
};

struct CatchupBuffer {
  std::vector<std::vector<uint8_t>> buffer;  // 1, repeated
  bool operator==(const CatchupBuffer&) const = default;
};

// Appends the encoding of a message to `out`.
void encode(const ConnectRequest& m, std::vector<uint8_t>& out);
void encode(const ConnectResponse& m, std::vector<uint8_t>& out);
void encode(const SocketEndpoint& m, std::vector<uint8_t>& out);
void encode(const PortForwardSourceRequest& m, std::vector<uint8_t>& out);
void encode(const InitialPayload& m, std::vector<uint8_t>& out);
void encode(const InitialResponse& m, std::vector<uint8_t>& out);
void encode(const TerminalBuffer& m, std::vector<uint8_t>& out);
void encode(const TerminalInfo& m, std::vector<uint8_t>& out);
void encode(const SequenceHeader& m, std::vector<uint8_t>& out);
void encode(const CatchupBuffer& m, std::vector<uint8_t>& out);

template <typename M>
std::vector<uint8_t> encode(const M& m) {
  std::vector<uint8_t> out;
  encode(m, out);
  return out;
}

// Decoders of the messages a client receives. Unknown fields are skipped (groups up to
// 100 levels deep); a known field of the wrong wire type, a bad varint or key, a length
// past the end or a string that is not UTF-8 fails.
template <typename M>
std::expected<M, DecodeError> decode(std::span<const uint8_t> bytes);

template <>
std::expected<ConnectResponse, DecodeError> decode<ConnectResponse>(std::span<const uint8_t> bytes);
template <>
std::expected<InitialResponse, DecodeError> decode<InitialResponse>(std::span<const uint8_t> bytes);
template <>
std::expected<TerminalBuffer, DecodeError> decode<TerminalBuffer>(std::span<const uint8_t> bytes);
template <>
std::expected<SequenceHeader, DecodeError> decode<SequenceHeader>(std::span<const uint8_t> bytes);
template <>
std::expected<CatchupBuffer, DecodeError> decode<CatchupBuffer>(std::span<const uint8_t> bytes);

// TerminalBuffer without copying: the last `buffer` field as a view into `bytes`, or none
// when the field is absent.
std::expected<std::optional<std::span<const uint8_t>>, DecodeError> decode_terminal_buffer_view(
    std::span<const uint8_t> bytes);

}  // namespace et_client::proto
