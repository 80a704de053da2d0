#pragma once
// The way from other threads into the state: events of the event thread and tasks of
// workers are queued to the main thread, where they run only if the state still exists.
// Posting never waits for the main thread.
#include <QMetaObject>
#include <QPointer>
#include <functional>
#include <mutex>

#include "runtime/AgentEventThread.hpp"
#include "host/AgentState.hpp"

class AgentState::EventSink final : public AgentEventSink {
 public:
  explicit EventSink(AgentState* state) : state_(state) {}

  void post(AgentEvent::Event event) override {
    postTask([event = std::move(event)](AgentState& state) { state.apply(event); });
  }

  void postTask(std::function<void(AgentState&)> task) {
    std::lock_guard lock(mutex_);
    if (!state_) return;
    QMetaObject::invokeMethod(
        state_.data(),
        [state = state_, task = std::move(task)] {
          if (state) task(*state);
        },
        Qt::QueuedConnection);
  }

  // Called by the state's destructor: later posts go nowhere.
  void detach() {
    std::lock_guard lock(mutex_);
    state_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QPointer<AgentState> state_;
};
