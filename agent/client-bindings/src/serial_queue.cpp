#include "brolvane_bootstrap/serial_queue.hpp"

#include <pthread.h>

namespace brolvane_bootstrap {

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  thread_ = std::thread([st = state_, label = std::move(label)] {
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    std::unique_lock lock(st->mutex);
    while (true) {
      st->cv.wait(lock, [&] { return st->stop || !st->items.empty(); });
      if (st->items.empty()) return;
      std::move_only_function<void()> work = std::move(st->items.front());
      st->items.pop_front();
      lock.unlock();
      work();
      // The captures go here, outside the lock: they may release the queue's owner.
      work = nullptr;
      lock.lock();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // released by the last work item on the worker itself
  else
    thread_.join();
}

void SerialQueue::submit(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(std::move(work));
  }
  state_->cv.notify_one();
}

}  // namespace brolvane_bootstrap
