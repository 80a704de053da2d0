#pragma once
// The saved hosts as cards (connect, edit, SFTP, forwarding rules, delete), or an empty
// state inviting the user to add one; and the hosts page around it, which opens the host
// editor and the forwarding sheet.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "BrolvaneSync/SyncRecords.hpp"

class CredentialStore;
class QMenu;
class QVBoxLayout;
class SSHHostStore;
class SecretStore;
class TunnelStore;

class HostCardList : public QWidget {
  Q_OBJECT
 public:
  using HostAction = std::function<void(const SyncHost&)>;
  struct Handlers {
    HostAction onConnect;
    HostAction onEdit;
    HostAction onTunnels;          // none: no "端口转发…" entry
    HostAction onSftp;             // none: no folder button and no "文件（SFTP）…" entry
    std::function<void()> onAdd;  // none: the empty state has no button
  };

  // Deleting a host also removes its keychain password (`secrets`) and its forwarding
  // rules (`tunnels`); either may be null.
  HostCardList(std::shared_ptr<SSHHostStore> store, Handlers handlers, TunnelStore* tunnels,
               std::shared_ptr<SecretStore> secrets, QWidget* parent = nullptr);

  // The card's context menu, as a secondary click opens it.
  QMenu* contextMenu(const SyncHost& host, QWidget* parent);
  // The "删除" action: the host with every entry of its id, its password and its rules.
  void deleteHost(const SyncHost& host);

 private:
  void rebuild();
  QWidget* card(const SyncHost& host);
  QWidget* emptyState();

  std::shared_ptr<SSHHostStore> store_;
  Handlers handlers_;
  QPointer<TunnelStore> tunnels_;
  std::shared_ptr<SecretStore> secrets_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
};

class SSHHostsPane : public QWidget {
  Q_OBJECT
 public:
  SSHHostsPane(std::shared_ptr<SSHHostStore> store, TunnelStore* tunnels, std::shared_ptr<CredentialStore> credentials,
               HostCardList::HostAction onConnect, HostCardList::HostAction onSftp, QWidget* parent = nullptr);

  HostCardList* cardList() const { return list_; }
  // The open sheets, or null.
  QWidget* editor() const { return editor_.data(); }
  QWidget* tunnelsSheet() const { return tunnelsSheet_.data(); }

  // Opens the editor for `host`, or for a blank new host.
  void edit(const SyncHost& host);
  void addHost();
  void editTunnels(const SyncHost& host);
  // The opener's request for a new host: true opens the editor; the flag is then false.
  void setShowingAdd(bool value);
  bool showingAdd() const { return showingAdd_; }

 private:
  std::shared_ptr<SSHHostStore> store_;
  QPointer<TunnelStore> tunnels_;
  std::shared_ptr<CredentialStore> credentials_;
  HostCardList* list_ = nullptr;
  QPointer<QWidget> editor_;
  QPointer<QWidget> tunnelsSheet_;
  bool showingAdd_ = false;
};
