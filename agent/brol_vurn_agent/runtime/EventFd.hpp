#pragma once
// An eventfd that wakes a thread waiting in poll(): tell() from any thread makes fd()
// readable until the waiting thread drains it. Tellings that come before a drain are
// taken by it together. Non-blocking, closed on exec and with the object.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  // Whether the system gave one (a process out of descriptors gets none).
  bool ok() const { return fd_ >= 0; }
  // For poll() (POLLIN); -1 without one, which poll() passes over.
  int fd() const { return fd_; }
  void tell() const {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
  }
  // Takes what was told; whether anything was.
  bool drain() const {
    uint64_t count = 0;
    return fd_ >= 0 && ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }

 private:
  int fd_;
};
