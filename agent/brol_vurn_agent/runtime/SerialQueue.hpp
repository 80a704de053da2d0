#pragma once
// A serial work queue on a thread of its own: tasks run one at a time in the order
// they were posted; delayed tasks run once their time has come and can be cancelled.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class SerialQueue {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;

  // A delayed task that has not run yet can be cancelled; cancelling after it ran
  // (or twice) does nothing.
  class Delayed {
   public:
    void cancel();
    bool cancelled() const;

   private:
    friend class SerialQueue;
    struct State;
    std::shared_ptr<State> state_;
  };

  // `label` names the queue in logs; the thread carries it cut to the 15 characters
  // that Linux allows for thread names.
  explicit SerialQueue(std::string label);
  // Pending tasks are dropped. When the last owner goes away on the queue's own
  // thread, the thread ends after the running task.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task);
  // Runs the task on the queue and waits for it; on the queue's own thread it runs
  // at once.
  void sync(Task task);
  Delayed postAfter(Clock::duration delay, Task task);

  bool isCurrent() const;
  const std::string& label() const { return label_; }

  static std::string threadNameFor(const std::string& label);

 private:
  struct Shared;
  bool tryPost(Task task);
  std::string label_;
  std::shared_ptr<Shared> shared_;
};
