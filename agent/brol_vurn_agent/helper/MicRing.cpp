/*
 * Lays out a float sample ring in shared memory and keeps its running frame counter. create()
 * opens, checks, sizes and maps the object, and only then builds the SharedMicRing, whose writer
 * fills in the header. Each write() copies samples at the counter's position modulo the capacity,
 * then publishes the new counter. The destructor undoes the mapping, the descriptor and the name.
 */
#include "helper/MicRing.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "brolvane_mic/ring.h"

extern "C" int brolvane_shm_open(const char* name, int oflag, mode_t mode) noexcept {
  return shm_open(name, oflag, mode);
}

namespace {
template <typename T>
void store(uint8_t* base, size_t offset, T value) {
  std::memcpy(base + offset, &value, sizeof(value));
}
}  // namespace

MicRingWriter::MicRingWriter(void* base) : base_(static_cast<uint8_t*>(base)) {
  // One 64-bit word carries two values: the magic number unshifted and the version from bit 32 up.
  // Rate and channels are packed the same way.
  store<uint64_t>(base_, BVM_RING_OFF_MAGIC, uint64_t{BVM_RING_MAGIC} | (uint64_t{BVM_RING_VERSION} << 32));
  store<uint64_t>(base_, BVM_RING_OFF_RATE, uint64_t{BVM_RING_RATE} | (uint64_t{BVM_RING_CHANNELS} << 32));
  store<uint64_t>(base_, BVM_RING_OFF_CAPACITY, BVM_RING_CAPACITY);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  __atomic_store_n(reinterpret_cast<uint64_t*>(base_ + BVM_RING_OFF_TOTAL), uint64_t{0}, __ATOMIC_RELAXED);
}

void MicRingWriter::write(std::span<const float> frames) {
  if (frames.empty()) return;
  auto* samples = reinterpret_cast<float*>(base_ + BVM_RING_HEADER_BYTES);
  const uint64_t t = writeFrame_;
  // More than the ring holds: only the newest second survives anyway.
  if (frames.size() > BVM_RING_CAPACITY) {
    // The dropped frames still count: with 100 frames too many, the counter first moves on by 100,
    // so it stays the total handed in and the positions stay in step with it.
    const size_t skip = frames.size() - BVM_RING_CAPACITY;
    writeFrame_ += skip;
    write(frames.subspan(skip));
    return;
  }
  // The copy may wrap. With a capacity of 8, a counter of 14 and 5 frames, index is 6: 2 frames go
  // to the end and 3 to the start.
  const size_t index = static_cast<size_t>(t % BVM_RING_CAPACITY);
  const size_t first = std::min<size_t>(frames.size(), BVM_RING_CAPACITY - index);
  std::memcpy(samples + index, frames.data(), first * sizeof(float));
  std::memcpy(samples, frames.data() + first, (frames.size() - first) * sizeof(float));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  writeFrame_ = t + frames.size();
  __atomic_store_n(reinterpret_cast<uint64_t*>(base_ + BVM_RING_OFF_TOTAL), writeFrame_, __ATOMIC_RELAXED);
}

std::expected<std::unique_ptr<SharedMicRing>, std::string> SharedMicRing::create(const std::string& name) {
  const int fd = brolvane_shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return std::unexpected("open " + name + ": " + std::strerror(errno));
  auto fail = [&](const std::string& step) {
    // Saved first, because close() may change errno.
    const int err = errno;
    close(fd);
    return std::unexpected(step + " " + name + ": " + std::strerror(err));
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail("stat");
  // Checked before the mode or size is touched, so another user's object is left as it was.
  if (st.st_uid != geteuid()) {
    close(fd);
    return std::unexpected(name + " belongs to another user");
  }
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  // A new object has size 0, and touching mapped pages past its end would raise SIGBUS.
  if (ftruncate(fd, BVM_RING_BYTES) != 0) return fail("resize");
  void* base = mmap(nullptr, BVM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return fail("map");
  return std::unique_ptr<SharedMicRing>(new SharedMicRing(name, fd, base));
}

SharedMicRing::SharedMicRing(std::string name, int fd, void* base)
    : name_(std::move(name)), fd_(fd), base_(base), writer_(base) {}

SharedMicRing::~SharedMicRing() {
  munmap(base_, BVM_RING_BYTES);
  close(fd_);
  shm_unlink(name_.c_str());
}
