#pragma once
// Blocking receives of the viewer ends, for callers on ordinary threads (never on a
// thread of an Asio runtime).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vurn_webrtc {

// When a blocking receive gives up; none waits until an item comes or the queue ends.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

template <class T>
struct Polled {
  std::optional<T> item;
  // Without an item: true when the queue has ended (and is drained), false when the
  // deadline passed.
  bool ended = false;
};

// When a viewer end last heard from its agent (a message, a ping, a piece of a frame),
// so that an agent that has gone is told from one that is only quiet: the agent pings
// every 2 s. Starts at its creation.
class LastHeard {
 public:
  LastHeard() { note(); }
  void note() { at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  std::chrono::steady_clock::duration since() const {
    const std::chrono::steady_clock::duration at(at_.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::now().time_since_epoch() - at;
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> at_{0};
};

}  // namespace vurn_webrtc
