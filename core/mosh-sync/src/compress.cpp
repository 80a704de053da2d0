/*
 * Packs and unpacks zlib streams that are held whole in memory. Both decompression functions end
 * up in one inflate loop, which feeds the input in pieces and grows the output until the stream
 * ends, the input runs out or the limit is exceeded. Bad input comes back as an error, while a
 * failure to set up zlib or to compress aborts.
 */
#include "mosh_sync/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace mosh_sync::compress {

std::vector<uint8_t> compress(std::span<const uint8_t> bytes) {
  // bound goes in as the room available and comes back as the size written, hence the resize
  // afterwards.
  uLongf bound = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<uint8_t> out(bound);
  if (compress2(out.data(), &bound, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK) std::abort();
  out.resize(bound);
  return out;
}

std::expected<std::vector<uint8_t>, DecompressError> decompress(std::span<const uint8_t> bytes, std::size_t limit) {
  std::vector<uint8_t> out;
  if (auto r = decompress_into(bytes, out, limit); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, DecompressError> decompress_into(std::span<const uint8_t> bytes, std::vector<uint8_t>& out,
                                                     std::size_t limit) {
  constexpr std::size_t kInputChunk = 32 * 1024;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) std::abort();
  // Storage left from an earlier call is used before growing.
  out.resize(std::min(limit, std::max({std::size_t{64}, bytes.size() * 2, out.capacity()})));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  // Frees the inflate state on the failing paths; the breaks out of the loop reach the inflateEnd
  // below it instead.
  auto fail = [&](const char* text) {
    inflateEnd(&zs);
    return std::unexpected(DecompressError{text});
  };
  for (;;) {
    if (zs.avail_in == 0 && consumed < bytes.size()) {
      const std::size_t n = std::min(kInputChunk, bytes.size() - consumed);
      zs.next_in = const_cast<Bytef*>(bytes.data() + consumed);
      zs.avail_in = static_cast<uInt>(n);
      consumed += n;
    }
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // Full at the limit: one more byte of output means the instruction is too large.
        uint8_t probe = 0;
        zs.next_out = &probe;
        zs.avail_out = 1;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) return fail("decompressed instruction too large");
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) return fail("corrupt deflate stream");
        // No extra byte came out and nothing is left to read, so output of exactly limit bytes is
        // accepted.
        if (rc == Z_STREAM_END || (zs.avail_in == 0 && consumed == bytes.size())) break;
        continue;
      }
      // Doubling stops at the limit: with a limit of 100, 64 bytes grow to 100 and not to 128.
      out.resize(std::min(limit, out.size() * 2));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) return fail("corrupt deflate stream");
    // Spare output room shows that inflate has no more to give. With a full buffer the loop must
    // go round again, even when the input is used up.
    if (zs.avail_out != 0 && zs.avail_in == 0 && consumed == bytes.size()) break;  // input used up: truncated
    if (rc == Z_BUF_ERROR && zs.avail_out != 0 && zs.avail_in != 0) return fail("corrupt deflate stream");
  }
  inflateEnd(&zs);
  out.resize(produced);
  return {};
}

}  // namespace mosh_sync::compress
