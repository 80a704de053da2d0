#pragma once
// The Wayland desktop of the media benchmarks: a headless GNOME session with one monitor
// that this process joins, started on first use. Where it cannot start (no mutter, no
// PipeWire), the Wayland column is not measured and `missing` says why.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include "JoinedGnomeSession.hpp"

struct WaylandDesktop {
  std::unique_ptr<JoinedGnomeSession> session;
  std::string missing;
  bool tried = false;

  JoinedGnomeSession* get(int width, int height) {
    if (tried) return session.get();
    tried = true;
    auto s = JoinedGnomeSession::start(width, height);
    if (!s)
      missing = "no headless GNOME session (" + s.error() + ")";
    else
      session = std::move(*s);
    return session.get();
  }
  // Why the Wayland column has no figure.
  const char* whyNotMeasured() const {
    return missing.empty() ? "the benchmark did not run (filtered out or failed)" : missing.c_str();
  }
  // The session gone, and why.
  void fail(const std::string& why) {
    missing = why;
    session.reset();
  }
};

// The main of a benchmark program with a Wayland column: runs the benchmarks, prints
// `report` (the Wayland figures beside X11's), then `release` ends what used the
// desktop and the desktop's session ends.
inline int runWithWaylandReport(int argc, char** argv, WaylandDesktop& desktop, const std::function<void()>& report,
                                const std::function<void()>& release) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  release();
  desktop.session.reset();
  return 0;
}
