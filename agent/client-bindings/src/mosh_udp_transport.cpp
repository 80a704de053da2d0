#include "brolvane_core/mosh_udp_transport.hpp"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace brolvane_core {

struct MoshUdpTransport::State {
  std::string host;
  uint16_t port;
  std::atomic<int> fd{-1};
  int wake_fd = -1;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> owner_gone{false};
  std::thread thread;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  // Resolves the host and connects a UDP socket to it; 0 or an errno value.
  int connect_socket() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    int err = EHOSTUNREACH;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        err = errno;
        continue;
      }
      const int yes = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
        fd = s;
        err = 0;
        break;
      }
      err = errno;
      ::close(s);
    }
    ::freeaddrinfo(list);
    return err;
  }
};

MoshUdpTransport::MoshUdpTransport(std::string host, uint16_t port) : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->port = port;
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MoshUdpTransport::~MoshUdpTransport() {
  state_->owner_gone = true;
  state_->wake();
  if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id())
      state_->thread.detach();  // dropped from one of our own callbacks
    else
      state_->thread.join();
  }
}

void MoshUdpTransport::start(ReadyFn on_ready, DatagramFn on_datagram, FailureFn on_failure) {
  auto st = state_;
  st->thread = std::thread([st, on_ready = std::move(on_ready), on_datagram = std::move(on_datagram),
                            on_failure = std::move(on_failure)] {
    pthread_setname_np(pthread_self(), "brolvane.udp");
    const auto cancelled_error = std::make_error_code(std::errc::operation_canceled);
    if (const int err = st->connect_socket(); err != 0) {
      on_failure(std::error_code(err, std::generic_category()));
      return;
    }
    if (st->cancelled) {
      on_failure(cancelled_error);
      return;
    }
    on_ready();
    std::vector<uint8_t> buf(65536);
    for (;;) {
      if (st->owner_gone) return;
      if (st->cancelled) {
        on_failure(cancelled_error);
        return;
      }
      pollfd fds[2] = {{st->fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        on_failure(std::error_code(errno, std::generic_category()));
        return;
      }
      if (fds[1].revents & POLLIN) continue;  // woken: check the flags
      if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
      const ssize_t n = ::recv(st->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        on_failure(std::error_code(errno, std::generic_category()));
        return;
      }
      if (n == 0) continue;  // empty datagrams are skipped
      on_datagram(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }
  });
}

void MoshUdpTransport::send(std::span<const uint8_t> datagram) {
  const int fd = state_->fd.load();
  if (fd < 0 || state_->cancelled) return;
  (void)::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void MoshUdpTransport::cancel() {
  state_->cancelled = true;
  state_->wake();
}

}  // namespace brolvane_core
