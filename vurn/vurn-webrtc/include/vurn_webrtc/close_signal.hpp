#pragma once
// One-shot notice that a session is over, shared by every task and handler of one
// peer connection. Copies share the state; firing is irreversible.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vurn_webrtc {

class PeerConnection;

class CloseSignal {
 public:
  CloseSignal();

  // A signal tied to the peer connection's state: failed or closed fire it at once,
  // disconnected fires it when no other state change follows within 4 s.
  static CloseSignal watch(PeerConnection& pc);

  void fire() const;
  bool is_closed() const noexcept;
  // Completes once the signal has fired (at once when it already has).
  boost::asio::awaitable<void> closed() const;

  // Feeds one state change of the peer connection (the handler `watch` registers).
  void on_state(int state) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace vurn_webrtc
