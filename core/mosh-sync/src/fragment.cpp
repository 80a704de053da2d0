/*
 * Splits a byte string into numbered pieces under a fresh id and joins such pieces again in
 * whatever order they arrive. The reassembler works on one id at a time, and a piece with another
 * id discards what was collected so far. Once an instruction is complete, it is handed over and
 * the collection starts empty.
 */
#include "mosh_sync/fragment.hpp"

namespace mosh_sync::fragment {

std::expected<std::vector<std::vector<uint8_t>>, TooManyFragments> Fragmenter::fragment(
    std::span<const uint8_t> data) {
  const uint64_t id = next_id_++;
  const std::size_t chunk = chunk_size_ == 0 ? 1 : chunk_size_;
  // Rounds up: 2500 bytes in chunks of 1194 make three fragments of 1194, 1194 and 112 bytes.
  // Empty data still makes one fragment, a bare header marked final.
  const std::size_t count = data.empty() ? 1 : (data.size() + chunk - 1) / chunk;
  if (count > kMaxFragments) return std::unexpected(TooManyFragments{count});
  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * chunk;
    const std::size_t len = std::min(chunk, data.size() - start);
    std::vector<uint8_t> f;
    f.reserve(kHeaderSize + len);
    for (int b = 7; b >= 0; --b) f.push_back(static_cast<uint8_t>(id >> (8 * b)));
    // The limit of 32768 fragments keeps i within 15 bits, clear of the final flag. The last of
    // three fragments gets 0x8002.
    const uint16_t number = static_cast<uint16_t>(i | (i + 1 == count ? 0x8000u : 0u));
    f.push_back(static_cast<uint8_t>(number >> 8));
    f.push_back(static_cast<uint8_t>(number));
    f.insert(f.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
             data.begin() + static_cast<std::ptrdiff_t>(start + len));
    out.push_back(std::move(f));
  }
  return out;
}

std::expected<Reassembler::Result, FragmentTooShort> Reassembler::ingest(std::span<const uint8_t> fragment) {
  if (fragment.size() < kHeaderSize) return std::unexpected(FragmentTooShort{fragment.size()});
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | fragment[i];
  const uint16_t word = static_cast<uint16_t>((fragment[8] << 8) | fragment[9]);
  const bool is_final = (word & 0x8000) != 0;
  const uint16_t number = word & 0x7FFF;

  if (!current_id_ || *current_id_ != id) {
    current_id_ = id;
    fragments_.clear();
    final_seen_ = false;
  }
  auto contents = fragment.subspan(kHeaderSize);
  // A repeated number overwrites the earlier contents, so duplicates do not raise the count.
  fragments_[number].assign(contents.begin(), contents.end());

  if (is_final) {
    final_seen_ = true;
    final_number_ = number;
  } else if (!final_seen_) {
    return Result{};
  }
  const std::size_t n = static_cast<std::size_t>(final_number_) + 1;
  if (fragments_.size() != n) return Result{};
  // Keys are sorted and unique: n of them are exactly 0..n-1 iff the last is n-1.
  if (fragments_.rbegin()->first != final_number_) return Result{};

  std::size_t total = 0;
  for (const auto& [_, c] : fragments_) total += c.size();
  std::vector<uint8_t> data;
  data.reserve(total);
  for (const auto& [_, c] : fragments_) data.insert(data.end(), c.begin(), c.end());
  current_id_.reset();
  fragments_.clear();
  final_seen_ = false;
  return Result{std::move(data)};
}

}  // namespace mosh_sync::fragment
