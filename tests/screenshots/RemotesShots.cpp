/*
 * Builds the window content that lists a user's remote computers, in the signed-out, empty and
 * filled forms. makeRemotesShot picks one of two long-lived states by whether the shot is signed
 * in, gives the view a lister that answers from fixed data, and runs the event loop until loading
 * ends. The language is set before the view is built.
 */
#include "RemotesShots.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <map>
#include <memory>

#include "DemoServices.hpp"
#include "host/AgentState.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "viewer/remotes/VurnRemotesWindow.hpp"

namespace {

// One state per shot kind, each with user defaults of its own; they live to the end of
// the program.
AgentState& remotesDemoState(bool signedIn) {
  static auto* states = new std::map<bool, AgentState*>;
  static auto* dir = new QTemporaryDir;
  // A reference to the map's slot, which is created as null on first use, so the assignment
  // further down also stores the new state for later calls.
  AgentState*& state = (*states)[signedIn];
  if (!state) {
    const QString home = dir->path() + (signedIn ? "/in" : "/out");
    auto defaults = UserDefaults::open(home + "/brol-vurn.json");
    if (signedIn) {
      defaults->set("cloudToken", QStringLiteral("demo-token"));
      defaults->set("cloudUsername", QStringLiteral("ada"));
    }
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.interfaces = [] { return std::vector<NetInterface>{}; };
    s.hostName = [] { return QStringLiteral("studio"); };
    s.machineIdPath = home + "/machine-id";
    s.connectionLogFolder = home + "/log";
    s.supportFolder = SupportFolder(home + "/support");
    state = new AgentState(std::move(s));
  }
  return *state;
}

// The pairing text is derived from the id: an id of "A1" gives "vurnpair:1:c:A1".
CloudAPI::VurnHostEntry demoDesktop(const char* id, const char* name, const char* endpoint) {
  CloudAPI::VurnHostEntry e;
  e.id = id;
  e.name = name;
  e.endpoint = endpoint;
  e.pairing = std::string("vurnpair:1:c:") + id;
  return e;
}

}  // namespace

QWidget* makeRemotesShot(RemotesShot shot, std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  AgentState& state = remotesDemoState(shot != RemotesShot::signedOut);
  // Takes shot by value because the view may call it after this function has returned. The
  // CloudAPI argument is ignored, so the answer never depends on a server or on the demo token.
  VurnRemotesView::HostLister lister = [shot](const CloudAPI&) -> CloudResult<std::vector<CloudAPI::VurnHostEntry>> {
    if (shot != RemotesShot::list) return std::vector<CloudAPI::VurnHostEntry>{};
    return std::vector<CloudAPI::VurnHostEntry>{
        demoDesktop("6F1C0A52-0D4B-4E55-9B1E-3A8E2D7C4F10", "Ada's MacBook Pro", "192.168.1.42:4859"),
        demoDesktop("0B7D3E94-58A1-4C2F-A6E0-91D4C8B25E37", "render-tower", "render-tower.local:4859"),
        demoDesktop("D2A98F61-7C3E-4B0A-8E15-6F2B9C0D3A74", "office-mini", "203.0.113.24:4859"),
    };
  };
  auto* frame = new QWidget;
  frame->setAutoFillBackground(true);
  auto* l = new QVBoxLayout(frame);
  l->setContentsMargins(0, 0, 0, 0);
  auto* view = new VurnRemotesView(state, [](const CloudAPI::VurnHostEntry&) {}, lister);
  l->addWidget(view);
  frame->resize(380, 420);
  frame->show();
  // Real time, at most five seconds in slices of up to 20 ms. If loading hasn't ended by then, the
  // frame is returned as it is.
  QElapsedTimer t;
  t.start();
  while (view->loading() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return frame;
}
