#include "terminal/hosts/NewConnectionView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "terminal/hosts/HostCardList.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/hosts/ScriptViews.hpp"
#include "terminal/hosts/TunnelsSheet.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"
#include "ui/kit/SymbolIcon.hpp"

NewConnectionView::NewConnectionView(std::shared_ptr<SSHHostStore> hosts, std::shared_ptr<ScriptStore> scripts,
                                     TunnelStore* tunnels, std::shared_ptr<CredentialStore> credentials,
                                     HostAction onSftp, ConnectAction onConnect, QWidget* parent)
    : QDialog(parent),
      hosts_(std::move(hosts)),
      scripts_(std::move(scripts)),
      tunnels_(tunnels),
      credentials_(std::move(credentials)),
      onSftp_(std::move(onSftp)),
      onConnect_(std::move(onConnect)) {
  setObjectName(QStringLiteral("NewConnectionView"));
  setWindowModality(Qt::WindowModal);
  setFixedSize(kWidth, kHeight);
  setWindowTitle(L("新建连接"));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  auto* title = kitLabel(L("新建连接"), TextStyle::title3);
  title->setObjectName(QStringLiteral("title"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  column->addWidget(title);

  column->addLayout(sectionHeader(L("连接后运行脚本（可选）"), "addScript", [this] { addScript(); }));
  Binding<std::optional<SyncUuid>> selection{[this] { return selectedScript_; },
                                             [this](std::optional<SyncUuid> id) { selectedScript_ = std::move(id); }};
  scriptList_ = new ScriptCardList(
      scripts_, selection, [this](const Script& s) { editScript(s); }, [this] { addScript(); });
  scriptList_->setMinimumHeight(kScriptListMinHeight);
  scriptList_->setMaximumHeight(kScriptListMaxHeight);
  column->addWidget(scriptList_);

  column->addWidget(new GlassRowDivider);

  column->addLayout(sectionHeader(L("选择主机以连接"), "addHost", [this] { addHost(); }));
  HostCardList::Handlers handlers;
  handlers.onConnect = [this](const SyncHost& h) { connectTo(h); };
  handlers.onEdit = [this](const SyncHost& h) { editHost(h); };
  handlers.onTunnels = [this](const SyncHost& h) { editTunnels(h); };
  if (onSftp_) handlers.onSftp = [this](const SyncHost& h) { openSftp(h); };
  handlers.onAdd = [this] { addHost(); };
  hostList_ = new HostCardList(hosts_, std::move(handlers), tunnels_, credentials_ ? credentials_->secrets() : nullptr);
  column->addWidget(hostList_, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  auto* close = new QPushButton(L("关闭"));
  close->setObjectName(QStringLiteral("close"));
  close->setAccessibleName(L("关闭"));
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  bottom->addWidget(close);
  column->addLayout(bottom);
  followLanguageChanges(this);
}

NewConnectionView::~NewConnectionView() = default;

SSHHostEditor* NewConnectionView::hostEditor() const { return hostEditor_.data(); }
ScriptEditor* NewConnectionView::scriptEditor() const { return scriptEditor_.data(); }
TunnelsSheet* NewConnectionView::tunnelsSheet() const { return tunnelsSheet_.data(); }

QHBoxLayout* NewConnectionView::sectionHeader(const QString& title, const char* name, std::function<void()> add) {
  auto* row = new QHBoxLayout;
  auto* label = kitLabel(title, TextStyle::callout);
  QFont semibold = label->font();
  semibold.setWeight(QFont::DemiBold);
  label->setFont(semibold);
  row->addWidget(label);
  row->addStretch(1);
  auto* button = new QToolButton;
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoRaise(true);
  button->setText(L("新建"));
  button->setAccessibleName(L("新建"));
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  applyTextStyle(button, TextStyle::caption);
  button->setIcon(SymbolIcon::icon(QStringLiteral("plus"), palette().color(QPalette::ButtonText)));
  connect(button, &QToolButton::clicked, this, std::move(add));
  row->addWidget(button);
  return row;
}

SyncHost NewConnectionView::newHost() { return SyncHost::blank(); }

Script NewConnectionView::newScript() { return blankScript(); }

void NewConnectionView::connectTo(const SyncHost& host) {
  std::optional<Script> script;
  if (selectedScript_ && scripts_) script = scripts_->script(*selectedScript_);
  // The card (and `host` with it) may go while onConnect runs: keep a copy.
  const SyncHost chosen = host;
  if (onConnect_) onConnect_(chosen, script ? &*script : nullptr);
  accept();
}

void NewConnectionView::addHost() { editHost(newHost()); }

void NewConnectionView::editHost(const SyncHost& host) {
  if (hostEditor_) return;
  hostEditor_ = SSHHostEditor::openOver(this, host, credentials_, hosts_);
}

void NewConnectionView::addScript() { editScript(newScript()); }

void NewConnectionView::editScript(const Script& script) {
  if (scriptEditor_) return;
  scriptEditor_ = ScriptEditor::openOver(this, script, scripts_);
}

void NewConnectionView::editTunnels(const SyncHost& host) {
  if (tunnelsSheet_ || !tunnels_) return;
  tunnelsSheet_ = TunnelsSheet::openOver(this, host, tunnels_);
}

void NewConnectionView::openSftp(const SyncHost& host) {
  const SyncHost chosen = host;
  if (onSftp_) onSftp_(chosen);
}
