#pragma once
// Blocking receives of the viewer ends, for callers on ordinary threads (never on a
// thread of an Asio runtime).
#include <chrono>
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

}  // namespace vurn_webrtc
