#pragma once
// The writer's side of the virtual-microphone ring "/brolvane-mic" (layout in
// brolvane_mic/ring.h): the shared-memory object, created for this user only, and the
// writer that stores frames and the running frame counter into it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

extern "C" {
// Forwards to shm_open; the descriptor, or -1.
int brolvane_shm_open(const char* name, int oflag, mode_t mode) noexcept;
}

// Writes the ring's header into `base` at construction (counter 0), then frames: the
// samples first, a full barrier, then the new counter in one 64-bit store.
class MicRingWriter {
 public:
  explicit MicRingWriter(void* base);
  void write(std::span<const float> frames);
  uint64_t written() const { return writeFrame_; }

 private:
  uint8_t* base_;
  uint64_t writeFrame_ = 0;
};

class SharedMicRing {
 public:
  // Opens or creates the object `name`, mode 0600. An object of another user is refused
  // (whatever it holds would reach that user). The error names the failed step.
  static std::expected<std::unique_ptr<SharedMicRing>, std::string> create(const std::string& name);
  // Unmaps and closes the object and removes its name.
  ~SharedMicRing();
  SharedMicRing(const SharedMicRing&) = delete;
  SharedMicRing& operator=(const SharedMicRing&) = delete;

  MicRingWriter& writer() { return writer_; }

 private:
  SharedMicRing(std::string name, int fd, void* base);
  std::string name_;
  int fd_;
  void* base_;
  MicRingWriter writer_;
};
