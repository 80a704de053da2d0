// Handshake messages from a server (read_proto over a stream served in pieces) and the
// packet payload decoders. Every decoded message must encode and decode to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "et_client/framing.hpp"
#include "et_client/proto.hpp"

namespace {

// Serves borrowed bytes at most piece_ at a time, so that a message can reach read_proto in
// several short reads. With piece_ 3, a request for 4 bytes gets 3 and the next one continues at
// pos_. Once the data is used up, a read gives 0 bytes, not an error.
class PieceStream final : public et_client::framing::Stream {
 public:
  PieceStream(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  std::expected<size_t, et_client::IoError> read_some(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::expected<void, et_client::IoError> write_all(std::span<const uint8_t>) override { return {}; }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Compares messages, not bytes, so an input may be encoded differently from how it came.
template <typename M>
void round_trip(const M& m) {
  auto again = et_client::proto::decode<M>(et_client::proto::encode(m));
  if (!again || !(*again == m)) __builtin_trap();
}

template <typename M>
void read_one(std::span<const uint8_t> bytes, size_t piece) {
  PieceStream s(bytes, piece);
  auto m = et_client::framing::read_proto<M>(s);
  if (m) round_trip(*m);
}

template <typename M>
void decode_one(std::span<const uint8_t> bytes) {
  auto m = et_client::proto::decode<M>(bytes);
  if (m) round_trip(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace et_client::proto;
  std::span<const uint8_t> rest(data + 1, size - 1);
  // Ranges from 1 to 32; a piece of 0 would make read_some return 0 with data left. The same byte
  // picks the case: 10 gives pieces of 2 and case 4.
  const size_t piece = 1 + (data[0] >> 3);
  switch (data[0] % 6) {
    case 0: read_one<ConnectResponse>(rest, piece); break;
    case 1: read_one<SequenceHeader>(rest, piece); break;
    case 2: read_one<CatchupBuffer>(rest, piece); break;
    case 3: decode_one<InitialResponse>(rest); break;
    case 4: {
      decode_one<TerminalBuffer>(rest);
      // Both decoders must accept or refuse the same bytes; the contents they yield are not
      // compared.
      auto view = decode_terminal_buffer_view(rest);
      auto owned = decode<TerminalBuffer>(rest);
      if (view.has_value() != owned.has_value()) __builtin_trap();
      break;
    }
    // Remainder 5 decodes the three stream messages straight from the bytes, without PieceStream.
    default:
      decode_one<ConnectResponse>(rest);
      decode_one<SequenceHeader>(rest);
      decode_one<CatchupBuffer>(rest);
      break;
  }
  return 0;
}
