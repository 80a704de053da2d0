#pragma once
// The threads that wait on the desktop's compositor or its portal where nobody else may
// wait (the openings of their sessions, the watch of whether a compositor is there). A
// compositor may not answer for a long time, so these threads may outlive whoever started
// them; they never outlive the program's own objects: the end of the program asks them to
// stop and joins them within a time limit, and when one still waits on its compositor
// then, the process ends there, before anything it may still use is destroyed.
#include <chrono>
#include <functional>

namespace compositor_threads {

// Runs `job` on a thread of its own. `stop`, when given, asks the job to end soon (from
// any thread, maybe more than once). What the job holds is let go on its thread as it ends.
void start(std::function<void()> job, std::function<void()> stop = {});

// Asks every job still running to stop and waits up to `limit` for all of them to end;
// whether they all did (those that did are joined).
bool joinAll(std::chrono::milliseconds limit);

// How long the end of the program waits for them.
constexpr std::chrono::milliseconds kEndWait{2000};

// The end of a program that returns `status`: joinAll(kEndWait), and when a job still
// runs then, the process ends here with `status` (its output flushed, nothing destroyed).
void endProgram(int status);

}  // namespace compositor_threads
