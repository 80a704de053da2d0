#pragma once
// The threads of the viewer windows: connection attempts, frame and event loops, and the
// closing of sessions. They outlive their windows, so that closing a window never waits
// on the GUI thread for a poll to end or a session to close, and they end before the
// application does: finishAll() asks every one to stop and waits for them.
//
// Any thread may start a job; finishAll() runs on the GUI thread after the last window
// has gone (the application's end, a test's tear-down).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

class ViewerWorkers {
 public:
  // The one set of the process.
  static ViewerWorkers& shared();

  ViewerWorkers() = default;
  ~ViewerWorkers();
  ViewerWorkers(const ViewerWorkers&) = delete;
  ViewerWorkers& operator=(const ViewerWorkers&) = delete;

  // Runs `job` on a thread of its own named `name` (at most 15 bytes are kept). `stop`,
  // when given, is how finishAll() asks the job to end soon; it may be called from any
  // thread and more than once. What the job and its stop hold is let go on the job's
  // thread when the job ends.
  void start(std::string name, std::function<void()> job, std::function<void()> stop = {});

  // Calls every stop of the jobs still running (again every 100 ms, which also reaches a
  // job that was between two steps the first time) until all have ended, then joins them.
  void finishAll();

  // finishAll(), for the application's end: a job started afterwards (a window the
  // application deletes later letting its session go) runs on the caller's thread, so
  // that no thread outlives the application.
  void finishForGood();

  // Jobs that have not ended yet.
  size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> stop;
    bool done = false;
  };
  void reapLocked();

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Worker> workers_;
  bool finished_ = false;
};
