// Feeds one clipboard reply to the assembler: the first property and then INCR chunks,
// each with a type, a format and its bytes, under a small size limit. Whatever arrives,
// a finished text is valid UTF-8 (or came from Latin-1) and never exceeds the limit.
//
// Input: one byte of limit (x 64 bytes), then pieces of
//   [type&format byte][length byte][length bytes]; an INCR piece's 4 bytes are its size.
#include <cstddef>
#include <cstdint>

#include "brolvane/common/encoding.hpp"
#include "platform/x11/SelectionReply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t limit = static_cast<size_t>(data[0]) * 64;
  SelectionReply reply(limit);
  size_t pos = 1;
  bool first = true;
  while (pos + 2 <= size) {
    const uint8_t kind = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    SelectionReply::Piece piece;
    piece.type = static_cast<SelectionReply::Type>(kind & 3);
    static constexpr int kFormats[4] = {8, 8, 16, 32};
    piece.format = kFormats[(kind >> 2) & 3];
    piece.bytes = {data + pos, len};
    if (piece.type == SelectionReply::Type::Incr && len >= 4)
      piece.incrSize = uint64_t{data[pos]} | uint64_t{data[pos + 1]} << 8 | uint64_t{data[pos + 2]} << 16 |
                       uint64_t{data[pos + 3]} << 24;
    pos += len;
    const auto state = first ? reply.begin(piece) : reply.chunk(piece);
    first = false;
    if (reply.text().size() > limit) __builtin_trap();
    if (state == SelectionReply::State::Done && !brolvane::common::is_valid_utf8(reply.text())) __builtin_trap();
    if (state == SelectionReply::State::TooLarge && reply.size() <= limit) __builtin_trap();
  }
  return 0;
}
