#pragma once
// The window of a saved host whose connection method is mosh: one terminal view, the
// mosh server started over SSH, and a mosh client session carried over UDP, joined to
// the view (keys and size changes in, screen output and predicted echo out).
//
// Main thread only; the blocking steps (credential lookup, name resolution, host-key
// probe, mosh-server start) run on worker threads and come back to the main thread.
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brolvane_bootstrap/ssh_bootstrap.hpp"
#include "terminal/PredictedEcho.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/TerminalView.hpp"

class MoshConnection;
class QTimer;
class TerminalDesktopServices;
namespace brolvane_core {
struct BrolvanePrediction;
}
class TerminalSettings;

// The parts of a saved host the mosh window reads.
struct MoshHost {
  QUuid id;
  QString name;
  QString hostname;
  qint64 port = 22;
  QString user;
  QString predictionMode;  // "adaptive", "always" or "never"; anything else is adaptive
  QString moshServerPath;  // empty: "mosh-server"
  std::optional<QString> hostKeyFingerprint;

  // "user@hostname" (the host name alone without a user), then ":port" unless 22.
  QString subtitle() const;
};

// What the window needs of the saved hosts, the keychain and the user.
class MoshHostServices {
 public:
  virtual ~MoshHostServices() = default;
  // The logins of `host`, tried in order, and why its key file is not among them
  // (CredentialStore::logins). Runs on a worker thread (a keychain may wait for an
  // unlock).
  virtual SshLogins logins(const MoshHost& host) = 0;
  // Asks the user for the passphrase of the key named `keyName`, window-modal over
  // `window`; `answer` runs on the main thread, once (none: cancelled).
  virtual void askPassphrase(QWidget* window, const QString& keyName,
                             std::function<void(std::optional<QString>)> answer) = 0;
  // Asks the user whether to trust the host key met at first contact; `answer` runs on
  // the main thread, once.
  virtual void confirmHostKey(QWidget* window, const MoshHost& host, const QString& fingerprint,
                              std::function<void(bool trusted)> answer) = 0;
  // Keeps `fingerprint` as the expected key of the saved host `hostId`, as the host is
  // saved now; a host deleted meanwhile stays deleted.
  virtual void storeHostKey(const QUuid& hostId, const QString& fingerprint) = 0;
};

class MoshTerminalController : public QObject, private TerminalViewDelegate {
  Q_OBJECT

 public:
  static constexpr int kTimeoutSeconds = 30;

  // `settings` may be null (nothing applied); `desktop` null uses the desktop's own.
  // Nothing happens until show().
  MoshTerminalController(MoshHost host, std::weak_ptr<MoshHostServices> services,
                         std::shared_ptr<TerminalSettings> settings, TerminalDesktopServices* desktop = nullptr,
                         QObject* parent = nullptr);
  ~MoshTerminalController() override;

  // Builds and shows the window, then starts connecting. Call once.
  void show();

  const MoshHost& host() const { return host_; }
  QWidget* window() const { return window_.data(); }
  TerminalView* terminal() const;
  QLabel* statusLabel() const { return statusLabel_.data(); }
  MoshConnection* connection() const { return connection_; }
  // The local echo over the terminal view.
  const PredictedEcho& predictedEcho() const { return echo_; }
  bool closed() const { return closed_; }
  // The window is closed and no connection step is under way any more.
  bool finished() const { return closed_ && pendingSteps_ == 0; }

  // The window's title for `host`: its name (else its subtitle) and " · Mosh".
  static QString windowTitle(const MoshHost& host);

 signals:
  // The window closed and its last connection step is over: the controller may go.
  void workEnded();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Prepared;

  // TerminalViewDelegate
  void sizeChanged(TerminalView& source, int newCols, int newRows) override;
  void setTerminalTitle(TerminalView& source, const QString& title) override;
  void send(TerminalView& source, std::string_view data) override;
  void requestOpenLink(TerminalView& source, const QString& link, const QString& params) override;
  void clipboardCopy(TerminalView& source, const QByteArray& content) override;

  void connectToHost();
  void prepared(std::shared_ptr<Prepared> p);
  void startServer(std::shared_ptr<Prepared> p, std::optional<std::string> expectedFingerprint);
  void serverStarted(std::shared_ptr<Prepared> p,
                     std::expected<brolvane_bootstrap::MoshConnect, brolvane_bootstrap::SshBootstrapError> result);
  void fail(const QString& text);
  void showStatus(const QString& text);
  void windowWillClose();
  // The local echo: keys just sent, and the server's screen with its acknowledgements.
  void echoTyped(const brolvane_core::BrolvanePrediction& prediction);
  void echoServerUpdate(const std::vector<uint64_t>& echoAcks);
  void showEcho();
  // Ends `connection` on the server; the controller stays until that is over.
  void endConnection(MoshConnection* connection);
  void stepBegins() { ++pendingSteps_; }
  void stepEnds();
  // Runs `work` on a worker thread, then `done` with its result on the main thread
  // (not when the controller is gone).
  template <class Work, class Done>
  void offMainThread(Work work, Done done);

  MoshHost host_;
  std::weak_ptr<MoshHostServices> services_;
  std::shared_ptr<TerminalSettings> settings_;
  TerminalDesktopServices* desktop_;
  std::unique_ptr<TerminalDesktopServices> ownDesktop_;
  QPointer<QWidget> window_;
  TerminalView* terminal_ = nullptr;  // valid while terminalGuard_ is set
  QPointer<QWidget> terminalGuard_;
  QPointer<QLabel> statusLabel_;
  std::optional<QString> failure_;  // why connecting failed, once it has
  MoshConnection* connection_ = nullptr;  // child, once its transport is ready
  PredictedEcho echo_;
  QTimer* echoTimer_ = nullptr;  // child: expires old predictions
  bool closed_ = false;
  int pendingSteps_ = 0;
};
