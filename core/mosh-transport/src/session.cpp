/*
 * Seals payloads into numbered, encrypted datagrams and opens those of the peer. Sealing takes the
 * next send number, sets the top bit on the server side, writes the result as eight clear bytes
 * and encrypts the encoded payload under a nonce built from those same bytes. Opening checks
 * length and direction before it decrypts, then reads the two timestamps. Of the two, only sealing
 * changes the session: it advances the send counter.
 */
#include "mosh_transport/session.hpp"

#include "mosh_crypto/crypto.hpp"

namespace mosh_transport {
namespace payload {

namespace {
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

std::vector<uint8_t> encode(const Payload& p) {
  std::vector<uint8_t> out;
  out.reserve(4 + p.fragment.size());
  // 0xFFFF marks an absent timestamp on the wire, so a present 0xFFFF reads back as absent.
  put_u16(out, p.timestamp.value_or(0xFFFF));
  put_u16(out, p.timestamp_reply.value_or(0xFFFF));
  out.insert(out.end(), p.fragment.begin(), p.fragment.end());
  return out;
}

}  // namespace payload

namespace session {

std::string debug_string(const SealError& e) {
  const auto& overflow = std::get<nonce::SequenceOverflow>(std::get<seal_error::Nonce>(e).error);
  return "Nonce(SequenceOverflow(" + std::to_string(overflow.value) + "))";
}

namespace {
mosh_crypto::Nonce nonce_for(const uint8_t* number_be) {
  mosh_crypto::Nonce n{};
  // The number fills bytes 4 to 11; the bytes before it stay zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = number_be[i];
  return n;
}

std::optional<uint16_t> read_u16(const uint8_t* p) {
  const uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  if (v == 0xFFFF) return std::nullopt;
  return v;
}
}  // namespace

std::expected<std::vector<uint8_t>, SealError> Session::seal(const payload::Payload& p) {
  const uint64_t s = next_send_;
  // Returning before the increment leaves the counter unchanged on refusal.
  if (s >= kDirectionBit) return std::unexpected(SealError{seal_error::Nonce{nonce::SequenceOverflow{s}}});
  next_send_ = s + 1;
  // Both ends may hold the same key and both count from 0; the direction bit keeps their nonces
  // apart.
  const uint64_t number = s | (is_server_ ? kDirectionBit : 0);

  std::vector<uint8_t> datagram;
  datagram.reserve(8 + 4 + p.fragment.size() + mosh_crypto::kTagSize);
  for (int i = 7; i >= 0; --i) datagram.push_back(static_cast<uint8_t>(number >> (8 * i)));
  const auto plaintext = payload::encode(p);
  mosh_crypto::encrypt_into(key_, nonce_for(datagram.data()), plaintext, datagram);
  return datagram;
}

std::expected<Opened, OpenError> Session::open(std::span<const uint8_t> datagram) const {
  if (datagram.size() < kMinDatagram) return std::unexpected(OpenError{open_error::TooShort{datagram.size()}});
  const bool from_server = (datagram[0] & 0x80) != 0;
  if (from_server == is_server_) return std::unexpected(OpenError{open_error::WrongDirection{}});
  auto plain = mosh_crypto::decrypt(key_, nonce_for(datagram.data()), datagram.subspan(8));
  if (!plain) return std::unexpected(OpenError{open_error::Decrypt{}});
  if (plain->size() < 4) return std::unexpected(OpenError{open_error::PayloadTooShort{plain->size()}});
  Opened o;
  for (int i = 0; i < 8; ++i) o.datagram_number = (o.datagram_number << 8) | datagram[i];
  o.timestamp = read_u16(plain->data());
  o.timestamp_reply = read_u16(plain->data() + 2);
  // Moved only after both timestamps are read from it; the four timestamp bytes stay at the front
  // of the plaintext.
  o.plaintext = std::move(*plain);
  return o;
}

}  // namespace session
}  // namespace mosh_transport
