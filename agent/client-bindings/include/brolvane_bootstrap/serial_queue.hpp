#pragma once
// A serial queue: one worker thread runs the submitted work items one at a time, in the
// order they were submitted. The owner may be released by a work item's captures on the
// worker thread itself; the thread then finishes on its own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brolvane_bootstrap {

class SerialQueue {
 public:
  // `label` names the thread (cut to 15 characters).
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void submit(std::move_only_function<void()> work);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> items;
    bool stop = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brolvane_bootstrap
