#pragma once
// zlib streams around encoded instructions.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace mosh_sync::compress {

// No instruction from a server inflates beyond this; larger output is refused as corrupt.
inline constexpr std::size_t kMaxDecompressedSize = 4 * 1024 * 1024;

struct DecompressError {
  std::string message;
  bool operator==(const DecompressError&) const = default;
};

// zlib format, level 6.
std::vector<uint8_t> compress(std::span<const uint8_t> bytes);

// One zlib stream; a stream cut short yields what it decodes to, trailing bytes are
// ignored. Rejected input fails with "corrupt deflate stream"; output above
// `limit` fails with "decompressed instruction too large".
std::expected<std::vector<uint8_t>, DecompressError> decompress(std::span<const uint8_t> bytes,
                                                                std::size_t limit = kMaxDecompressedSize);
// The same into `out`, whose storage is reused from call to call; `out` holds exactly the
// output afterwards (its contents are unspecified on failure).
std::expected<void, DecompressError> decompress_into(std::span<const uint8_t> bytes, std::vector<uint8_t>& out,
                                                     std::size_t limit = kMaxDecompressedSize);

}  // namespace mosh_sync::compress
