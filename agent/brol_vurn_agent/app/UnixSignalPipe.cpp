/*
 * Carries Unix signals into the Qt event loop. onSignal() writes one byte to a non-blocking socket
 * pair, and a notifier on the other end reads it and emits received(). The process-wide writeEnd
 * links the plain handler to the object.
 */
#include "app/UnixSignalPipe.hpp"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace {
std::atomic<int> writeEnd{-1};

// Runs in signal context, so it keeps to an atomic load and write(), and restores errno for the
// code it interrupted.
void onSignal(int signalNumber) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  const int fd = writeEnd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe drops the signal: one is pending anyway
  errno = saved;
}
}  // namespace

UnixSignalPipe::UnixSignalPipe(std::initializer_list<int> signalNumbers, QObject* parent) : QObject(parent) {
  if (writeEnd.load() >= 0) return;  // one per process
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
  writeEnd = fds_[1];
  notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char buffer[64];
    // Reads until the socket is empty; this ends only because the descriptors are non-blocking.
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) emit received(buffer[i]);
    }
  });
  ok_ = true;
  for (int number : signalNumbers) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(number, &action, &old) != 0) {
      // The other handlers stay installed; previous_ holds only those that must be restored.
      ok_ = false;
      continue;
    }
    previous_.emplace_back(number, old);
  }
}

UnixSignalPipe::~UnixSignalPipe() {
  // Handlers go back first and the descriptors close last, so a later signal does not write to a
  // closed descriptor.
  for (auto& [number, old] : previous_) ::sigaction(number, &old, nullptr);
  if (fds_[1] >= 0 && writeEnd.load() == fds_[1]) writeEnd = -1;
  delete notifier_;
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}
