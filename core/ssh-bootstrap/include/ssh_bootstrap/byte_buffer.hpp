#pragma once
// Bytes in one malloc'd block that grows with realloc as they arrive (a large block moves
// by remapping its pages, not by copying them), so that the C interface can hand the
// block to its caller as it is, to be released with free().
#include <cstddef>
#include <cstdint>
#include <span>

namespace ssh_bootstrap {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // Capacity for at least `n` bytes (growing by doubling); false when memory runs out.
  bool reserve(size_t n);
  // The first `n` bytes (at most the capacity) are the content.
  void set_size(size_t n) { size_ = n; }
  // Adds bytes at the end; false when memory runs out.
  bool append(std::span<const uint8_t> bytes);
  // The block, trimmed to its size, for the caller to free(); nullptr when empty.
  uint8_t* release();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace ssh_bootstrap
