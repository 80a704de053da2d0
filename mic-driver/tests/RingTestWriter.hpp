#pragma once
// A stand-in for the application's feed in the device's tests: creates a ring object
// (or a damaged one) and writes frames whose values are their own frame numbers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "brolvane_mic/ring.h"

class RingTestWriter {
 public:
  // size: the object's length; magic: what goes at offset 0.
  explicit RingTestWriter(std::string name, size_t size = BVM_RING_BYTES, uint32_t magic = BVM_RING_MAGIC)
      : name_(std::move(name)) {
    shm_unlink(name_.c_str());
    fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd_ < 0) return;
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    if (size >= BVM_RING_BYTES) {
      base_ = static_cast<uint8_t*>(mmap(nullptr, BVM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
      std::memcpy(base_, &magic, 4);
    }
  }
  ~RingTestWriter() {
    if (base_) munmap(base_, BVM_RING_BYTES);
    if (fd_ >= 0) close(fd_);
    if (!unlinked_) shm_unlink(name_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Frames `from`..`to`-1 with value = frame number (as float, exact below 2^24), and
  // the counter `to`; `value` replaces the numbers when given.
  void writeUpTo(uint64_t from, uint64_t to, const float* value = nullptr) {
    float* samples = reinterpret_cast<float*>(base_ + BVM_RING_HEADER_BYTES);
    for (uint64_t f = from; f < to; ++f) samples[f % BVM_RING_CAPACITY] = value ? *value : static_cast<float>(f);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    setCounter(to);
  }
  // The n samples as frames from..from+n-1, then the counter past them (one packet).
  void writePacket(uint64_t from, const float* samples, size_t n) {
    float* slots = reinterpret_cast<float*>(base_ + BVM_RING_HEADER_BYTES);
    for (size_t i = 0; i < n; ++i) slots[(from + i) % BVM_RING_CAPACITY] = samples[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    setCounter(from + n);
  }
  void setCounter(uint64_t c) { __atomic_store_n(reinterpret_cast<uint64_t*>(base_ + BVM_RING_OFF_TOTAL), c, __ATOMIC_RELAXED); }
  void unlink() {
    shm_unlink(name_.c_str());
    unlinked_ = true;
  }

 private:
  std::string name_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  bool unlinked_ = false;
};
