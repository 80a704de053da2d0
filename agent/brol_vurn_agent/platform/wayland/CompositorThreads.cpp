/*
 * Keeps a process-wide list of threads, each with a way to ask it to stop. start() adds a job and
 * clears away those that have ended; joinAll() asks the rest to stop and waits for their done
 * flags, which the threads set under the shared mutex.
 */
#include "platform/wayland/CompositorThreads.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace compositor_threads {
namespace {

struct Job {
  std::thread thread;
  std::function<void()> stop;
  bool done = false;
};

struct Jobs {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Job> list;

  // Under `mutex`: joins the jobs that have ended (at once: they have).
  void reapLocked() {
    for (auto it = list.begin(); it != list.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = list.erase(it);
    }
  }
};

// Never destroyed: a job still running at the end of the process reports here.
Jobs& jobs() {
  static Jobs* const all = new Jobs();
  return *all;
}

}  // namespace

void start(std::function<void()> job, std::function<void()> stop) {
  Jobs& all = jobs();
  std::lock_guard lock(all.mutex);
  all.reapLocked();
  // The thread keeps a reference to this entry, which a std::list leaves valid as others come and
  // go.
  Job& entry = all.list.emplace_back();
  entry.stop = std::move(stop);
  entry.thread = std::thread([&all, &entry, job = std::move(job)]() mutable {
    {
      // Moved into this block so that whatever the job holds is destroyed before done is set, and
      // without the mutex held.
      auto run = std::move(job);
      run();
    }
    std::lock_guard lock(all.mutex);
    entry.done = true;
    all.ended.notify_all();
  });
}

bool joinAll(std::chrono::milliseconds limit) {
  Jobs& all = jobs();
  std::unique_lock lock(all.mutex);
  // stop runs with the mutex held, so it must not call start() or joinAll().
  for (auto& job : all.list)
    if (!job.done && job.stop) job.stop();
  const bool ended = all.ended.wait_for(lock, limit, [&] {
    for (const auto& job : all.list)
      if (!job.done) return false;
    return true;
  });
  all.reapLocked();
  return ended;
}

void endProgram(int status) {
  if (joinAll(kEndWait)) return;
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace compositor_threads
