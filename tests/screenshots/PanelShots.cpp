/*
 * Builds the panel, dialog and main-window widgets for the screenshots over agent states that run
 * on demo services. Each shot function sets the language before it creates a widget, because texts
 * are looked up while the widgets are built, and then takes a state that is made on first use and
 * shared by later shots. The base demo comes first in that chain: the other states borrow its
 * clock, and the pages use its panel services. Several functions check that the widget shows what
 * the shot is about and return nullptr if it doesn't, so callers must expect null.
 */
#include "PanelShots.hpp"

#include <stdlib.h>

#include <cstdio>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <chrono>
#include <memory>

#include "AgentStateTestAccess.hpp"
#include "DemoServices.hpp"
#include "helper/MicDeviceInstaller.hpp"
#include "host/AgentState.hpp"
#include "panel/ContentView.hpp"
#include "panel/MenuBarView.hpp"
#include "panel/ServiceStatus.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "helper/ProcessRunner.hpp"
#include "platform/owner/FakeOwnerCheck.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"
#include "ui/OwnerPasswordDialog.hpp"
#include "mainwindow/MainWindowController.hpp"
#include "mainwindow/MainWindowView.hpp"
#include "ui/kit/GlassCard.hpp"

namespace {

// The base state and the panel services that go with it. Building it affects the whole process:
// HOME, the XDG folders and the standard user defaults are pointed into the temporary folder.
struct Demo {
  QTemporaryDir home;
  std::shared_ptr<DemoClock> clock = std::make_shared<DemoClock>();
  std::unique_ptr<AgentState> state;
  PanelServices services;

  Demo() {
    // Folders and environment come before the defaults and the state, so that code looking up a
    // home or XDG folder from then on lands in the temporary one.
    for (const char* sub : {"config", "data", "state"}) QDir(home.path()).mkpath(QString::fromLatin1(sub));
    ::setenv("HOME", qPrintable(home.path()), 1);
    ::setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    ::setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    ::setenv("XDG_STATE_HOME", qPrintable(home.path() + "/state"), 1);
    auto defaults = UserDefaults::open(home.path() + "/config/brol-vurn/brol-vurn.json");
    // Code that asks for the standard defaults now gets the same object that the state and the
    // panel services hold.
    UserDefaults::setStandard(defaults);
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.clock = clock;
    // Fixed addresses and, below, a fixed host name keep the pictures the same on whichever
    // machine they are taken.
    s.interfaces = [] {
      return std::vector<NetInterface>{{"eth0", "192.168.1.20"}, {"wlan0", "192.168.1.31"}};
    };
    s.hostName = [] { return QStringLiteral("studio"); };
    s.connectionLogFolder = home.path() + "/data/log";
    s.supportFolder = SupportFolder(home.path() + "/state/brol-vurn");
    // The service is on (the state starts nothing by itself) and a key is required.
    defaults->set("serviceEnabled", true);
    defaults->set("separateKey", true);
    // The services are moved into the state, so s must not be read after this; defaults and clock
    // are separate shared pointers and stay usable below.
    state = std::make_unique<AgentState>(std::move(s));
    // The in-process agent listens and one viewer is connected.
    AgentStateTestAccess::publishListening(
        *state, QStringLiteral("192.168.1.20"), 4859,
        QStringLiteral("brolvurn://pair?v=1&h=192.168.1.20:4859&fp=9c2f4e81d07a6b35c1e84f2a90d6b7e3"),
        QStringLiteral("482913"));
    AgentStateTestAccess::apply(*state, AgentEvent::Connected{"iPhone 15 Pro", 1179, 2556, 3.0, 41, std::nullopt});
    // Moved after the connect event, so by this clock the viewer has been connected for 12 * 60 +
    // 34 = 754 seconds. Moving it earlier would leave a connection of zero length.
    clock->t += std::chrono::seconds(12 * 60 + 34);
    services.clipboard = std::make_shared<DemoClipboard>();
    services.alerts = std::make_shared<DemoAlerts>();
    // The same clock object as in the state: times taken by the state and times read by the panel
    // have to agree.
    services.clock = clock;
    services.ownerCheck = std::make_shared<FakeOwnerCheck>();
    services.defaults = defaults;
    services.virtualDisplaySupported = [] { return true; };
    services.quit = [] {};
  }
};

// Built on the first call, and the same object on each later one, so shots share whatever an
// earlier shot changed in it.
Demo& demo() {
  static Demo* d = new Demo;  // lives to the end of the program
  return *d;
}

// A host whose service is on but does not serve: lock-screen mode could not be switched
// on (no systemd user manager), and the application's own host found its port taken.
AgentState& failedDemoState() {
  // The lambda runs once and just builds the state. The status and the lock-screen text are set
  // outside it, on each call, because they are translated at that moment and would otherwise stay
  // in the language of the first shot.
  static AgentState* failed = [] {
    Demo& d = demo();
    AgentState::Services s;
    // Shares the defaults of the base demo, so serviceEnabled and separateKey are already on here
    // and a change made through either state reaches both.
    s.defaults = d.services.defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.clock = d.clock;
    s.interfaces = [] { return std::vector<NetInterface>{{"eth0", "192.168.1.20"}}; };
    s.hostName = [] { return QStringLiteral("studio"); };
    s.connectionLogFolder = d.home.path() + "/data/failed-log";
    s.supportFolder = SupportFolder(d.home.path() + "/state/brol-vurn");
    return new AgentState(std::move(s));  // lives to the end of the program
  }();
  // The texts in the language of the shot.
  AgentStateTestAccess::setStatus(*failed, AgentStatus::Failed{AgentState::portInUseText(4859)});
  // The command's output fills the %@ and stays in English; the sentence around it follows the
  // current language.
  failed->setLockScreenStatus(Lf("无法安装后台组件，「锁屏后仍可远程」未开启：%@",
                                 QStringLiteral("systemctl --user daemon-reload: exit 1 (Failed to connect to bus: "
                                                "No medium found)")));
  return *failed;
}

// A sound server that never lists the microphone's source: pactl answers as PipeWire's
// pulse server does, pw-cli as if it had made the node.
class SourcelessSoundServer final : public ProcessRunner {
 public:
  // Each command succeeds, but only "pactl info" prints something. A listing of sources therefore
  // comes back empty with exit code 0, which reads as a working server that lacks the source, not
  // as a failed command. The size test comes first because argv[1] is read.
  std::expected<ProcessResult, std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    ProcessResult r;
    r.exitCode = 0;
    if (argv.size() >= 2 && argv[0] == "pactl" && argv[1] == "info") r.out = "Server Name: PulseAudio (on PipeWire 0.3.65)\n";
    return r;
  }
};

// Answers every question with its first button.
class ContinueAlerts final : public Alerts {
 public:
  // The answer is given before ask returns, so a caller sees its callback run inside the call.
  // DemoAlerts would never call it, and an install that waits for consent would not go on.
  void ask(const Question&, std::function<void(int)> done) override { done(0); }
};

// A state whose user turned the microphone on where the running sound server did not
// take its source: the switch is on and says so.
struct MicDemo {
  QTemporaryDir home;
  std::unique_ptr<AgentState> state;

  MicDemo() {
    // A defaults file of its own, not made the standard one, so that the microphone setting
    // doesn't show up in the shots of the base demo.
    auto defaults = UserDefaults::open(home.path() + "/brol-vurn.json");
    defaults->set("serviceEnabled", true);
    MicDeviceInstaller::Environment env;
    env.dataHome = (home.path() + "/data").toStdString();
    env.configHome = (home.path() + "/config").toStdString();
    env.bundledPlugin = (home.path() + "/libasound_module_pcm_brolvanemic.so").toStdString();
    // Written and closed before the installer is created, so bundledPlugin names a complete file.
    // Its content is just a few bytes of text.
    QFile plugin(QString::fromStdString(env.bundledPlugin->string()));
    plugin.open(QIODevice::WriteOnly);
    plugin.write("plug-in");
    plugin.close();
    env.processes = std::make_shared<SourcelessSoundServer>();
    // The source never appears with this sound server, so waiting for it would only delay the
    // shot.
    env.sourceWait = std::chrono::milliseconds(0);
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<ContinueAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    // The call to demo() builds the base demo if no earlier shot has, along with its changes to
    // the environment.
    s.clock = demo().clock;
    s.interfaces = [] { return std::vector<NetInterface>{{"eth0", "192.168.1.20"}}; };
    s.hostName = [] { return QStringLiteral("studio"); };
    s.connectionLogFolder = home.path() + "/log";
    s.supportFolder = SupportFolder(home.path() + "/state");
    s.micInstaller = std::make_shared<MicDeviceInstaller>(std::move(env));
    state = std::make_unique<AgentState>(std::move(s));
    AgentStateTestAccess::publishListening(
        *state, QStringLiteral("192.168.1.20"), 4859,
        QStringLiteral("brolvurn://pair?v=1&h=192.168.1.20:4859&fp=9c2f4e81d07a6b35c1e84f2a90d6b7e3"),
        QStringLiteral("482913"));
    state->installMicDevice();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs the event loop until the install is idle and has left an error text, or ten seconds
    // have passed. The limit uses the steady clock because the demo clock stands still and would
    // never reach it. Running out of time isn't reported here; makeMicSourceShot checks the
    // outcome.
    while ((state->micInstallBusy() || !state->micInstallError()) && std::chrono::steady_clock::now() < end)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
};

MicDemo& micDemo() {
  static MicDemo* d = new MicDemo;  // lives to the end of the program
  return *d;
}

// A signed-in host that offers the relay and whose every relay connection is refused.
AgentState& relayDownDemoState() {
  static AgentState* down = [] {
    Demo& d = demo();
    // Signing in needs a separate defaults file: in the shared one, the account pane of the main
    // window would no longer be signed out.
    auto defaults = UserDefaults::open(d.home.path() + "/config/relay-down.json");
    defaults->set("serviceEnabled", true);
    defaults->set("offerDirect", true);
    defaults->set("offerRelay", true);
    defaults->set("cloudUsername", QStringLiteral("ada"));
    defaults->set("cloudToken", QStringLiteral("demo-token"));
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.clock = d.clock;
    s.interfaces = [] { return std::vector<NetInterface>{{"eth0", "192.168.1.20"}}; };
    s.hostName = [] { return QStringLiteral("studio"); };
    s.connectionLogFolder = d.home.path() + "/data/relay-down-log";
    s.supportFolder = SupportFolder(d.home.path() + "/state/brol-vurn");
    auto* state = new AgentState(std::move(s));  // lives to the end of the program
    AgentStateTestAccess::publishListening(
        *state, QStringLiteral("192.168.1.20"), 4859,
        QStringLiteral("brolvurn://pair?v=1&h=192.168.1.20:4859&fp=9c2f4e81d07a6b35c1e84f2a90d6b7e3"),
        QStringLiteral("482913"));
    AgentStateTestAccess::publishServerManagedLink(*state, QStringLiteral("tessiklink://k7q2m9x4"));
    // Applied after the link is published, so the refusal is the last thing the state hears about
    // the relay. These texts don't pass through L or Lf, which is why setting them once inside the
    // lambda is enough.
    AgentStateTestAccess::apply(
        *state, AgentEvent::Relay{false, "signaling: ws connect: The WebSocket handshake was declined by the remote peer"});
    return state;
  }();
  return *down;
}

// The host page of a state in a frame as wide as the main window's detail column.
QWidget* hostPageFrame(ContentView*& view, AgentState& state = *demo().state) {
  auto* frame = new QWidget;
  frame->setAutoFillBackground(true);
  auto* l = new QVBoxLayout(frame);
  l->setContentsMargins(0, 0, 0, 0);
  // view is an output for callers that need to look inside the page. It belongs to the frame
  // through the layout, so it must not be deleted or used after the frame. The panel services come
  // from the base demo even when another state is passed.
  view = new ContentView(PanelVariant::window, state, demo().services);
  l->addWidget(view);
  frame->setFixedWidth(640);
  return frame;
}

}  // namespace

QWidget* makeHostPageShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  ContentView* view = nullptr;
  QWidget* frame = hostPageFrame(view);
  // The pill and the hero card tell the same story: one viewer is connected.
  auto* pill = view->findChild<StatusPill*>();
  // Looked up after the language is set, so the comparison below holds in each language, not just
  // for the Chinese source text.
  const QString connected = L("已连接");
  // The order matters: the pill and the hero card are tested for null before their labels are
  // read, so a missing one counts as a failed check instead of a crash.
  if (!pill || pill->textLabel()->text() != connected || !view->heroCard() ||
      view->heroCard()->subtitleLabel()->text() != connected) {
    std::fprintf(stderr, "brol-vurn-screenshots: the demo host page does not show its connected viewer\n");
    delete frame;
    return nullptr;
  }
  return frame;
}

QWidget* makeFailedHostPageShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  ContentView* view = nullptr;
  return hostPageFrame(view, failedDemoState());
}

QWidget* makeRelayDownHostPageShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  ContentView* view = nullptr;
  QWidget* frame = hostPageFrame(view, relayDownDemoState());
  // The search by object name goes through all levels of the page and doesn't depend on the
  // language.
  if (!frame->findChild<QWidget*>(QStringLiteral("relayUnavailable"))) {
    std::fprintf(stderr, "brol-vurn-screenshots: the relay-down host page does not say that the relay is unavailable\n");
    delete frame;
    return nullptr;
  }
  return frame;
}

QWidget* makeFailedMenuBarShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  // Sized as the drop-down sizes it: its wrapped notes at their full height.
  auto* frame = new QWidget;
  frame->setAutoFillBackground(true);
  auto* l = new QVBoxLayout(frame);
  l->setContentsMargins(0, 0, 0, 0);
  // Keeps the frame at the layout's size hint, so its size follows the content and no resize is
  // needed.
  l->setSizeConstraint(QLayout::SetFixedSize);
  l->addWidget(new MenuBarView(failedDemoState(), demo().services));
  return frame;
}

QWidget* makeMicSourceShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  ContentView* view = nullptr;
  QWidget* frame = hostPageFrame(view, *micDemo().state);
  auto* said = frame->findChild<QLabel*>(QStringLiteral("micInstallError"));
  // Both must hold: the device is installed and the page still shows an error. A plain failed
  // install would show an error too, but it is a different picture.
  if (!micDemo().state->micDeviceInstalled() || !said) {
    std::fprintf(stderr, "brol-vurn-screenshots: the microphone demo is not installed or says nothing\n");
    delete frame;
    return nullptr;
  }
  return frame;
}

QWidget* makeHostSubPageShot(std::optional<AgentLang> lang, PanelPage page) {
  setCurrentAgentLang(lang);
  ContentView* view = nullptr;
  QWidget* frame = hostPageFrame(view);
  view->setPage(page);
  return frame;
}

QWidget* makeMenuBarShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  auto* view = new MenuBarView(*demo().state, demo().services);
  view->setAutoFillBackground(true);
  return view;
}

QWidget* makeKeyEditorShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  auto* view = new MenuBarView(*demo().state, demo().services);
  view->openKeyEditor();
  // Read straight after the request, so the owner check has to answer within openKeyEditor; an
  // answer that came later would find this function already returning nullptr.
  QDialog* editor = view->keyEditor();
  if (!editor) {
    delete view;
    return nullptr;
  }
  // The panel goes with its editor.
  QObject::connect(editor, &QObject::destroyed, view, &QObject::deleteLater);
  // The caller gets the dialog, not the panel, and frees both by deleting it. The panel is removed
  // with deleteLater because the signal arrives while the editor is still being destroyed.
  return editor;
}

QWidget* makeOwnerPasswordShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  // Every password is wrong here.
  askOwnerPassword(
      L("查看连接密钥需要验证身份"),
      [](const QString&, std::function<void(PasswordVerdict)> reply) { reply(PasswordVerdict::wrong); },
      [](OwnerCheck::Outcome) {});
  // The dialog is not handed back by askOwnerPassword, so it is searched for among the top-level
  // windows by object name. The "shot" property marks dialogs that earlier calls returned: with
  // one from a first language still open, the second call skips it and takes the new one.
  QDialog* dialog = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("ownerPasswordDialog") && !w->property("shot").isValid())
      dialog = qobject_cast<QDialog*>(w);
  if (!dialog) return nullptr;
  dialog->setProperty("shot", true);
  auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("ownerPassword"));
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  if (!field || !buttons) return dialog;
  field->setText(QStringLiteral("not my password"));
  // The click sends the text to the check above, which replies wrong at once; the events processed
  // next let the dialog show its answer before the picture is taken.
  buttons->button(QDialogButtonBox::Ok)->click();
  QApplication::processEvents();
  return dialog;
}

QWidget* makeMainWindowShot(std::optional<AgentLang> lang, const char* destination) {
  return makeMainWindowShot(*demo().state, demo().services, lang, destination);
}

QWidget* makeMainWindowShot(AgentState& state, const PanelServices& panel, std::optional<AgentLang> lang,
                            const char* destination) {
  setCurrentAgentLang(lang);
  auto* window = new GlassBackdrop;
  window->setWindowTitle(QString::fromLatin1(MainWindowController::kTitle));
  auto* l = new QVBoxLayout(window);
  l->setContentsMargins(0, 0, 0, 0);
  MainWindowServices services;
  services.panel = panel;
  auto* view = new MainWindowView(state, services);
  l->addWidget(view);
  // A QByteArray compares the characters, where == on two char pointers would compare addresses.
  // Anything but "account" and "about", such as "home", leaves the selection the view starts with.
  const QByteArray where(destination);
  if (where == "account") view->model().select(SidebarItem::account());
  else if (where == "about") view->model().select(SidebarItem::about());
  window->resize(MainWindowController::kDefaultSize);
  // Settled as on screen: every nested layout has run.
  window->show();
  QApplication::processEvents();
  return window;
}
