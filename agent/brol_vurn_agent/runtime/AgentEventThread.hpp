#pragma once
// The event thread of a running host agent ("vurn.agent.events"): polls the runtime's
// event queue, decodes each event and hands it first to the media side (the session
// controller, synchronously on this thread) and then to the application state, which
// takes it on its own thread. When asked to stop it ends within one poll interval and
// runs its end handler (the controller's shutdown) before letting go of the core.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/AgentCore.hpp"

// The application state's side of the events (connection bookkeeping). Implementations
// take the event over to their own thread and return at once.
class AgentEventSink {
 public:
  virtual ~AgentEventSink() = default;
  virtual void post(AgentEvent::Event event) = 0;
};

class AgentEventThread {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{250};

  struct Handlers {
    // Runs on the event thread for every decoded event (the session controller's handle).
    std::function<void(const AgentEvent::Event&)> handle;
    // Runs on the event thread when the loop has ended (the session controller's shutdown).
    std::function<void()> loopEnded;
    // Receives every event after `handle`; held weakly.
    std::weak_ptr<AgentEventSink> state;
  };

  // Starts the thread; it keeps `core` until its loop has ended.
  static std::unique_ptr<AgentEventThread> start(std::shared_ptr<AgentCore> core, Handlers handlers);
  // Asks the thread to stop and waits until it has ended.
  ~AgentEventThread();

  // Raises the stop flag and returns at once; the loop ends after its current poll.
  void requestStop() { stop_->store(true); }
  // Waits for the thread to end; call requestStop first.
  void join();
  // True once the loop has ended and the thread let go of the core (join is then quick).
  bool finished() const { return finished_->load(); }

 private:
  AgentEventThread() = default;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};
