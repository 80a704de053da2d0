#pragma once
// Cutting a compressed instruction into numbered fragments and putting them back together.
//
// Fragment: 8-byte big-endian instruction id, 2-byte big-endian (final flag << 15 | number),
// then the contents.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <variant>
#include <span>
#include <vector>

namespace mosh_sync::fragment {

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kDefaultChunkSize = 1194;
inline constexpr std::size_t kMaxFragments = 32768;

struct TooManyFragments {
  std::size_t needed;
  bool operator==(const TooManyFragments&) const = default;
};
struct FragmentTooShort {
  std::size_t length;
  bool operator==(const FragmentTooShort&) const = default;
};

class Fragmenter {
 public:
  Fragmenter() = default;
  explicit Fragmenter(std::size_t chunk_size) : chunk_size_(chunk_size) {}

  // The id is used up even when the call fails.
  std::expected<std::vector<std::vector<uint8_t>>, TooManyFragments> fragment(std::span<const uint8_t> data);

  uint64_t next_id() const { return next_id_; }

 private:
  uint64_t next_id_ = 0;
  std::size_t chunk_size_ = kDefaultChunkSize;
};

class Reassembler {
 public:
  // The complete instruction, or nullopt while fragments are missing.
  using Result = std::optional<std::vector<uint8_t>>;
  // A fragment under 10 bytes is refused and the collection in progress kept.
  std::expected<Result, FragmentTooShort> ingest(std::span<const uint8_t> fragment);

  std::size_t collected() const { return fragments_.size(); }

 private:
  std::optional<uint64_t> current_id_;
  std::map<uint16_t, std::vector<uint8_t>> fragments_;
  bool final_seen_ = false;
  uint16_t final_number_ = 0;
};

}  // namespace mosh_sync::fragment
