// The host control panel, offscreen in the fixed test environment:
//   BM_QrImage                qrImage of a 200-byte pairing string (goal < 1 ms)
//   BM_LandingRefresh         the window landing re-reading the state after a change, with
//                             8 viewers and a QR code (goal < 8 ms)
//   BM_LandingRefreshAndPaint the same, then drawn whole into an image
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <memory>

#include "AgentStateTestAccess.hpp"
#include "DemoServices.hpp"
#include "QtTestEnvironment.hpp"
#include "host/AgentState.hpp"
#include "panel/ContentView.hpp"
#include "panel/QrCode.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/owner/FakeOwnerCheck.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"

namespace {

// A direct pairing padded to 200 bytes, as long ones are.
QString pairing200() {
  // This prefix has 78 characters and 78 % 26 is 0, so the padding starts at 'a' and follows the
  // position through the alphabet, ending with 'r' at index 199. It is all ASCII, so 200
  // characters are also 200 bytes.
  QString p = QStringLiteral("brolvurn://pair?v=1&h=192.168.1.20:4859&fp=9c2f4e81d07a6b35c1e84f2a90d6b7e3&t=");
  while (p.size() < 200) p += QLatin1Char(char('a' + p.size() % 26));
  return p;
}

void BM_QrImage(benchmark::State& state) {
  qtTestApp();
  const QString text = pairing200();
  for (auto _ : state) benchmark::DoNotOptimize(qrImage(text));
  // One more call after the loop, outside the timing, just to report the image's width.
  state.counters["side_px"] = double(qrImage(text).width());
}
BENCHMARK(BM_QrImage)->Unit(benchmark::kMicrosecond);

// The window landing over a state whose in-process agent serves 8 viewers.
struct Landing {
  // Declared first so that it is destroyed last: the view goes, then the state, and only then the
  // folder holding their settings and logs.
  QTemporaryDir home;
  std::unique_ptr<AgentState> state;
  std::unique_ptr<ContentView> view;

  Landing() {
    qtTestApp();
    auto defaults = UserDefaults::open(home.path() + "/brol-vurn.json");
    // Set before the state is built on these defaults; the panel services below share the same
    // object.
    defaults->set("serviceEnabled", true);
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.interfaces = [] { return std::vector<NetInterface>{{"eth0", "192.168.1.20"}}; };
    s.hostName = [] { return QStringLiteral("bench"); };
    s.connectionLogFolder = home.path() + "/log";
    s.supportFolder = SupportFolder(home.path() + "/support");
    state = std::make_unique<AgentState>(std::move(s));
    // The address is the one that the interface list above reports and that the pairing text
    // carries, so the three agree.
    AgentStateTestAccess::publishListening(*state, QStringLiteral("192.168.1.20"), 4859, pairing200(),
                                           QStringLiteral("482913"));
    // Names and keys run from 1 to 8, a separate key for each viewer; the "viewers" counter of
    // BM_LandingRefresh shows how many the state holds.
    for (uint64_t key = 1; key <= 8; ++key)
      AgentStateTestAccess::apply(*state, AgentEvent::Connected{"viewer " + std::to_string(key), 1920, 1080, 2.0,
                                                                key, std::nullopt});
    PanelServices services;
    services.clipboard = std::make_shared<DemoClipboard>();
    services.alerts = std::make_shared<DemoAlerts>();
    services.ownerCheck = std::make_shared<FakeOwnerCheck>();
    services.defaults = defaults;
    services.virtualDisplaySupported = [] { return true; };
    services.quit = [] {};
    view = std::make_unique<ContentView>(PanelVariant::window, *state, services);
    view->setFixedWidth(ContentView::kWindowMaxWidth);
    view->show();
    QCoreApplication::processEvents();
  }
};

void BM_LandingRefresh(benchmark::State& st) {
  Landing landing;
  // Emitted by hand with nothing really changed. Directly connected slots run inside the emit, but
  // no events are processed in this loop, so repaints they merely queue are not part of the time.
  for (auto _ : st) emit landing.state->changed();
  st.counters["viewers"] = double(landing.state->connectedViewers().size());
}
BENCHMARK(BM_LandingRefresh)->Unit(benchmark::kMillisecond);

void BM_LandingRefreshAndPaint(benchmark::State& st) {
  Landing landing;
  // Sized once, after the constructor has fixed the width and processed the show events, so
  // allocating it is not timed.
  QImage image(landing.view->size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : st) {
    emit landing.state->changed();
    // render() draws the view and its children before returning, so no event loop turn is needed
    // to get the paint into the measurement.
    landing.view->render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  st.counters["height_px"] = double(landing.view->height());
}
BENCHMARK(BM_LandingRefreshAndPaint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
