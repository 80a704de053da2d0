/*
 * Lets a test drive an AgentState whose services are fakes under the test's control. StateRig
 * builds the fakes, hands them to the state through services() and keeps pointers to the same
 * objects, so a test sets their fields to steer the state and reads their records to see what it
 * did. A TempHome has to be made before the rig, which opens its settings under XDG_CONFIG_HOME
 * when constructed. The rig has to outlive the state, whose log and interface callbacks point back
 * into it. Work posted to the Qt event loop moves on while waitUntil() or pump() turns it.
 */
#pragma once
// Shared by the tests of the host state: a QCoreApplication, a temporary home with its
// XDG folders, event-loop waits, and recording fakes of the state's services.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AgentStateTestAccess.hpp"
#include "host/AgentIntegration.hpp"
#include "host/AgentState.hpp"
#include "host/Clock.hpp"
#include "platform/network/NetworkPathMonitor.hpp"
#include "platform/notifications/UserNotifications.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"

namespace state_test {

// The process's QCoreApplication, made on first use and kept to the end.
inline QCoreApplication& qtApp() {
  // Static because QCoreApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "brol-vurn-test";
  static char* argv[] = {name, nullptr};
  // Null when some other code made the application first; the return below then asks for that
  // instance each time. An application made here is never deleted, so it is not torn down among
  // the static destructors.
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  return app ? *app : *QCoreApplication::instance();
}

// Runs the event loop until `done` holds or `limit` passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The event loop needs an application, so it is made before the first pass.
  qtApp();
  QElapsedTimer t;
  t.start();
  // The condition is tested before the clock, so one that already holds returns true even with a
  // limit of zero. The limit is looked at once per pass, so a wait can overrun it by the length of
  // a pass.
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Gives other threads a chance to run and keeps the loop from spinning when no event is
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the event loop for `d`.
inline void pump(std::chrono::milliseconds d) {
  // The condition never holds, so the loop runs to its limit; the false it returns means nothing
  // here.
  waitUntil([] { return false; }, d);
}

// Whole-file helpers; missing parents are made.
inline QByteArray readFile(const QString& path) {
  // A file that cannot be opened reads as "<missing>", which a comparison can tell from an empty
  // file.
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
inline void writeFile(const QString& path, const QByteArray& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
  QFile f(path);
  // A fatal assertion ends this helper but not the test that called it, which goes on without the
  // file.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME inside it; the
// variables are set while it lives (create it before any thread starts).
class TempHome {
 public:
  TempHome() {
    std::string t = (std::filesystem::temp_directory_path() / "bva-state-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in t's own buffer, so it needs a writable
    // string, and the result is copied into path_ before t goes away.
    path_ = mkdtemp(t.data());
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      const char* old = getenv(v);
      // The value is copied because the setenv calls below may invalidate what getenv returned. An
      // empty optional records that the variable was unset, which is not the same as set to an
      // empty text.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", path_.c_str(), 1);
    // The three folders are only named here; creating them is left to whoever writes into them.
    setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (path_ / "state").c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is removed again, not left behind as an empty one.
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // The overload with an error code reports a failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // The argument must not start with a slash: joining an absolute path would discard path_ and
  // lead out of the temporary home.
  QString q(const std::string& relative) const { return QString::fromStdString((path_ / relative).string()); }

 private:
  std::filesystem::path path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback port that refuses connections: bound, never listening, held until destroyed.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays zero, so bind() lets the kernel pick a free one, and getsockname() then tells
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Questions are kept until the test answers them.
class FakeAlerts final : public Alerts {
 public:
  struct Asked {
    Question question;
    std::function<void(int)> done;
  };
  void ask(const Question& question, std::function<void(int)> done) override {
    // The full history, which answer() leaves untouched; pending holds just the questions still
    // open.
    asked.push_back(question);
    if (onAsk) onAsk(question);
    pending.push_back(Asked{question, std::move(done)});
  }
  // Answers the oldest open question.
  void answer(int button) {
    ASSERT_FALSE(pending.empty());
    // Taken off the queue before the callback runs, so a callback that asks a further question
    // appends to pending without disturbing this entry.
    auto a = std::move(pending.front());
    pending.pop_front();
    a.done(button);
  }
  std::vector<Question> asked;
  std::deque<Asked> pending;
  // Runs inside ask(), on the main thread, before the question is kept.
  std::function<void(const Question&)> onAsk;
};

class FakeNotifications final : public UserNotifications {
 public:
  void requestAuthorization(std::function<void(bool)> done) override {
    ++requests;
    // Answers inside the call, with the value grant has at that moment.
    done(grant);
  }
  void post(const Notice& notice) override { posted.push_back(notice); }
  bool grant = true;
  int requests = 0;
  std::vector<Notice> posted;
};

class FakePermissions final : public AccessPermissions {
 public:
  bool screenCaptureGranted() override { return screen; }
  bool inputInjectionGranted() override { return input; }
  // Counts the request and leaves screen as it is; a test that wants the permission granted sets
  // the field itself.
  void requestScreenCapture() override { ++screenRequests; }
  DesktopLack desktopLack() override { return lack; }
  DesktopBackend desktopBackend() override { return backend; }
  bool screen = true;
  bool input = true;
  DesktopLack lack = DesktopLack::nothing;
  DesktopBackend backend = DesktopBackend::x11;
  int screenRequests = 0;
};

class FakeClock final : public Clock {
 public:
  TimePoint now() const override { return t; }
  // Stands still until a test assigns it, so times derived from it are the same on each run.
  TimePoint t = TimePoint(std::chrono::seconds(1'700'000'000));
};

// Path changes or wakes raised by the test.
class ManualMonitor final : public NetworkPathMonitor, public WakeMonitor {
 public:
  void start(std::function<void()> onChange) override { callback = std::move(onChange); }
  void fire() {
    // Does nothing before start(); a second start() replaces the first callback.
    if (callback) callback();
  }
  std::function<void()> callback;
};

// Records every call of the integration in order, as "name" or "name(argument)".
class RecordingIntegration final : public AgentIntegration {
 public:
  void applyKeepAwake(bool active) override { note("applyKeepAwake", active ? "true" : "false"); }
  void reconcileLid() override { note("reconcileLid"); }
  void scheduleGraceReconcile() override { note("scheduleGraceReconcile"); }
  void reclaimStuckLidBlocker() override { note("reclaimStuckLidBlocker"); }
  void releasePowerEffectsForQuit() override { note("releasePowerEffectsForQuit"); }
  void probePowerState(std::function<void(PowerState)> done) override {
    note("probePowerState");
    // Without a value in power the callback is dropped unanswered, which lets a test look at the
    // state while a probe is still open.
    if (power) done(*power);
  }
  void reconcileHelperConfig() override { note("reconcileHelperConfig"); }
  void syncHelperConfig() override { note("syncHelperConfig"); }
  void refreshHelperPoller() override { note("refreshHelperPoller"); }
  void refreshHelperStatus() override { note("refreshHelperStatus"); }
  void awaitHelperReady() override { note("awaitHelperReady"); }
  void setServe(bool on) override { note("setServe", on ? "true" : "false"); }
  void startHelper() override { note("startHelper"); }
  void stopHelper() override { note("stopHelper"); }
  void stopHelperForQuit() override { note("stopHelperForQuit"); }
  void requestDisconnect(uint64_t key) override { note("requestDisconnect", std::to_string(key)); }
  void startWakeService(const QString& name) override { note("startWakeService", name.toStdString()); }
  QUuid cloudHostID() override { return hostID; }
  void publishToCloud() override { note("publishToCloud"); }
  void reportShareUsage(uint64_t linkID, Clock::TimePoint startedAt) override {
    // The start time is recorded in whole seconds since the clock's epoch: link 5 started at
    // FakeClock's initial time becomes "reportShareUsage(5,1700000000)".
    note("reportShareUsage",
         std::to_string(linkID) + "," +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(startedAt.time_since_epoch()).count()));
  }
  void refreshRevokePoller() override { note("refreshRevokePoller"); }
  void startConfigSync() override { note("startConfigSync"); }
  void signOutConfigSync() override { note("signOutConfigSync"); }
  bool micDeviceInstalled() override { return mic; }
  bool virtualDisplaySupported() override { return displaySupported; }
  std::expected<std::shared_ptr<VirtualDisplayHandle>, QString> createVirtualDisplay(int w, int h,
                                                                                    bool hiDPI) override {
    // Noted before the error is looked at, so a refused attempt is counted as well. A 1920 by 1080
    // request reads "createVirtualDisplay(1920x1080,hiDPI)".
    note("createVirtualDisplay", std::to_string(w) + "x" + std::to_string(h) + (hiDPI ? ",hiDPI" : ""));
    if (!displayError.isEmpty()) return std::unexpected(displayError);
    struct Display final : VirtualDisplayHandle {
      int w, h;
      Display(int w, int h) : w(w), h(h) {}
      int widthPx() const override { return w; }
      int heightPx() const override { return h; }
    };
    return std::make_shared<Display>(w, h);
  }

  // Calls of one name.
  int count(const std::string& name) const {
    // A call matches when it is the bare name or the name followed by "(", so counting
    // "stopHelper" leaves out "stopHelperForQuit".
    int n = 0;
    for (const auto& c : calls)
      if (c == name || c.rfind(name + "(", 0) == 0) ++n;
    return n;
  }
  // The calls whose names are in `names`, in order.
  std::vector<std::string> only(const std::vector<std::string>& names) const {
    // The order is that of the calls, not of `names`. A name given twice would list its calls
    // twice.
    std::vector<std::string> out;
    for (const auto& c : calls)
      for (const auto& n : names)
        if (c == n || c.rfind(n + "(", 0) == 0) out.push_back(c);
    return out;
  }

  std::vector<std::string> calls;
  std::optional<PowerState> power;
  QUuid hostID = QUuid::fromString(QStringLiteral("{12345678-9abc-def0-1234-56789abcdef0}"));
  bool mic = false;
  bool displaySupported = false;
  QString displayError;

 private:
  void note(const std::string& name, const std::string& arg = {}) {
    // An empty argument leaves the bare name, so startWakeService with an empty name is recorded
    // without parentheses.
    calls.push_back(arg.empty() ? name : name + "(" + arg + ")");
  }
};

// Every service of a state faked; the state itself made by make().
struct StateRig {
  // Opened in the constructor's body, because the application has to exist first.
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
  std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingIntegration> integration = std::make_shared<RecordingIntegration>();
  std::shared_ptr<ManualMonitor> paths = std::make_shared<ManualMonitor>();
  std::shared_ptr<ManualMonitor> wakes = std::make_shared<ManualMonitor>();
  std::vector<NetInterface> interfaces = {{"eth0", "192.168.1.20"}, {"docker0", "172.17.0.1"}};
  std::vector<std::string> logLines;

  StateRig() {
    qtApp();
    // Takes the variable as it stands, so without a TempHome this would open the settings of
    // whoever runs the tests.
    defaults = UserDefaults::open(QString::fromUtf8(qgetenv("XDG_CONFIG_HOME")) + "/brol-vurn/brol-vurn.json");
    // The standard defaults belong to the whole process; each new rig puts its own in place.
    UserDefaults::setStandard(defaults);
  }
  AgentState::Services services() {
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = alerts;
    s.notifications = notifications;
    s.permissions = permissions;
    s.clock = clock;
    s.integration = integration;
    s.pathMonitor = paths;
    s.wakeMonitor = wakes;
    // Read at each call, so a test can change interfaces while the state runs. The captured
    // pointer means the rig must not be moved or destroyed before the state.
    s.interfaces = [this] { return interfaces; };
    s.log = [this](const QString& line) { logLines.push_back(line.toStdString()); };
    return s;
  }
  // A second state made from the same rig shares its settings and fakes, whose records run on from
  // the first.
  std::unique_ptr<AgentState> make() { return std::make_unique<AgentState>(services()); }
  bool logged(const std::string& part) const {
    for (const auto& l : logLines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace state_test

