#pragma once
// A child process in a pseudo-terminal, driven by the Qt event loop of the thread that
// made it.
//
// The child runs `execve` with exactly the given argument vector and environment, in the
// given working directory, with default signal handling and no descriptors but
// the terminal. Its output arrives through `onData`; its end through `onExit`, after all
// of its output has been read. A child that is terminated (or whose Pty goes away while
// it runs) gets SIGHUP, then SIGKILL 2 s later, and is always reaped.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Pty {
 public:
  struct Size {
    int rows = 24;
    int cols = 80;
    int pixelWidth = 0;
    int pixelHeight = 0;
  };

  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Output of the child, in the order it was written.
  std::function<void(std::string_view)> onData;
  // The child ended: its exit status, or nothing when a signal ended it. Called once;
  // the Pty may be destroyed from inside the call.
  std::function<void(std::optional<int>)> onExit;

  // argv is [executable, args...]. On failure (no pseudo-terminal, no process) returns
  // the reason; a program that cannot be executed starts, prints why and exits 127.
  // The child runs in `workingDirectory` (empty: the application's; one it cannot enter:
  // "/", as login does).
  std::optional<std::string> start(const std::string& executable, const std::vector<std::string>& args,
                                   const std::vector<std::string>& environment, Size size,
                                   const std::string& workingDirectory = {});

  bool running() const;
  pid_t pid() const;
  // Input for the child; what the terminal cannot take yet is kept and sent in order.
  void write(std::string_view bytes);
  void resize(Size size);
  // SIGHUP now, SIGKILL 2 s later unless it ended.
  void terminate();
  // Stops taking output (the child then blocks once the terminal's buffer is full).
  void setReadingPaused(bool paused);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
