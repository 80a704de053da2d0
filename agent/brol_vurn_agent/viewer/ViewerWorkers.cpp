#include "viewer/ViewerWorkers.hpp"

#include <pthread.h>

#include <chrono>
#include <vector>

ViewerWorkers& ViewerWorkers::shared() {
  // Never destroyed: a job ending during the process's exit still finds it.
  static auto* workers = new ViewerWorkers;
  return *workers;
}

ViewerWorkers::~ViewerWorkers() { finishAll(); }

void ViewerWorkers::start(std::string name, std::function<void()> job, std::function<void()> stop) {
  std::unique_lock lock(mutex_);
  if (finished_) {
    lock.unlock();
    if (stop) stop();
    job();
    return;
  }
  reapLocked();
  auto& worker = workers_.emplace_back();
  worker.stop = std::move(stop);
  Worker* self = &worker;  // list elements stay where they are
  worker.thread = std::thread([this, self, name = std::move(name), job = std::move(job)]() mutable {
    name.resize(std::min<size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());
    job();
    job = nullptr;  // what it holds goes on this thread
    std::function<void()> stop;
    {
      std::lock_guard l(mutex_);
      self->done = true;
      stop = std::move(self->stop);
    }
    stop = nullptr;  // and so does what its stop holds
    ended_.notify_all();
  });
}

void ViewerWorkers::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // A done worker only has its last instructions left to run.
    it->thread.join();
    it = workers_.erase(it);
  }
}

void ViewerWorkers::finishAll() {
  std::unique_lock lock(mutex_);
  for (;;) {
    reapLocked();
    if (workers_.empty()) return;
    std::vector<std::function<void()>> stops;
    for (const auto& w : workers_)
      if (w.stop) stops.push_back(w.stop);
    lock.unlock();
    for (const auto& stop : stops) stop();
    lock.lock();
    ended_.wait_for(lock, std::chrono::milliseconds(100), [&] {
      for (const auto& w : workers_)
        if (!w.done) return false;
      return true;
    });
  }
}

void ViewerWorkers::finishForGood() {
  finishAll();
  std::lock_guard lock(mutex_);
  finished_ = true;
}

size_t ViewerWorkers::running() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& w : workers_)
    if (!w.done) ++n;
  return n;
}
