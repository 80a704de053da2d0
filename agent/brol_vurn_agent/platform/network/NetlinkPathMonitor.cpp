/*
 * Turns kernel notices about links, IPv4 addresses and IPv4 routes into a plain "something
 * changed" callback. start() opens a socket unless one was handed in, and a notifier then calls
 * drain() from the event loop. The monitor owns the socket in both cases.
 */
#include "platform/network/NetlinkPathMonitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>

int NetlinkPathMonitor::openSocket() {
  // Non-blocking is required: drain() reads until nothing is left, and a blocking socket would
  // stall the main loop there.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

NetlinkPathMonitor::NetlinkPathMonitor(int fd) : fd_(fd) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  // The notifier must be gone before its descriptor is closed.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void NetlinkPathMonitor::start(std::function<void()> onChange) {
  if (notifier_) return;
  onChange_ = std::move(onChange);
  if (fd_ < 0) fd_ = openSocket();
  if (fd_ < 0) {
    std::fprintf(stderr, "brol-vurn: network changes cannot be observed (rtnetlink unavailable)\n");
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
}

void NetlinkPathMonitor::drain() {
  // The messages themselves do not matter: any of them is a change.
  char buffer[16384];
  bool any = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      any = true;
      continue;
    }
    // ENOBUFS: the kernel dropped messages for us; still a change.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Called once after the queue is empty, so three waiting messages give one report.
  if (any && onChange_) onChange_();
}
