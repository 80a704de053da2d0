#pragma once
// Memory for pictures that libswscale (or other SIMD code) writes. Its assembly writes
// whole vectors: a line may be written up to a vector's width past its last pixel, and
// the last line past the end of a buffer sized exactly for the picture. Neither the
// sanitizers nor valgrind see those writes, so every such destination takes its lines and
// its size from here: each line starts on a 64-byte boundary, strides are multiples of
// 64 bytes, and one more aligned line's worth of bytes follows the last line.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace PictureMemory {
inline constexpr int kAlignment = 64;

// `bytesPerLine` rounded up to a multiple of kAlignment.
constexpr int stride(int bytesPerLine) {
  return bytesPerLine <= 0 ? kAlignment : (bytesPerLine + kAlignment - 1) / kAlignment * kAlignment;
}
// Bytes for `rows` lines of `stride` bytes and the slack after the last one. Pictures it
// reads need that slack too: for odd widths libswscale reads a pixel past the last one
// of each line, so every captured picture handed to a converter is held in this many
// bytes at least.
constexpr size_t size(int stride, int rows) {
  return static_cast<size_t>(stride) * static_cast<size_t>(rows > 0 ? rows : 0) +
         static_cast<size_t>(stride > kAlignment ? stride : kAlignment);
}

struct Release {
  void operator()(uint8_t* p) const;
};
using Pointer = std::unique_ptr<uint8_t, Release>;
// `bytes` of memory starting on a kAlignment boundary; null when none can be had.
Pointer allocate(size_t bytes);
// The same as a plain pointer, for owners that free it themselves (QImage's cleanup).
uint8_t* allocateRaw(size_t bytes);
void release(uint8_t* p);

// Tests place every picture right before an unreadable page, so that a write past the
// memory handed out faults at once. Both functions are replaced together; null restores
// the default.
struct Allocator {
  void* (*allocate)(size_t bytes) = nullptr;
  void (*release)(void* p) = nullptr;
};
void setAllocator(Allocator allocator);
}  // namespace PictureMemory
