// Connections opened on many threads at once, as a session's start opens them (display
// model, capture, clipboard, input), each using an extension at once, in a fresh process:
// nothing of libXext's per-connection bookkeeping may be lost (the leak check at the
// process's exit).
#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "XvfbSuite.hpp"
#include "helper/ProcessRunner.hpp"
#include "platform/x11/X11DisplayModel.hpp"

namespace {

constexpr const char* kChildDisplay = "BVA_X11_CONNECTION_CHILD_DISPLAY";

// The child of the case below: opens the connections and exits (through the leak check)
// before any test of the program runs, with 0 when every connection opened and answered.
int openConnectionsOnManyThreadsAtOnce(const char* display) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<Display*> displays(kThreads, nullptr);
  std::vector<bool> answered(kThreads, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      displays[i] = openX11Display(display);
      int major = 0, minor = 0;
      answered[i] = displays[i] != nullptr && XRRQueryVersion(displays[i], &major, &minor);
    });
  for (auto& t : threads) t.join();
  int failures = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (!answered[i]) ++failures;
    if (displays[i]) XCloseDisplay(displays[i]);
  }
  return failures == 0 ? 0 : 1;
}

[[maybe_unused]] const bool kRunAsChild = [] {
  if (const char* display = std::getenv(kChildDisplay)) std::exit(openConnectionsOnManyThreadsAtOnce(display));
  return false;
}();

class X11Connections : public XvfbSuite<> {};

TEST_F(X11Connections, OpenedAtOnceOnManyThreadsTheyLeaveNothingBehind) {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  // The children inherit the variable, which makes them the child.
  setenv(kChildDisplay, server_->display().c_str(), 1);
  SystemProcessRunner runner;
  // The loss needs two first uses to meet; a few fresh processes make that likely.
  for (int round = 0; round < 10; ++round) {
    auto ran = runner.run({self}, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exitCode, 0) << "round " << round << ":\n" << ran->out << ran->err;
    if (ran->exitCode != 0) break;
  }
  unsetenv(kChildDisplay);
}
}  // namespace
