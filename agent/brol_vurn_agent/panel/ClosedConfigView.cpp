/*
 * Edits the connection settings offered while the service is off: relay, advertised network,
 * listening port and an optional public address. Relay mode and network go to state_ as soon as
 * they are picked; port and address are typed text that apply() saves after a pause in typing or
 * on Return. refresh() redraws from state_ and the view's own flags, after local changes and on
 * AgentState::changed. It leaves the two text fields alone, so a change elsewhere does not
 * overwrite half-typed text; syncInputs(), apply() and detect() are what fill them.
 */
#include "panel/ClosedConfigView.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SymbolView.hpp"

ClosedConfigView::ClosedConfigView(AgentState& state, const PanelServices& services, QWidget* parent)
    : PanelPart(parent), state_(state), services_(services) {
  setObjectName(QStringLiteral("closedConfig"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  column->addWidget(new WrappingLabel(L("服务已关闭。打开上方开关后开始监听并生成二维码。"), TextStyle::caption,
                                      TextTone::secondary));

  // Server relay.
  auto* relayRow = new QHBoxLayout;
  relayRow->addWidget(kitLabel(L("允许服务端中继"), TextStyle::callout));
  relayRow->addStretch(1);
  relaySwitch_ = new SwitchToggle;
  relaySwitch_->setObjectName(QStringLiteral("relayAllowed"));
  relaySwitch_->setAccessibleName(L("允许服务端中继"));
  relaySwitch_->setCheckable(true);
  relayRow->addWidget(relaySwitch_);
  column->addLayout(relayRow);
  // The switch changes only relayAllowed_, which shows or hides the options below; nothing is
  // written to state_. refresh() then sets the switch to the value it already has.
  connect(relaySwitch_, &SwitchToggle::toggled, this, [this](bool on) {
    relayAllowed_ = on;
    refresh();
  });

  relayOptions_ = new QWidget;
  auto* options = new QVBoxLayout(relayOptions_);
  options->setContentsMargins(8, 0, 0, 0);
  options->setSpacing(8);
  relayMode_ = new SegmentedControl({L("默认服务转发"), L("自部署代理")});
  relayMode_->setObjectName(QStringLiteral("relayMode"));
  options->addWidget(relayMode_);
  // Index 1 is the self-hosted mode and 0 the platform's; refresh() maps the mode back the same
  // way, so the order of the labels must match both places.
  connect(relayMode_, &SegmentedControl::currentChanged, this, [this](int i) {
    state_.setRelayMode(i == 1 ? AgentState::RelayMode::selfHosted : AgentState::RelayMode::platform);
  });
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  relayIcon_ = new SymbolView(QStringLiteral("circle"), 14, TextTone::secondary);
  relayText_ = new WrappingLabel({}, TextStyle::caption);
  relayText_->setObjectName(QStringLiteral("relayStatusText"));
  relayButton_ = panel::button({}, TextStyle::caption2, QStringLiteral("relayStatusButton"));
  statusRow->addWidget(relayIcon_);
  statusRow->addWidget(relayText_, 1);
  statusRow->addWidget(relayButton_);
  options->addLayout(statusRow);
  connect(relayButton_, &QPushButton::clicked, this, [this] {
    // The mode is read at the click, so one button can lead to either page.
    const bool selfHosted = state_.relayMode() == AgentState::RelayMode::selfHosted;
    emit openRequested(selfHosted ? PanelPage::selfProxy : PanelPage::cloudAccount);
  });
  column->addWidget(relayOptions_);

  column->addWidget(panel::divider());
  auto* heading = kitLabel(L("直连配置"), TextStyle::callout);
  QFont hf = heading->font();
  hf.setWeight(QFont::DemiBold);
  heading->setFont(hf);
  column->addWidget(heading);

  // Network row.
  auto* networkRow = new QHBoxLayout;
  networkRow->setSpacing(6);
  networkRow->addWidget(kitLabel(L("生效网络"), TextStyle::caption, TextTone::secondary));
  networkRow->addStretch(1);
  network_ = new QComboBox;
  network_->setObjectName(QStringLiteral("networkPicker"));
  network_->setFont(kitFont(TextStyle::caption));
  networkRow->addWidget(network_);
  customHostRow_ = new QWidget;
  auto* globe = new QHBoxLayout(customHostRow_);
  globe->setContentsMargins(0, 0, 0, 0);
  globe->setSpacing(4);
  globe->addWidget(new SymbolView(QStringLiteral("globe"), 12, TextTone::primary));
  customHost_ = new ElidedLabel({}, TextStyle::caption, TextTone::primary, Qt::ElideMiddle);
  customHost_->setObjectName(QStringLiteral("customHostLabel"));
  globe->addWidget(customHost_, 1);
  networkRow->addWidget(customHostRow_, 1);
  allInterfaces_ = kitLabel(L("全部网卡地址"), TextStyle::caption);
  allInterfaces_->setObjectName(QStringLiteral("allInterfacesLabel"));
  networkRow->addWidget(allInterfaces_);
  column->addLayout(networkRow);
  // QComboBox emits activated only for a choice by the user, so the refilling in refresh() does
  // not save anything. The first entry carries an empty string, which stands for all interfaces.
  connect(network_, &QComboBox::activated, this, [this](int i) { state_.saveAdvertiseIP(network_->itemData(i).toString()); });

  // Port and public address.
  auto* direct = new QVBoxLayout;
  direct->setSpacing(8);
  auto* portRow = new QHBoxLayout;
  portRow->setSpacing(8);
  portRow->addWidget(kitLabel(L("监听端口"), TextStyle::caption, TextTone::secondary));
  port_ = panel::field(QString::number(AgentState::kDefaultListenPort), true, QStringLiteral("servicePortInput"));
  port_->setFixedWidth(kPortFieldWidth);
  portRow->addWidget(port_);
  portRow->addStretch(1);
  direct->addLayout(portRow);
  portWarning_ = panel::tintedLabel(L("端口无效：请输入 1024–65535 之间的数字。"), TextStyle::caption2, SystemColor::red(), true);
  portWarning_->setObjectName(QStringLiteral("servicePortInvalid"));
  direct->addWidget(portWarning_);

  auto* hostColumn = new QVBoxLayout;
  hostColumn->setSpacing(5);
  hostColumn->addWidget(kitLabel(L("公网直连地址（可选）"), TextStyle::caption, TextTone::secondary));
  auto* hostRow = new QHBoxLayout;
  hostRow->setSpacing(6);
  host_ = panel::field(L("域名或公网 IP（不含端口）"), true, QStringLiteral("serviceHostInput"));
  hostRow->addWidget(host_, 1);
  detectButton_ = panel::button(L("自动检测"), TextStyle::caption, QStringLiteral("detectPublicIP"));
  hostRow->addWidget(detectButton_);
  hostColumn->addLayout(hostRow);
  detectWarning_ = panel::tintedLabel(L("未能检测到公网地址，请检查网络后重试。"), TextStyle::caption2, SystemColor::red(), true);
  detectWarning_->setObjectName(QStringLiteral("detectIPFailed"));
  hostColumn->addWidget(detectWarning_);
  hostColumn->addWidget(new WrappingLabel(
      L("适用于具备公网入口的网络：在路由器上将监听端口转发到这台电脑后，配对串将使用该地址，设备可从任意网络直接连接。留空时使用局域网地址。「自动检测」填入当前公网出口 IP——动态 IP 变化后需更新；CGNAT（共享出口）网络不适用，请改用中继。"),
      TextStyle::caption2, TextTone::secondary));
  direct->addLayout(hostColumn);
  column->addLayout(direct);

  debounce_ = new QTimer(this);
  debounce_->setSingleShot(true);
  debounce_->setInterval(kDebounceMs);
  connect(debounce_, &QTimer::timeout, this, &ClosedConfigView::apply);
  // textEdited, unlike textChanged, is not emitted by setText(), so the fields can be filled from
  // code without starting the timer.
  connect(port_, &QLineEdit::textEdited, this, &ClosedConfigView::scheduleApply);
  connect(host_, &QLineEdit::textEdited, this, &ClosedConfigView::scheduleApply);
  connect(port_, &QLineEdit::returnPressed, this, &ClosedConfigView::apply);
  connect(host_, &QLineEdit::returnPressed, this, &ClosedConfigView::apply);
  connect(detectButton_, &QPushButton::clicked, this, &ClosedConfigView::detect);
  connect(&state_, &AgentState::changed, this, &ClosedConfigView::refresh);

  // Comes last because it ends in refresh(), which touches widgets made throughout the
  // constructor.
  syncInputs();
}

void ClosedConfigView::panelAppeared() {
  // The switch starts on when either kind of relay is configured, whatever it was set to before.
  // It is set ahead of syncInputs(), whose refresh() draws it.
  relayAllowed_ = state_.cloudflareConfigured() || state_.relayConfigured();
  syncInputs();
}

// Puts the saved settings back into the fields and drops both warnings, which were about the text
// being replaced.
void ClosedConfigView::syncInputs() {
  port_->setText(QString::number(state_.listenPort()));
  host_->setText(state_.advertiseCustomHost());
  portInvalid_ = false;
  detectFailed_ = false;
  refresh();
}

bool ClosedConfigView::inputsChanged() const {
  // Compares text, not numbers: with 8080 saved, "08080" counts as a change.
  return panel::trimmed(port_->text()) != QString::number(state_.listenPort()) ||
         panel::trimmed(host_->text()) != state_.advertiseCustomHost();
}

// Starting a running timer restarts it, so a burst of keystrokes leads to one apply(), kDebounceMs
// after the last.
void ClosedConfigView::scheduleApply() { debounce_->start(); }

void ClosedConfigView::apply() {
  // Also ends the timer's late call after Return: Return has saved already, so the fields match
  // the settings and nothing is saved twice.
  if (!inputsChanged()) {
    // The fields hold the saved settings: an earlier rejection no longer applies.
    if (portInvalid_) {
      portInvalid_ = false;
      refresh();
    }
    return;
  }
  const std::optional<uint16_t> port = panel::parsePort(port_->text(), AgentState::kDefaultListenPort);
  // 1023 is refused and 1024 accepted; the upper bound of 65535 comes from uint16_t. A refused
  // port returns before the save, so an edited address is not saved either, and both texts stay
  // for correction.
  if (!port || *port < 1024) {
    portInvalid_ = true;
    refresh();
    return;
  }
  portInvalid_ = false;
  state_.saveServiceConfig(*port, host_->text());
  // Both fields take the saved form, the address as state_ now holds it, so that inputsChanged()
  // compares against what was really kept.
  port_->setText(QString::number(*port));
  host_->setText(state_.advertiseCustomHost());
  refresh();
}

void ClosedConfigView::detect() {
  // Set before the request, so that detecting_ ends up false even if the callback runs at once.
  // While it is true the button is disabled, which keeps a second click from starting another
  // request.
  detecting_ = true;
  detectFailed_ = false;
  refresh();
  state_.detectPublicIP([self = QPointer<ClosedConfigView>(this)](std::optional<QString> address) {
    if (!self) return;
    if (address) {
      // setText() does not start the timer, so apply() is called directly. It applies its usual
      // checks: with an invalid port the address stays in the field unsaved.
      self->host_->setText(*address);
      self->apply();
    } else {
      self->detectFailed_ = true;
    }
    // apply() may already have refreshed with the flag still set; clearing it and refreshing again
    // is what enables the button.
    self->detecting_ = false;
    self->refresh();
  });
}

void ClosedConfigView::hideEvent(QHideEvent* e) {
  // A pending save is cancelled when the view hides; panelAppeared() later loads the saved
  // settings into the fields.
  debounce_->stop();
  PanelPart::hideEvent(e);
}

void ClosedConfigView::refresh() {
  relaySwitch_->setChecked(relayAllowed_);
  relayOptions_->setVisible(relayAllowed_);
  const bool selfHosted = state_.relayMode() == AgentState::RelayMode::selfHosted;
  relayMode_->setCurrentIndex(selfHosted ? 1 : 0);
  // The self-hosted mode is ready with either of its two configurations, the platform's only after
  // login.
  const bool ready = selfHosted ? (state_.relayConfigured() || state_.cloudflareConfigured()) : state_.cloudLoggedIn();
  relayIcon_->setName(ready ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"));
  {
    QPalette p = relayIcon_->palette();
    p.setColor(QPalette::WindowText, ready ? SystemColor::green() : kitTextColor(palette(), TextTone::secondary));
    relayIcon_->setPalette(p);
  }
  QString text;
  if (selfHosted) text = ready ? L("自部署代理已配置") : L("自部署代理还没有配置");
  else text = ready ? L("已登录，使用免费默认转发") : L("登录后即可使用免费默认转发");
  relayText_->setText(text);
  relayText_->setAccessibleName(text);
  applyTextStyle(relayText_, TextStyle::caption, selfHosted && !ready ? TextTone::secondary : TextTone::primary);
  // Hidden only for the platform's relay once logged in; the self-hosted mode keeps it so that an
  // existing configuration can still be opened.
  relayButton_->setVisible(selfHosted || !ready);
  relayButton_->setText(selfHosted ? L("配置") : L("登录"));
  relayButton_->setAccessibleName(relayButton_->text());

  // Network row: exactly one of picker, custom host, "all interfaces".
  const QString custom = state_.advertiseCustomHost();
  const auto& interfaces = state_.interfaces();
  // A custom address takes precedence over the interfaces, and a picker needs at least two of
  // them: with no custom address and one interface, the plain label is shown.
  const bool picker = custom.isEmpty() && interfaces.size() > 1;
  network_->setVisible(picker);
  customHostRow_->setVisible(!custom.isEmpty());
  allInterfaces_->setVisible(custom.isEmpty() && !picker);
  customHost_->setText(custom);
  if (picker) {
    // Clearing and refilling moves the current index several times; the blocker keeps the box's
    // signals quiet until the final choice is set.
    QSignalBlocker block(network_);
    network_->clear();
    network_->addItem(L("全部网卡地址"), QString());
    for (const auto& i : interfaces) {
      const QString ip = QString::fromStdString(i.ip);
      network_->addItem(QString::fromStdString(i.name) + QStringLiteral("  ") + ip, ip);
    }
    // findData() gives -1 when the saved address belongs to none of the listed interfaces; the box
    // then shows the first entry, and the saved setting is not changed here.
    const int at = network_->findData(state_.advertiseIP());
    network_->setCurrentIndex(at < 0 ? 0 : at);
  }

  portWarning_->setVisible(portInvalid_);
  detectWarning_->setVisible(detectFailed_);
  detectButton_->setEnabled(!detecting_);
  detectButton_->setText(detecting_ ? L("检测中…") : L("自动检测"));
  detectButton_->setAccessibleName(detectButton_->text());
}
