#pragma once
// One connected UDP flow to a mosh server: reports readiness, delivers each received
// datagram whole and sends datagrams whole. It knows nothing of the mosh protocol.
//
// The flow outlives the network's moods: errors that a connected UDP socket reports for
// the path (ICMP port- or host-unreachable, a network that is down) are passed over,
// and after sends that keep failing (a changed network) it moves to a new socket, with
// a new source port, to the same address; the server follows the client there.
//
// Every callback runs on the transport's own receive thread ("brolvane.udp"), one at a
// time; the owner moves the work to its own thread. send() and cancel() may be called
// from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace brolvane_core {

class MoshUdpTransport final {
 public:
  using ReadyFn = std::function<void()>;
  using DatagramFn = std::function<void(std::vector<uint8_t>)>;
  using FailureFn = std::function<void(std::error_code)>;

  // Does not start anything.
  MoshUdpTransport(std::string host, uint16_t port);
  // Stops receiving after the datagram in flight, if any; no callback reports it.
  ~MoshUdpTransport();
  MoshUdpTransport(const MoshUdpTransport&) = delete;
  MoshUdpTransport& operator=(const MoshUdpTransport&) = delete;

  // Resolves and connects on the receive thread, then calls on_ready and starts
  // receiving. on_failure reports a failed start, a socket that broke, or the
  // cancellation. Call once.
  void start(ReadyFn on_ready, DatagramFn on_datagram, FailureFn on_failure);
  // One complete UDP message; failures are not reported (three in a row open a new
  // socket).
  void send(std::span<const uint8_t> datagram);
  // Closes the flow; on_failure then reports std::errc::operation_canceled.
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brolvane_core
