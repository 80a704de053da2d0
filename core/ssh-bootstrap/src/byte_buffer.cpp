/*
 * A growable, move-only byte array on malloc memory. append() grows it through reserve(), and
 * release() gives the block away. Failed allocations are reported by return value, with the
 * contents intact.
 */
#include "ssh_bootstrap/byte_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ssh_bootstrap {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

// Grows to the largest of `n`, double the capacity and 64 KiB: one byte more than a full 64 KiB
// gives 128 KiB.
bool ByteBuffer::reserve(size_t n) {
  if (n <= capacity_) return true;
  const size_t want = std::max<size_t>({n, capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2, 64 * 1024});
  auto* p = static_cast<uint8_t*>(std::realloc(data_, want));
  if (p == nullptr) return false;
  // The new part is about to be filled: fault its pages in with one call rather than one
  // fault per page (which costs dearly on virtual machines). Unsupported kernels refuse.
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14
  const uintptr_t page = 4096;
  // Rounds the start up and the end down, leaving out partly covered pages: 64 KiB new at 0x10010
  // gives 0x11000 to 0x20000.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + capacity_ + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + want) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, kPopulateWrite);
  data_ = p;
  capacity_ = want;
  return true;
}

bool ByteBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  // The first test keeps the sum from wrapping around.
  if (bytes.size() > SIZE_MAX - size_ || !reserve(size_ + bytes.size())) return false;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

// The caller must free() the result. An empty buffer gives null and keeps its capacity.
uint8_t* ByteBuffer::release() {
  if (size_ == 0) return nullptr;
  if (capacity_ != size_) {
    // If shrinking fails, the larger block is still valid and is handed out.
    if (auto* p = static_cast<uint8_t*>(std::realloc(data_, size_))) data_ = p;
  }
  size_ = capacity_ = 0;
  return std::exchange(data_, nullptr);
}

}  // namespace ssh_bootstrap
