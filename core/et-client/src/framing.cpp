/*
 * Cuts the byte stream into messages. Handshake messages are read straight from the Stream in
 * exact amounts, so the bytes after them stay there for whoever reads next; packets are cut from
 * bytes that the caller has already appended to a FrameAssembler.
 */
#include "et_client/framing.hpp"

#include <algorithm>
#include <string>

namespace et_client::framing {

std::expected<void, IoError> read_exact(Stream& stream, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = stream.read_some(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::unexpected_eof("unexpected end of stream"));
    got += *n;
  }
  return {};
}

template <typename M>
std::expected<M, IoError> read_proto(Stream& stream) {
  uint8_t len[8];
  if (auto r = read_exact(stream, len); !r) return std::unexpected(r.error());
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t{len[i]} << (8 * i);
  // A negative length is huge when read as unsigned, so this one check rejects it too; the cast
  // prints it as negative again.
  if (n > kMaxLength) {
    return std::unexpected(IoError::invalid_data("invalid proto length: " + std::to_string(static_cast<int64_t>(n))));
  }
  if (n == 0) return M{};
  // Grow with what arrives: a peer that announces 128 MiB and sends nothing costs nothing.
  std::vector<uint8_t> body;
  constexpr size_t kStep = 64 * 1024;
  while (body.size() < n) {
    size_t old = body.size();
    // The buffer at most doubles after the first step: a 200 KiB body is read as 64, 64 and 72
    // KiB.
    size_t want = std::min<uint64_t>(n - old, std::max(kStep, old));
    body.resize(old + want);
    if (auto r = read_exact(stream, std::span(body).subspan(old, want)); !r) return std::unexpected(r.error());
  }
  auto m = proto::decode<M>(body);
  if (!m) return std::unexpected(IoError::invalid_data("proto decode: " + m.error().display()));
  return std::move(*m);
}

// The template body is visible only here, so each message type that is read needs its own line or
// linking fails.
template std::expected<proto::ConnectResponse, IoError> read_proto<proto::ConnectResponse>(Stream&);
template std::expected<proto::SequenceHeader, IoError> read_proto<proto::SequenceHeader>(Stream&);
template std::expected<proto::CatchupBuffer, IoError> read_proto<proto::CatchupBuffer>(Stream&);

std::expected<std::optional<Packet>, IoError> FrameAssembler::try_take() {
  if (buf_.size() < 4) return std::nullopt;
  uint64_t len = (uint64_t{buf_[0]} << 24) | (uint64_t{buf_[1]} << 16) | (uint64_t{buf_[2]} << 8) | buf_[3];
  if (len > kMaxLength) return std::unexpected(IoError::invalid_data("invalid packet length: " + std::to_string(len)));
  // The length leaves out its own 4 bytes: a length of 5 needs 9 buffered bytes and gives 3 bytes
  // of payload.
  if (buf_.size() < len + 4) return std::nullopt;
  std::optional<Packet> packet;
  if (len >= 2) {
    packet.emplace();
    packet->encrypted = buf_[4] != 0;
    packet->header = buf_[5];
    packet->payload.assign(buf_.begin() + 6, buf_.begin() + static_cast<ptrdiff_t>(len + 4));
  }
  // Runs before the short-frame error is returned, so the next call starts at the following frame.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len + 4));
  // After a large frame, give the memory back instead of keeping it for the session.
  if (buf_.capacity() > (1u << 20) && buf_.size() < buf_.capacity() / 4) buf_.shrink_to_fit();
  if (!packet) return std::unexpected(IoError::invalid_data("packet shorter than 2-byte header"));
  return packet;
}

}  // namespace et_client::framing
