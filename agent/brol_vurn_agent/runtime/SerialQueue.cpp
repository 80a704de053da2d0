/*
 * One worker thread serves two containers under one mutex: posted tasks wait in `ready`, delayed
 * ones in `timed` sorted by due time. The worker moves due tasks to the back of `ready` and runs
 * the front one with the mutex released. Both the queue object and the worker own Shared, so it
 * outlives a queue that is destroyed from one of its own tasks.
 */
#include "runtime/SerialQueue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

struct SerialQueue::Delayed::State {
  // Atomic because cancel() sets it without taking the queue's mutex.
  std::atomic<bool> cancelled{false};
};

void SerialQueue::Delayed::cancel() {
  if (state_) state_->cancelled = true;
}

bool SerialQueue::Delayed::cancelled() const { return state_ && state_->cancelled; }

struct SerialQueue::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  // A multimap, since two tasks can fall due at the same instant; equal times keep their order of
  // insertion.
  std::multimap<Clock::time_point, std::pair<std::shared_ptr<Delayed::State>, Task>> timed;
  bool stop = false;
  std::thread::id threadId;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stop) return;
      auto now = Clock::now();
      while (!timed.empty() && timed.begin()->first <= now) {
        auto node = timed.extract(timed.begin());
        if (!node.mapped().first->cancelled) ready.push_back(std::move(node.mapped().second));
      }
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        // Tasks run unlocked so that they can post to this queue themselves; the mutex is not
        // recursive.
        lock.unlock();
        task();
        task = nullptr;  // captured state is released outside the lock
        lock.lock();
        // Starts over so that a stop or a newly due task is noticed before the next one runs.
        continue;
      }
      if (timed.empty())
        wake.wait(lock);
      else
        wake.wait_until(lock, timed.begin()->first);
    }
  }
};

std::string SerialQueue::threadNameFor(const std::string& label) { return label.substr(0, 15); }

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  std::string name = threadNameFor(label_);
  // Held until `threadId` is written. run() takes the same mutex first, so no task can run while
  // isCurrent() would still compare with an unset id.
  std::lock_guard lock(shared->mutex);
  shared->thread = std::thread([shared, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    shared->run();
  });
  shared->threadId = shared->thread.get_id();
}

SerialQueue::~SerialQueue() {
  // Pending tasks are swapped into these locals so that their captures are destroyed after the
  // mutex is released; such a destructor may call back into the queue.
  std::deque<Task> dropReady;
  decltype(Shared::timed) dropTimed;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    dropReady.swap(shared_->ready);
    dropTimed.swap(shared_->timed);
  }
  shared_->wake.notify_all();
  // A thread cannot join itself, so on the queue's own thread it is detached and leaves run() at
  // the next stop check.
  if (std::this_thread::get_id() == shared_->threadId)
    shared_->thread.detach();
  else if (shared_->thread.joinable())
    shared_->thread.join();
}

void SerialQueue::post(Task task) { (void)tryPost(std::move(task)); }

bool SerialQueue::tryPost(Task task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stop) return false;
    shared_->ready.push_back(std::move(task));
  }
  shared_->wake.notify_one();
  return true;
}

// Posting from the queue's own thread and waiting would block forever, hence the direct call. If
// the queue has already stopped, it returns without running the task.
void SerialQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  if (!tryPost([&] {
        task();
        // Notifying under `m` keeps the waiter from returning and destroying `cv` during the call.
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
      }))
    return;
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

SerialQueue::Delayed SerialQueue::postAfter(Clock::duration delay, Task task) {
  Delayed handle;
  handle.state_ = std::make_shared<Delayed::State>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stop) return handle;
    shared_->timed.emplace(Clock::now() + delay, std::make_pair(handle.state_, std::move(task)));
  }
  // The new task may be due before the one the worker sleeps for, so it must work out its wait
  // again.
  shared_->wake.notify_one();
  return handle;
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == shared_->threadId; }
