#include "terminal/hosts/HostCardList.hpp"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/keychain/SecretStore.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/hosts/TunnelsSheet.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/TunnelStore.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"
#include "terminal/hosts/CardWidgets.hpp"

HostCardList::HostCardList(std::shared_ptr<SSHHostStore> store, Handlers handlers, TunnelStore* tunnels,
                           std::shared_ptr<SecretStore> secrets, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), handlers_(std::move(handlers)), tunnels_(tunnels),
      secrets_(std::move(secrets)) {
  setObjectName(QStringLiteral("HostCardList"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  connect(store_.get(), &SyncableStore::syncChanged, this, &HostCardList::rebuild);
  rebuild();
  // The cards compose some of their texts: they are built again.
  followLanguageChanges(this, [this] { rebuild(); });
}

void HostCardList::rebuild() {
  if (content_) retireWidget(content_);
  const auto hosts = store_->hosts();
  if (hosts.empty()) {
    content_ = emptyState();
  } else {
    std::vector<QWidget*> cards;
    for (const auto& h : hosts) cards.push_back(card(h));
    content_ = cardScrollColumn(cards);
  }
  layout_->addWidget(content_);
}

QWidget* HostCardList::emptyState() {
  auto onAdd = handlers_.onAdd;
  return cardEmptyState(QStringLiteral("terminal"), L("SSH 主机"),
                        L("保存常用的 SSH 主机，一键在终端里连接；与 iOS 上的主机同步。"),
                        onAdd ? L("添加 SSH 主机") : QString(), onAdd);
}

QWidget* HostCardList::card(const SyncHost& host) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  h->addWidget(cardSymbol(QStringLiteral("terminal")));
  h->addLayout(cardTexts(hostTitle(host), hostSubtitle(host), 0), 1);
  if (handlers_.onSftp) {
    auto* sftp = cardButton(QString(), QStringLiteral("sftp"));
    sftp->setIcon(SymbolIcon::icon(QStringLiteral("folder"), palette().color(QPalette::ButtonText)));
    sftp->setToolTip(L("文件（SFTP）"));
    sftp->setAccessibleName(L("文件（SFTP）"));
    connect(sftp, &QPushButton::clicked, this, [f = handlers_.onSftp, host] { f(host); });
    h->addWidget(sftp);
  }
  auto* edit = cardButton(L("编辑"), QStringLiteral("edit"));
  connect(edit, &QPushButton::clicked, this, [f = handlers_.onEdit, host] { if (f) f(host); });
  h->addWidget(edit);
  auto* connectButton = cardButton(L("连接"), QStringLiteral("connect"));
  connectButton->setDefault(true);
  connect(connectButton, &QPushButton::clicked, this, [f = handlers_.onConnect, host] { if (f) f(host); });
  h->addWidget(connectButton);

  auto* card = glassCard(row, 14, 16);
  card->setObjectName(QStringLiteral("hostCard"));
  card->setAccessibleName(hostTitle(host));
  card->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(card, &QWidget::customContextMenuRequested, this, [this, card, host](const QPoint& at) {
    QMenu* menu = contextMenu(host, card);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(card->mapToGlobal(at));
  });
  return card;
}

QMenu* HostCardList::contextMenu(const SyncHost& host, QWidget* parent) {
  auto* menu = new QMenu(parent);
  auto add = [&](const QString& text, std::function<void()> f) {
    QAction* a = menu->addAction(text);
    connect(a, &QAction::triggered, this, [f = std::move(f)] { f(); });
    return a;
  };
  add(L("连接"), [f = handlers_.onConnect, host] { if (f) f(host); });
  if (handlers_.onSftp) add(L("文件（SFTP）…"), [f = handlers_.onSftp, host] { f(host); });
  add(L("编辑…"), [f = handlers_.onEdit, host] { if (f) f(host); });
  if (handlers_.onTunnels) add(L("端口转发…"), [f = handlers_.onTunnels, host] { f(host); });
  menu->addSeparator();
  add(L("删除"), [this, host] { deleteHost(host); });
  return menu;
}

void HostCardList::deleteHost(const SyncHost& host) {
  const SyncUuid id = host.id();
  // The card (and this lambda's host) goes with the rebuild: keep what is needed first.
  // The keychain may take its time: the item goes in the background, the card at once.
  if (secrets_)
    secrets_->removeLater(QString::fromLatin1(keychain_service::kHostPassword), QString::fromStdString(id.text()),
                          nullptr, {});
  if (tunnels_ && !tunnels_->rules(id).empty()) tunnels_->setRules({}, id);
  store_->remove(id);
}

SSHHostsPane::SSHHostsPane(std::shared_ptr<SSHHostStore> store, TunnelStore* tunnels,
                           std::shared_ptr<CredentialStore> credentials, HostCardList::HostAction onConnect,
                           HostCardList::HostAction onSftp, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), tunnels_(tunnels), credentials_(std::move(credentials)) {
  setObjectName(QStringLiteral("SSHHostsPane"));
  setWindowTitle(L("SSH 主机"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(paneToolbar(this, QStringLiteral("addHost"), L("添加 SSH 主机"), [this] { addHost(); }));

  HostCardList::Handlers handlers;
  handlers.onConnect = std::move(onConnect);
  handlers.onSftp = std::move(onSftp);
  handlers.onEdit = [this](const SyncHost& h) { edit(h); };
  handlers.onTunnels = [this](const SyncHost& h) { editTunnels(h); };
  handlers.onAdd = [this] { addHost(); };
  list_ = new HostCardList(store_, std::move(handlers), tunnels,
                           credentials_ ? credentials_->secrets() : nullptr);
  column->addWidget(list_, 1);
}

void SSHHostsPane::edit(const SyncHost& host) {
  if (editor_) return;
  editor_ = SSHHostEditor::openOver(this, host, credentials_, store_);
}

void SSHHostsPane::addHost() { edit(SyncHost::blank()); }

void SSHHostsPane::editTunnels(const SyncHost& host) {
  if (tunnelsSheet_ || !tunnels_) return;
  tunnelsSheet_ = TunnelsSheet::openOver(this, host, tunnels_);
}

void SSHHostsPane::setShowingAdd(bool value) {
  if (!value) {
    showingAdd_ = false;
    return;
  }
  showingAdd_ = false;
  addHost();
}
