#pragma once
// The open terminal tabs and panes and the SFTP windows of the application, in one list
// that every window sees. Sessions and windows come from the terminal client, which
// registers a TerminalFactory at start; until one is registered nothing can be opened
// (the operations give no identifier and the controls that need them stay disabled).
//
// Main thread only.
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The terminal client's types: what a tab runs, a saved host and a saved script.
class TerminalSpec;
class SyncHost;
class Script;
class QDialog;
class QWidget;

// One terminal tab or pane as the registry keeps it. Emits changed() whenever its title
// or its liveness changes (the sidebar repaints that tab's row only).
class TerminalTab : public QObject {
  Q_OBJECT
 public:
  explicit TerminalTab(QObject* parent = nullptr) : QObject(parent) {}
  ~TerminalTab() override = default;
  virtual QUuid id() const = 0;
  virtual const TerminalSpec& spec() const = 0;
  // The tab's title, followed from the terminal.
  virtual QString title() const = 0;
  // False once its process has ended.
  virtual bool isLive() const = 0;
  // The user closed it (set once, by markClosedByUser).
  virtual bool userClosed() const = 0;
  // From now on closed by the user and not live; its view's process stops reporting to
  // it and is ended.
  virtual void markClosedByUser() = 0;

 signals:
  void changed();
};

// What the terminal client provides.
class TerminalFactory {
 public:
  // Called with the chosen host and script (null: none) when the sheet connects.
  using ConnectAction = std::function<void(const SyncHost& host, const Script* script)>;
  using CloseAction = std::function<void()>;
  // Called with `vertical` (true: the new pane below, false: to the right).
  using SplitAction = std::function<void(bool vertical)>;

  virtual ~TerminalFactory() = default;
  // The terminal description of the user's login shell.
  virtual std::shared_ptr<const TerminalSpec> localSpec() = 0;
  // A new session running a copy of `spec` with the shared terminal settings; its
  // process starts now (an SSH tab with a saved key file once the keychain has answered,
  // which never holds up the caller).
  virtual std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) = 0;
  // The terminal description that runs `host` over SSH with `script` (may be null) and the host's
  // port-forwarding rules (none when the host has no entry).
  virtual std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost& host, const Script* script) = 0;
  // A new SFTP browser window for `host` with the credential store, shown.
  virtual std::shared_ptr<QObject> openSftpWindow(const SyncHost& host) = 0;
  // A new mosh window for `host`, shown and connecting; the registry lists it until the
  // object is destroyed (the terminal client releases a window once it was closed and
  // its last connection step ended).
  virtual std::shared_ptr<QObject> openMoshWindow(const SyncHost& host) = 0;

  // The detail view of `tab` (its toolbar around its terminal), owned by `parent`.
  // `onClose` is the toolbar's close (Ctrl+W); `onSplit` empty: no split buttons.
  // The main window keeps the widgets it gets and shows them again later; one tab can
  // have two (shown alone, and as the second pane of a split), never on screen at the
  // same time: a detail shows the tab's terminal view whenever it is itself shown.
  virtual QWidget* createDetail(TerminalTab& tab, CloseAction onClose, SplitAction onSplit, QWidget* parent) = 0;
  // The window-modal new-connection sheet over `parent` (not yet shown; it deletes
  // itself when closed). Its connect action calls `onConnect` and closes it; its SFTP
  // action opens the SFTP window itself (TerminalRegistry::openSFTP) and leaves it open.
  virtual QDialog* createNewConnectionSheet(QWidget* parent, ConnectAction onConnect) = 0;
};

class TerminalRegistry : public QObject {
  Q_OBJECT
 public:
  using Log = std::function<void(const QString&)>;
  explicit TerminalRegistry(Log log = {}, QObject* parent = nullptr);
  ~TerminalRegistry() override;

  void setFactory(std::shared_ptr<TerminalFactory> factory);
  // Whether a terminal client is registered (opening is possible).
  bool available() const { return factory_ != nullptr; }

  // In the order they were opened.
  const std::vector<std::shared_ptr<TerminalTab>>& terminals() const { return terminals_; }
  // Every SFTP window opened, kept until the process ends.
  const std::vector<std::shared_ptr<QObject>>& sftpWindows() const { return sftpWindows_; }

  // The first tab with that identifier; null when there is none.
  TerminalTab* find(const QUuid& id) const;

  // The new tab's identifier; none without a terminal client.
  std::optional<QUuid> open(const TerminalSpec& spec);
  // A new tab running the user's login shell.
  std::optional<QUuid> openLocal();
  std::optional<QUuid> openSSH(const SyncHost& host, const Script* script);
  // A new session running the same program as `tab`; `tab` itself is untouched.
  std::optional<QUuid> duplicateTerminal(const TerminalTab& tab);
  // Closes (once) and removes the first tab with that identifier; an unknown one is
  // ignored.
  void removeTerminal(const QUuid& id);
  void openSFTP(const SyncHost& host);
  // A separate mosh window for `host`, listed while its controller lives; false without
  // a terminal client.
  bool openMosh(const SyncHost& host);
  const std::vector<std::shared_ptr<QObject>>& moshWindows() const { return moshWindows_; }

  // The terminal client's views (TerminalFactory); null without a terminal client or
  // for an unknown tab.
  QWidget* createDetail(const QUuid& id, TerminalFactory::CloseAction onClose, TerminalFactory::SplitAction onSplit,
                        QWidget* parent);
  QDialog* createNewConnectionSheet(QWidget* parent, TerminalFactory::ConnectAction onConnect);
  // Opens the system settings pane of `anchor` ("Privacy_ScreenCapture",
  // "Privacy_Accessibility"). The X11 desktop asks for neither permission and has no such
  // pane: one log line says so, nothing opens.
  void openSettings(const QString& anchor);

 signals:
  // The list of terminals changed.
  void terminalsChanged();
  // A terminal client was registered (or taken away).
  void availableChanged();

 private:
  void log(const QString& line) const;

  Log log_;
  std::shared_ptr<TerminalFactory> factory_;
  std::vector<std::shared_ptr<TerminalTab>> terminals_;
  std::vector<std::shared_ptr<QObject>> sftpWindows_;
  std::vector<std::shared_ptr<QObject>> moshWindows_;
};
