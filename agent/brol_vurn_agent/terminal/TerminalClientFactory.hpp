#pragma once
// The terminal client as the application's tab list sees it: new sessions with the one
// shared settings object, SSH tabs for saved hosts (with the host's forwarding rules),
// the tab views and the new connection sheet, SFTP browser windows and mosh windows.
// Saved hosts need the stores (setStores), SFTP windows their services
// (setSftpServices); until then the factory makes none of them.
//
// Main thread only.
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "terminal/TerminalRegistry.hpp"

class CredentialStore;
class KeyFileCopies;
class MoshTerminalController;
class MoshWindowList;
class SSHHostStore;
class ScriptStore;
class SftpBrowserServices;
class TerminalSettings;
class TunnelStore;
struct TunnelRule;

class TerminalClientFactory final : public TerminalFactory {
 public:
  // The application's stores of the terminal client.
  struct Stores {
    std::shared_ptr<SSHHostStore> hosts;
    std::shared_ptr<ScriptStore> scripts;
    QPointer<TunnelStore> tunnels;
    std::shared_ptr<CredentialStore> credentials;
  };

  explicit TerminalClientFactory(std::shared_ptr<TerminalSettings> settings);
  ~TerminalClientFactory() override;

  const std::shared_ptr<TerminalSettings>& terminalSettings() const { return settings_; }
  const Stores& stores() const { return stores_; }
  void setStores(Stores stores);
  // What SFTP windows connect with (the credential lookup, the host-key question, the
  // host store).
  void setSftpServices(std::shared_ptr<SftpBrowserServices> services) { sftpServices_ = std::move(services); }
  // How the new connection sheet opens a host's SFTP browser (the application keeps the
  // window in its list); none: the sheet offers no SFTP.
  void setSftpOpener(std::function<void(const SyncHost&)> open) { sftpOpener_ = std::move(open); }

  // What a tab runs for `host` over SSH: the host, the content of `script` (may be null),
  // the two OpenSSH arguments of each of `tunnels`, in order, and the saved key file
  // chosen for a key login, if any.
  static TerminalSpec sshSpecFor(const SyncHost& host, const Script* script, const std::vector<TunnelRule>& tunnels);

  std::shared_ptr<const TerminalSpec> localSpec() override;
  // A TerminalSession; an SSH tab with a saved key file gets the copies of keyCopies().
  std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) override;
  // With the host's rules from the tunnel store and its chosen key file (the tab reads it
  // from the keychain when it starts); none without the stores.
  std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost& host, const Script* script) override;
  // A shown SftpWindowController; none until setSftpServices() was called.
  std::shared_ptr<QObject> openSftpWindow(const SyncHost& host) override;
  // A shown MoshTerminalController (see openMosh); none without the stores. The handle
  // does not own it: the controller is deleted once its window was closed and its last
  // connection step ended, and the registry drops the handle then.
  std::shared_ptr<QObject> openMoshWindow(const SyncHost& host) override;
  // The tab's TerminalDetail, with the shared settings and the script store; null for
  // a tab that is not this client's.
  QWidget* createDetail(TerminalTab& tab, CloseAction onClose, SplitAction onSplit, QWidget* parent) override;
  // A NewConnectionView over the application's stores; null without the stores.
  QDialog* createNewConnectionSheet(QWidget* parent, ConnectAction onConnect) override;

  // Opens a window running `host` over mosh, with the keychain login, the first-contact
  // question and the host store keeping a newly met key; listed in moshWindows() until it
  // was closed and its last connection step ended. Null without the stores.
  MoshTerminalController* openMosh(const SyncHost& host);
  MoshWindowList& moshWindows() { return *moshWindows_; }
  // The key copies lent to SSH tabs (null without a credential store); they go with the
  // factory.
  const std::shared_ptr<KeyFileCopies>& keyCopies() const { return keyCopies_; }

 private:
  std::shared_ptr<TerminalSettings> settings_;
  Stores stores_;
  std::shared_ptr<SftpBrowserServices> sftpServices_;
  std::function<void(const SyncHost&)> sftpOpener_;
  std::unique_ptr<MoshWindowList> moshWindows_;
  std::shared_ptr<KeyFileCopies> keyCopies_;
};
