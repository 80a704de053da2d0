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

// One terminal tab or pane as the registry keeps it.
class TerminalTab {
 public:
  virtual ~TerminalTab() = default;
  virtual QUuid id() const = 0;
  virtual const TerminalSpec& spec() const = 0;
  // The user closed it (set once, by markClosedByUser).
  virtual bool userClosed() const = 0;
  // From now on closed by the user and not live; its view's process stops reporting to
  // it and is ended.
  virtual void markClosedByUser() = 0;
};

// What the terminal client provides.
class TerminalFactory {
 public:
  virtual ~TerminalFactory() = default;
  // A new session running a copy of `spec` with the shared terminal settings; its
  // process starts now.
  virtual std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) = 0;
  // The terminal description that runs `host` over SSH with `script` (may be null) and the host's
  // port-forwarding rules (none when the host has no entry).
  virtual std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost& host, const Script* script) = 0;
  // A new SFTP browser window for `host` with the credential store, shown.
  virtual std::shared_ptr<QObject> openSftpWindow(const SyncHost& host) = 0;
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

  // The new tab's identifier; none without a terminal client.
  std::optional<QUuid> open(const TerminalSpec& spec);
  std::optional<QUuid> openSSH(const SyncHost& host, const Script* script);
  // A new session running the same program as `tab`; `tab` itself is untouched.
  std::optional<QUuid> duplicateTerminal(const TerminalTab& tab);
  // Closes (once) and removes the first tab with that identifier; an unknown one is
  // ignored.
  void removeTerminal(const QUuid& id);
  void openSFTP(const SyncHost& host);
  // Opens the system settings pane of `anchor` ("Privacy_ScreenCapture",
  // "Privacy_Accessibility"). The X11 desktop asks for neither permission and has no such
  // pane: one log line says so, nothing opens.
  void openSettings(const QString& anchor);

 signals:
  // The list of terminals changed.
  void terminalsChanged();

 private:
  void log(const QString& line) const;

  Log log_;
  std::shared_ptr<TerminalFactory> factory_;
  std::vector<std::shared_ptr<TerminalTab>> terminals_;
  std::vector<std::shared_ptr<QObject>> sftpWindows_;
};
