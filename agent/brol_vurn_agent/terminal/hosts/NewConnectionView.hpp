#pragma once
// The sheet that starts a terminal connection: an optional saved script to run after
// connecting, then one of the saved hosts to connect to. Hosts and scripts are created
// and edited here too (their editors open as sheets over this one), as are a host's
// forwarding rules; a host's SFTP browser opens beside it.
//
// Window-modal, 580×640; "关闭" and Escape close it, and so does a connect. It owns no
// data beyond what is selected or being edited: the stores hold the rest.
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "BrolvaneSync/SyncRecords.hpp"

class CredentialStore;
class HostCardList;
class QHBoxLayout;
class SSHHostEditor;
class SSHHostStore;
class ScriptCardList;
class ScriptEditor;
class ScriptStore;
class TunnelStore;
class TunnelsSheet;

class NewConnectionView : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kWidth = 580;
  static constexpr int kHeight = 640;
  static constexpr int kScriptListMinHeight = 96;
  static constexpr int kScriptListMaxHeight = 180;

  using HostAction = std::function<void(const SyncHost&)>;
  // The host and the script to run after connecting (null: none).
  using ConnectAction = std::function<void(const SyncHost&, const Script*)>;

  NewConnectionView(std::shared_ptr<SSHHostStore> hosts, std::shared_ptr<ScriptStore> scripts, TunnelStore* tunnels,
                    std::shared_ptr<CredentialStore> credentials, HostAction onSftp, ConnectAction onConnect,
                    QWidget* parent = nullptr);
  ~NewConnectionView() override;

  // A new host as this sheet creates it: fresh id, port 22, ssh, password login saved on
  // this machine and synchronised, generic platform; nothing else set.
  static SyncHost newHost();
  // A new script: fresh id, empty name and content, created now.
  static Script newScript();

  // The script chosen to run after connecting.
  const std::optional<SyncUuid>& selectedScript() const { return selectedScript_; }

  // The host list's connect action: calls onConnect with the host and the selected
  // script as the store holds it now (none when it was deleted), then closes the sheet.
  void connectTo(const SyncHost& host);
  void addHost();
  void editHost(const SyncHost& host);
  void addScript();
  void editScript(const Script& script);
  void editTunnels(const SyncHost& host);
  // Opens the host's SFTP browser; the sheet stays open.
  void openSftp(const SyncHost& host);

  ScriptCardList* scriptList() const { return scriptList_; }
  HostCardList* hostList() const { return hostList_; }
  // The sheets open over this one, or null.
  SSHHostEditor* hostEditor() const;
  ScriptEditor* scriptEditor() const;
  TunnelsSheet* tunnelsSheet() const;

 private:
  QHBoxLayout* sectionHeader(const QString& title, const char* name, std::function<void()> add);

  std::shared_ptr<SSHHostStore> hosts_;
  std::shared_ptr<ScriptStore> scripts_;
  QPointer<TunnelStore> tunnels_;
  std::shared_ptr<CredentialStore> credentials_;
  HostAction onSftp_;
  ConnectAction onConnect_;
  std::optional<SyncUuid> selectedScript_;
  ScriptCardList* scriptList_ = nullptr;
  HostCardList* hostList_ = nullptr;
  QPointer<SSHHostEditor> hostEditor_;
  QPointer<ScriptEditor> scriptEditor_;
  QPointer<TunnelsSheet> tunnelsSheet_;
};
