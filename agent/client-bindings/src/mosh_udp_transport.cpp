#include "brolvane_core/mosh_udp_transport.hpp"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace brolvane_core {

namespace {

// Errors that say the socket itself is unusable. Every other error of a connected UDP
// socket is news about the path (an ICMP port- or host-unreachable turned into
// ECONNREFUSED or EHOSTUNREACH, a network that went away) and passes.
bool brokenSocket(int err) {
  return err == EBADF || err == ENOTSOCK || err == EFAULT || err == EINVAL || err == ENOTCONN;
}

// Sends that fail in a row before the flow moves to a new socket.
constexpr int kSendFailuresBeforeReopen = 3;

}  // namespace

struct MoshUdpTransport::State {
  std::string host;
  uint16_t port;
  int wake_fd = -1;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> owner_gone{false};
  std::thread thread;

  std::mutex m;  // guards what follows
  int fd = -1;
  std::vector<int> retired;  // replaced sockets, closed by the receive thread
  int send_failures = 0;
  sockaddr_storage address{};
  socklen_t address_len = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
    for (int r : retired) ::close(r);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  // A UDP socket connected to `to`, or -errno.
  static int open_connected(const sockaddr* to, socklen_t len) {
    const int s = ::socket(to->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return -errno;
    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::connect(s, to, len) != 0) {
      const int err = errno;
      ::close(s);
      return -err;
    }
    return s;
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
      const int s = open_connected(ai->ai_addr, ai->ai_addrlen);
      if (s < 0) {
        err = -s;
        continue;
      }
      std::lock_guard lock(m);
      fd = s;
      std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
      address_len = ai->ai_addrlen;
      err = 0;
      break;
    }
    ::freeaddrinfo(list);
    return err;
  }

  // After sends that keep failing (the local address or route went away): a new socket
  // to the same address, so a new source address and port. Under `m`.
  void reopen_locked() {
    const int s = open_connected(reinterpret_cast<const sockaddr*>(&address), address_len);
    if (s < 0) return;  // still no way out: tried again at the next failure
    retired.push_back(fd);
    fd = s;
    send_failures = 0;
    wake();
  }

  // The socket to receive on; closes the replaced ones (never polled any more).
  int current_socket() {
    std::lock_guard lock(m);
    for (int r : retired) ::close(r);
    retired.clear();
    return fd;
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
      const int fd = st->current_socket();
      pollfd fds[2] = {{fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        on_failure(std::error_code(errno, std::generic_category()));
        return;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t drained;
        (void)!::read(st->wake_fd, &drained, sizeof drained);
        continue;  // woken: check the flags and the socket
      }
      if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        // Reading takes a reported path error off the socket; the flow goes on.
        if (!brokenSocket(errno)) continue;
        on_failure(std::error_code(errno, std::generic_category()));
        return;
      }
      if (n == 0) continue;  // empty datagrams are skipped
      on_datagram(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }
  });
}

void MoshUdpTransport::send(std::span<const uint8_t> datagram) {
  State& st = *state_;
  std::lock_guard lock(st.m);
  if (st.fd < 0 || st.cancelled) return;
  if (::send(st.fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
    st.send_failures = 0;
    return;
  }
  // A full send buffer says nothing about the path.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  if (++st.send_failures >= kSendFailuresBeforeReopen) st.reopen_locked();
}

void MoshUdpTransport::cancel() {
  state_->cancelled = true;
  state_->wake();
}

}  // namespace brolvane_core
