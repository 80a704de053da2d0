/* The virtual-microphone ring: a POSIX shared-memory object written by the
 * application's microphone feed and read by the virtual microphone device.
 *
 * Layout (little-endian, naturally aligned), 192032 bytes:
 *   0  u32 magic 0x42564D43 (the bytes read "CMVB")
 *   4  u32 version 1
 *   8  u32 sample rate 48000
 *  12  u32 channels 1
 *  16  u64 capacity in frames, 48000
 *  24  u64 total frames ever written
 *  32  float32 x 48000: frame n at index n mod 48000
 *
 * The writer stores samples, then a full barrier, then the new total with one 64-bit
 * store; a reader loads the total first and the samples after it. Plain C: the device
 * plug-in includes it too. */
#ifndef BROLVANE_MIC_RING_H
#define BROLVANE_MIC_RING_H

#include <stddef.h>
#include <stdint.h>

#define BVM_RING_NAME "/brolvane-mic"
#define BVM_RING_MAGIC 0x42564D43u
#define BVM_RING_VERSION 1u
#define BVM_RING_RATE 48000u
#define BVM_RING_CHANNELS 1u
#define BVM_RING_CAPACITY 48000u
#define BVM_RING_HEADER_BYTES 32u
#define BVM_RING_BYTES (BVM_RING_HEADER_BYTES + BVM_RING_CAPACITY * 4u)

#define BVM_RING_OFF_MAGIC 0u
#define BVM_RING_OFF_VERSION 4u
#define BVM_RING_OFF_RATE 8u
#define BVM_RING_OFF_CHANNELS 12u
#define BVM_RING_OFF_CAPACITY 16u
#define BVM_RING_OFF_TOTAL 24u

static inline const float* bvm_ring_samples(const void* base) {
  return (const float*)((const uint8_t*)base + BVM_RING_HEADER_BYTES);
}

static inline uint64_t bvm_ring_load_total(const void* base) {
  return __atomic_load_n((const uint64_t*)((const uint8_t*)base + BVM_RING_OFF_TOTAL), __ATOMIC_ACQUIRE);
}

#endif
