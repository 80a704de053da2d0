/*
 * Lets the user sign in, register or sign out, shows how the configuration sync went, and puts
 * that form beside tabs for SSH hosts and scripts. AccountSettingsView builds its sign-in and
 * signed-in cards together, and refresh shows one of them by what AgentState reports. The buttons
 * call AgentState, whose changed signal leads back to refresh, so no click handler edits a card
 * itself. AccountPane makes the hosts and scripts pages on first use and offers them only while
 * the terminal registry is available. Both classes keep a reference to the AgentState, which must
 * outlive them.
 */
#include "mainwindow/AccountPane.hpp"

#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "BrolvaneSync/SyncRecords.hpp"
#include "cloud/CloudAPI.hpp"
#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "panel/LanguageMenu.hpp"
#include "terminal/hosts/HostCardList.hpp"
#include "terminal/hosts/ScriptViews.hpp"
#include "ui/CentredColumn.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/FlowLayout.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

QLineEdit* accountField(const QString& placeholder, const QString& objectName) {
  auto* e = new QLineEdit;
  e->setObjectName(objectName);
  e->setPlaceholderText(placeholder);
  e->setAccessibleName(placeholder);
  e->setFont(kitFont(TextStyle::body));
  return e;
}

// Selects the whole text of the line edit it watches when that edit takes the focus, so
// that what is typed replaces a kept value (after a click too: the selection is made once
// the click has placed the cursor).
class SelectAllOnFocus final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The edit is also the timer's context object, so the queued call is dropped if the edit is
    // gone by then.
    if (event->type() == QEvent::FocusIn)
      if (auto* edit = qobject_cast<QLineEdit*>(watched)) QTimer::singleShot(0, edit, &QLineEdit::selectAll);
    return false;
  }
};

QPushButton* accountButton(const QString& text, const QString& objectName) {
  auto* b = new QPushButton(text);
  b->setObjectName(objectName);
  b->setAccessibleName(text);
  b->setFont(kitFont(TextStyle::body));
  return b;
}

// A symbol beside a one-line text.
QWidget* labelRow(const QString& symbol, int side, TextTone tone, QLabel* text) {
  // A widget rather than a bare layout, so that symbol and text can be hidden together, as refresh
  // does with mailRow_.
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(new SymbolView(symbol, side, tone));
  row->addWidget(text, 1);
  return w;
}

// The configuration sync: that one is running (until it ends or its requests time out),
// else how the last one went: why it failed, else when it ended (local date and time);
// empty before the first one.
QString syncOutcome(const CloudConfigSyncCoordinator& sync) {
  // Tested first, so an error left from an earlier run does not show while a new one is under way.
  if (sync.isSyncing()) return L("正在同步…");
  // The two network kinds come before the general lastError text and get wording of their own. The
  // cast to seconds drops fractions: a limit of 2500 ms would read as 2.
  if (sync.lastErrorKind() == ConfigError::Kind::timeout)
    return L("同步失败：") +
           Lf("云端在 %@ 秒内没有回应",
              std::chrono::duration_cast<std::chrono::seconds>(CloudConfigClient::kTimeout).count());
  if (sync.lastErrorKind() == ConfigError::Kind::unreachable) return L("同步失败：") + CloudError::unreachableText();
  // Stands ahead of lastSyncedAt, so a failure is reported even when the time of a sync is also
  // there.
  if (auto error = sync.lastError()) return L("同步失败：") + QString::fromStdString(*error);
  auto at = sync.lastSyncedAt();
  if (!at) return QString();
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count());
  return L("上次同步：") + QLocale::system().toString(when, QLocale::ShortFormat);
}

}  // namespace

// ---- AccountSettingsView ----

AccountSettingsView::AccountSettingsView(AgentState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("AccountSettingsView"));
  // Sign-in card.
  auto* signIn = new QWidget;
  auto* in = new QVBoxLayout(signIn);
  in->setContentsMargins(0, 0, 0, 0);
  in->setSpacing(12);
  // The order matters: refresh and submit take index 0 as sign-in and anything else as
  // registration.
  mode_ = new SegmentedControl({L("登录"), L("注册")});
  mode_->setObjectName(QStringLiteral("mode"));
  in->addWidget(mode_);
  in->addWidget(new WrappingLabel(L("登录后，本机的连接信息会自动加入账号；主机、脚本会在你的设备间同步。"),
                                  TextStyle::caption, TextTone::secondary));
  username_ = accountField(L("用户名"), QStringLiteral("username"));
  // The last username stays in the field: a new one typed replaces it.
  username_->installEventFilter(new SelectAllOnFocus(username_));
  password_ = accountField(L("密码"), QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  email_ = accountField(L("邮箱（可选）"), QStringLiteral("email"));
  in->addWidget(username_);
  in->addWidget(password_);
  in->addWidget(email_);
  signInStatus_ = new WrappingLabel(QString(), TextStyle::caption, TextTone::secondary);
  signInStatus_->setObjectName(QStringLiteral("status"));
  in->addWidget(signInStatus_);
  submit_ = accountButton(L("登录"), QStringLiteral("submit"));
  submit_->setDefault(true);
  in->addWidget(submit_, 0, Qt::AlignLeft);
  signInCard_ = glassCard(signIn, 14, 16);
  signInCard_->setObjectName(QStringLiteral("signInCard"));

  // Signed-in card.
  auto* signedIn = new QWidget;
  auto* on = new QVBoxLayout(signedIn);
  on->setContentsMargins(0, 0, 0, 0);
  on->setSpacing(12);
  who_ = kitLabel(QString(), TextStyle::title3);
  // The sign-in card's field has this object name too, and both cards have a "status" label, so a
  // search by name has to start from one card, such as the one card() returns.
  who_->setObjectName(QStringLiteral("username"));
  on->addWidget(labelRow(QStringLiteral("person.crop.circle.badge.checkmark"), 18, TextTone::primary, who_));
  mail_ = kitLabel(QString(), TextStyle::caption, TextTone::secondary);
  mail_->setObjectName(QStringLiteral("email"));
  mailRow_ = labelRow(QStringLiteral("envelope"), 12, TextTone::secondary, mail_);
  on->addWidget(mailRow_);
  on->addWidget(new WrappingLabel(L("本机已加入账号的「远程桌面」列表；其他设备登录同一账号即可看到并直接连接。"),
                                  TextStyle::caption, TextTone::secondary));
  signedInStatus_ = new WrappingLabel(QString(), TextStyle::caption2, TextTone::secondary);
  signedInStatus_->setObjectName(QStringLiteral("status"));
  on->addWidget(signedInStatus_);
  syncStatus_ = new WrappingLabel(QString(), TextStyle::caption2, TextTone::secondary);
  syncStatus_->setObjectName(QStringLiteral("syncStatus"));
  on->addWidget(syncStatus_);
  // One line, or one button under the other in a narrow window.
  auto* buttons = new FlowLayout(nullptr, 12, 8);
  sync_ = accountButton(L("同步当前配置"), QStringLiteral("sync"));
  signOut_ = accountButton(L("退出登录"), QStringLiteral("signOut"));
  QPalette destructive = signOut_->palette();
  destructive.setColor(QPalette::ButtonText, SystemColor::red());
  signOut_->setPalette(destructive);
  buttons->addWidget(sync_);
  buttons->addWidget(signOut_);
  on->addLayout(buttons);
  signedInCard_ = glassCard(signedIn, 14, 16);
  signedInCard_->setObjectName(QStringLiteral("signedInCard"));

  // A scrolling column, at most 480 wide, centred.
  auto* column = new QWidget;
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(16);
  stack->addWidget(signInCard_);
  stack->addWidget(signedInCard_);
  // The UI language, signed in or not.
  stack->addWidget(languageCard(state_));
  stack->addStretch(1);
  column->setMaximumWidth(kMaxWidth);
  QScrollArea* scroll = centredColumnScroll(column, true);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(scroll);

  auto enable = [this] { refresh(); };
  connect(username_, &QLineEdit::textChanged, this, enable);
  connect(password_, &QLineEdit::textChanged, this, enable);
  connect(mode_, &SegmentedControl::currentChanged, this, enable);
  connect(submit_, &QPushButton::clicked, this, &AccountSettingsView::submit);
  // click() does nothing on a disabled button, so Return is held back by the same conditions as
  // the mouse.
  connect(username_, &QLineEdit::returnPressed, submit_, &QPushButton::click);
  connect(password_, &QLineEdit::returnPressed, submit_, &QPushButton::click);
  connect(sync_, &QPushButton::clicked, this, [this] {
    state_.publishToCloud();
    state_.syncConfigNow();
  });
  connect(signOut_, &QPushButton::clicked, this, [this] { state_.cloudLogout(); });
  connect(&state_, &AgentState::changed, this, &AccountSettingsView::refresh);
  connect(&state_.configSync(), &CloudConfigSyncCoordinator::changed, this, &AccountSettingsView::refresh);
  wasSignedIn_ = state_.cloudLoggedIn();
  refresh();
}

QWidget* AccountSettingsView::card() const { return showsSignedIn() ? signedInCard_ : signInCard_; }

// isHidden tells what refresh last asked of the card. isVisible would also be false while the
// window or this tab is not on screen, and card() would then name the wrong card.
bool AccountSettingsView::showsSignedIn() const { return !signedInCard_->isHidden(); }

void AccountSettingsView::submit() {
  // The button is where refresh stores the verdict on the form, so a call that does not come from
  // a click is held to it as well.
  if (!submit_->isEnabled()) return;
  if (mode_->currentIndex() == 0) {
    state_.cloudLogin(username_->text(), password_->text());
  } else {
    // An empty address is passed as no value. Text typed here stays in the hidden field after a
    // switch to sign-in, but is not sent then.
    const QString email = email_->text();
    state_.cloudRegister(username_->text(), password_->text(),
                         email.isEmpty() ? std::nullopt : std::optional<QString>(email));
  }
}

// Runs at each return to this page of the stack too, not only when the window opens, so the
// account is asked for anew each time.
void AccountSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  state_.refreshCloudAccount();
}

void AccountSettingsView::refresh() {
  const bool signedIn = state_.cloudLoggedIn();
  // Once signed in, the typed password leaves the form (it would otherwise still be
  // there after a sign-out, for anyone at the machine to sign in with).
  if (signedIn && !wasSignedIn_) password_->clear();
  // Updated only after the clear. clear() emits textChanged, which runs refresh once more inside
  // this one; that inner call finds the field already empty, so it emits nothing further and the
  // nesting ends there.
  wasSignedIn_ = signedIn;
  signInCard_->setVisible(!signedIn);
  signedInCard_->setVisible(signedIn);

  const bool registering = mode_->currentIndex() != 0;
  email_->setVisible(registering);
  const QString title = registering ? L("注册") : L("登录");
  submit_->setText(title);
  submit_->setAccessibleName(title);
  // Only emptiness is tested, so a single space counts as filled in. cloudBusy keeps a second
  // request from being sent while AgentState is busy with one.
  submit_->setEnabled(!username_->text().isEmpty() && !password_->text().isEmpty() && !state_.cloudBusy());

  const std::optional<QString>& status = state_.cloudStatus();
  // Both cards get the status, as only one of them shows. Unchanged text is not set again, since
  // refresh runs at every keystroke. The cast holds because the constructor makes both labels as
  // WrappingLabel.
  for (QLabel* l : {signInStatus_, signedInStatus_}) {
    l->setVisible(status.has_value());
    if (l->text() != status.value_or(QString())) static_cast<WrappingLabel*>(l)->setText(status.value_or(QString()));
  }
  const QString outcome = syncOutcome(state_.configSync());
  syncStatus_->setVisible(!outcome.isEmpty());
  if (syncStatus_->text() != outcome) static_cast<WrappingLabel*>(syncStatus_)->setText(outcome);
  syncStatus_->setAccessibleName(outcome);
  who_->setText(state_.cloudUsername().value_or(QString()));
  who_->setAccessibleName(who_->text());
  mailRow_->setVisible(state_.cloudEmail().has_value());
  mail_->setText(state_.cloudEmail().value_or(QString()));
  mail_->setAccessibleName(mail_->text());
}

// ---- AccountPane ----

AccountPane::AccountPane(AgentState& state, HostAction onConnect, QWidget* parent)
    : QWidget(parent), state_(state), onConnect_(std::move(onConnect)) {
  setObjectName(QStringLiteral("AccountPane"));
  setAccessibleName(L("账号"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The segments follow the values of Tab, which is cast to and from the index; a new tab must
  // take the same place in both.
  picker_ = new SegmentedControl({L("账号"), L("SSH 主机"), L("脚本")});
  picker_->setObjectName(QStringLiteral("tab"));
  auto* pickerBox = new QHBoxLayout;
  pickerBox->setContentsMargins(12, 12, 12, 12);
  pickerBox->addWidget(picker_);
  root->addLayout(pickerBox);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  root->addWidget(line);
  stack_ = new QStackedWidget;
  settings_ = new AccountSettingsView(state_);
  stack_->addWidget(settings_);
  root->addWidget(stack_, 1);
  connect(picker_, &SegmentedControl::currentChanged, this, [this](int index) { setTab(Tab(index)); });
  connect(&state_.terminalRegistry(), &TerminalRegistry::availableChanged, this, &AccountPane::refreshAvailability);
  refreshAvailability();
}

QWidget* AccountPane::content() const { return stack_->currentWidget(); }

// Account is the one tab that setTab accepts without terminals, so the fallback goes through. When
// terminals come back the segments are enabled again, but the earlier tab is not reselected.
void AccountPane::refreshAvailability() {
  const bool terminals = state_.terminalRegistry().available();
  picker_->setSegmentEnabled(int(Tab::hosts), terminals);
  picker_->setSegmentEnabled(int(Tab::scripts), terminals);
  if (!terminals && tab_ != Tab::account) setTab(Tab::account);
}

void AccountPane::setTab(Tab tab) {
  if (tab != Tab::account && !state_.terminalRegistry().available()) return;
  tab_ = tab;
  picker_->setCurrentIndex(int(tab));
  switch (tab) {
    case Tab::account: stack_->setCurrentWidget(settings_); break;
    case Tab::hosts:
      // Built at the first visit and kept, so later visits, even after a spell without terminals,
      // find the same page object.
      if (!hosts_) {
        TerminalRegistry* tabs = &state_.terminalRegistry();
        hosts_ = new SSHHostsPane(
            state_.sshHosts(), &state_.tunnels(), state_.credentials(),
            [this](const SyncHost& host) {
              // The pane may be given no action; connecting then does nothing.
              if (onConnect_) onConnect_(host);
            },
            [tabs](const SyncHost& host) { tabs->openSFTP(host); });
        stack_->addWidget(hosts_);
      }
      // setCurrentWidget needs a page that is already in the stack, hence addWidget first; the
      // stack then owns the page.
      stack_->setCurrentWidget(hosts_);
      break;
    case Tab::scripts:
      if (!scripts_) {
        scripts_ = new ScriptsPane(state_.scripts());
        stack_->addWidget(scripts_);
      }
      stack_->setCurrentWidget(scripts_);
      break;
  }
}
