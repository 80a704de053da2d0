#pragma once
// Network path changes from the kernel: an rtnetlink socket subscribed to the link,
// IPv4 address and IPv4 route groups, read in the main loop. Every batch of messages is
// one change.
#include <functional>
#include <memory>

#include "platform/network/NetworkPathMonitor.hpp"

class QSocketNotifier;

class NetlinkPathMonitor final : public NetworkPathMonitor {
 public:
  // A non-blocking rtnetlink socket bound to the three groups, in the calling thread's
  // network namespace; -1 on failure.
  static int openSocket();

  // `fd`: a socket from openSocket() to adopt (tests open it in another namespace);
  // -1 opens one at start().
  explicit NetlinkPathMonitor(int fd = -1);
  ~NetlinkPathMonitor() override;

  // Without a socket (opening failed) nothing is ever reported.
  void start(std::function<void()> onChange) override;

 private:
  void drain();

  int fd_;
  std::function<void()> onChange_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
