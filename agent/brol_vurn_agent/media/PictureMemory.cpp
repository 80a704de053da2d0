/*
 * Hands out aligned picture buffers through a replaceable pair of functions. Buffers are released
 * by the pair in force at that time, not the one that allocated them, so swap allocators only
 * while none are held.
 */
#include "media/PictureMemory.hpp"

#include <atomic>
#include <cstdlib>

namespace PictureMemory {
namespace {
void* defaultAllocate(size_t bytes) {
  // aligned_alloc wants a multiple of the alignment: 100 bytes become 128, and 0 becomes 64 below.
  const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  return std::aligned_alloc(kAlignment, rounded == 0 ? kAlignment : rounded);
}
void defaultRelease(void* p) { std::free(p); }

std::atomic<void* (*)(size_t)> allocateFn{defaultAllocate};
std::atomic<void (*)(void*)> releaseFn{defaultRelease};
}  // namespace

void Release::operator()(uint8_t* p) const { release(p); }

Pointer allocate(size_t bytes) { return Pointer(allocateRaw(bytes)); }

uint8_t* allocateRaw(size_t bytes) { return static_cast<uint8_t*>(allocateFn.load()(bytes)); }

void release(uint8_t* p) {
  if (p) releaseFn.load()(p);
}

void setAllocator(Allocator a) {
  if (a.allocate && a.release) {
    allocateFn = a.allocate;
    releaseFn = a.release;
  } else {
    allocateFn = defaultAllocate;
    releaseFn = defaultRelease;
  }
}
}  // namespace PictureMemory
