// From the start of brol-vurn-agent to its main window on screen, on a private Xvfb
// screen with a private session bus and a temporary home that has answered the
// first-run question already (no tray: the icon is not waited for).
//   BM_StartToMainWindow   one start per iteration; the process is ended afterwards
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>

#include "AppProcess.hpp"
#include "PrivateBus.hpp"
#include "XvfbServer.hpp"

namespace {

using namespace app_test;

void BM_StartToMainWindow(benchmark::State& state) {
  auto xvfb = XvfbServer::start({.width = 1280, .height = 800, .depth = 24, .extraArguments = {}});
  auto bus = PrivateBus::start();
  if (!xvfb || !bus) {
    state.SkipWithError("no Xvfb or no session bus");
    return;
  }
  XClient x((*xvfb)->display());
  for (auto _ : state) {
    TempHome home;
    home.writeSettings(R"({"serviceEnabled": false})");
    auto env = home.env();
    env["DISPLAY"] = (*xvfb)->display();
    env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
    env["LANG"] = "C.UTF-8";
    const auto start = std::chrono::steady_clock::now();
    ChildProcess app({BROL_VURN_AGENT_EXE}, env);
    const auto window = x.waitForViewable("Brolvane Vurn", 20s);
    const auto shown = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
    if (!window) {
      state.SkipWithError(("no main window: " + app.output()).c_str());
      break;
    }
    app.signal(SIGTERM);
    app.wait(10s);
    x.waitUntilNotViewable("Brolvane Vurn", 5s);
  }
}
BENCHMARK(BM_StartToMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
