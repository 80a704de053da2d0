/*
 * Builds the column of host settings once, in the constructor, and afterwards rewrites it from
 * AgentState and the update checker. Input flows one way, from a control's handler into a call on
 * the state or the checker. What is on screen comes back through refresh(), which runs on the
 * changed signals of both objects and directly after a switch is clicked. refresh() writes to
 * widgets from the whole column, so it may run only once the column is complete.
 */
#include "panel/PanelFooter.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "cloud/UpdateChecker.hpp"
#include "host/AgentState.hpp"
#include "panel/LanguageMenu.hpp"
#include "platform/urls/UrlOpener.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"

PanelFooter::PanelFooter(PanelVariant variant, AgentState& state, const PanelServices& services, QWidget* parent)
    : PanelPart(parent), state_(state), services_(services) {
  setObjectName(QStringLiteral("footer"));
  // Parented to the footer, so Qt deletes the checker together with it and the reference given out
  // by updater() lasts no longer than the footer.
  updater_ = new UpdateChecker(services_.defaults, this);
  // An injected probe takes precedence over the state's own. refresh() reads only this stored
  // answer, so it must be set before the first refresh() at the end of the constructor.
  displaySupported_ =  // asks the X server once
      services_.virtualDisplaySupported ? services_.virtualDisplaySupported() : state_.virtualDisplaySupported();
  // This becomes layout(), which addSwitch() casts to QVBoxLayout and appends to, so it has to be
  // installed before the first switch is added. The order of the calls below is the order of the
  // rows on screen.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  // Access control.
  auto* access = new QPushButton;
  access->setObjectName(QStringLiteral("accessControlRow"));
  access->setFlat(true);
  // The button has no text of its own, because its caption is a child label, so assistive
  // technology needs the name set here.
  access->setAccessibleName(L("访问权限设置"));
  auto* accessRow = new QHBoxLayout(access);
  accessRow->setContentsMargins(0, 0, 0, 0);
  accessRow->addWidget(new SymbolView(QStringLiteral("lock.shield"), 14, TextTone::primary));
  accessRow->addWidget(kitLabel(L("访问权限设置"), TextStyle::callout));
  accessRow->addStretch(1);
  accessRow->addWidget(new SymbolView(QStringLiteral("chevron.right"), 10, TextTone::tertiary));
  // QPushButton computes its size hint from its own text and icon, not from a layout placed inside
  // it, so the height for the child row is set by hand.
  access->setMinimumHeight(22);
  column->addWidget(access);
  connect(access, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::accessControl); });
  allowlistWarning_ = panel::tintedLabel(L("允许列表中没有可识别的条目，所有直连都会被拒绝。"), TextStyle::caption2, SystemColor::orange(), true);
  allowlistWarning_->setObjectName(QStringLiteral("allowlistAdmitsNobody"));
  column->addWidget(allowlistWarning_);
  column->addWidget(panel::divider());

  control_ = new SegmentedControl({L("演示模式（仅观看）"), L("操作模式（映射远程键鼠）")});
  control_->setObjectName(QStringLiteral("controlPicker"));
  column->addWidget(control_);
  // Index 0 is watching only and index 1 is remote control; refresh() applies the same mapping in
  // the other direction.
  connect(control_, &SegmentedControl::currentChanged, this, [this](int i) { state_.setAllowControl(i == 1); });
  // No permission to ask for on X11: the prompt says what is missing, without a button.
  inputPrompt_ = panel::tintedLabel(L("需要「辅助功能」权限，去授权…"), TextStyle::caption, SystemColor::orange(), true);
  inputPrompt_->setObjectName(QStringLiteral("accessibilityPrompt"));
  column->addWidget(inputPrompt_);

  virtualDisplay_ = addSwitch(L("虚拟屏幕（匹配手机分辨率）"), QStringLiteral("virtualDisplaySwitch"),
                              [this](bool v) { state_.setVirtualDisplay(v); });
  virtualDisplayNote_ = new WrappingLabel({}, TextStyle::caption2, TextTone::secondary);
  virtualDisplayNote_->setObjectName(QStringLiteral("virtualDisplayStatus"));
  column->addWidget(virtualDisplayNote_);
  // Built by hand instead of with addSwitch(), because refresh() hides the switch, its caption and
  // its error text as one widget. addSwitch() adds a bare layout, which has no visibility of its
  // own.
  micRow_ = new QWidget;
  {
    auto* micColumn = new QVBoxLayout(micRow_);
    micColumn->setContentsMargins(0, 0, 0, 0);
    micColumn->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->addWidget(kitLabel(L("允许远程音频输入"), TextStyle::callout));
    row->addStretch(1);
    mic_ = new SwitchToggle;
    mic_->setObjectName(QStringLiteral("micSwitch"));
    mic_->setAccessibleName(L("允许远程音频输入"));
    mic_->setCheckable(true);
    row->addWidget(mic_);
    micColumn->addLayout(row);
    micError_ = panel::tintedLabel({}, TextStyle::caption2, SystemColor::orange(), true);
    micError_->setObjectName(QStringLiteral("micError"));
    micColumn->addWidget(micError_);
    // v is the position the user asked for. The refresh() that follows sets the switch to
    // micDeviceInstalled(), so a click does not leave it on while no device is installed.
    connect(mic_, &SwitchToggle::clicked, this, [this](bool v) {
      if (v) state_.installMicDevice();
      else state_.uninstallMicDevice();
      refresh();
    });
  }
  column->addWidget(micRow_);
  launch_ = addSwitch(L("开机启动"), QStringLiteral("launchAtLoginSwitch"), [this](bool v) { state_.setLaunchAtLogin(v); });
  keepAwake_ = addSwitch(L("保持唤醒（不进入锁屏状态）"), QStringLiteral("keepAwakeSwitch"),
                         [this](bool v) { state_.setKeepAwake(v); });
  lid_ = addSwitch(L("合盖不休眠"), QStringLiteral("lidSwitch"), [this](bool v) { state_.setKeepLidNoSleep(v); });
  lidWarning_ = panel::tintedLabel(L("合盖后电脑也不会休眠：注意散热与电量，放入背包前请关闭。"), TextStyle::caption2,
                                   SystemColor::orange(), true);
  lidWarning_->setObjectName(QStringLiteral("lidWarning"));
  column->addWidget(lidWarning_);
  // The two directions are different operations: on asks for an authorization, off uninstalls the
  // helper. What the switch shows afterwards is lockScreenEnabled(), not the click.
  lock_ = addSwitch(L("锁屏后仍可远程（测试功能）"), QStringLiteral("lockScreenSwitch"), [this](bool v) {
    if (v) state_.authorizeLockScreen();
    else state_.uninstallHelper();
  });
  lockScreenStatus_ = panel::tintedLabel({}, TextStyle::caption2, SystemColor::orange(), true);
  // QLabel guesses the format by default and would render a status that looks like markup as rich
  // text; this shows it literally.
  lockScreenStatus_->setTextFormat(Qt::PlainText);
  lockScreenStatus_->setObjectName(QStringLiteral("lockScreenStatus"));
  column->addWidget(lockScreenStatus_);

  // The variant is needed only here and is therefore not stored.
  if (variant == PanelVariant::menu) {
    column->addWidget(panel::divider());
    QPushButton* open = panel::button(L("打开主窗口"), TextStyle::body, QStringLiteral("openMainWindow"));
    QFont f = open->font();
    f.setWeight(QFont::DemiBold);
    open->setFont(f);
    open->setIcon(SymbolIcon::icon(QStringLiteral("macwindow"), palette().color(QPalette::ButtonText)));
    // Measured after the font and the icon are set, so that the 8 extra pixels are added to the
    // height of the finished button.
    open->setMinimumHeight(open->sizeHint().height() + 8);
    column->addWidget(open);
    connect(open, &QPushButton::clicked, this, [this] {
      // The callback may be unset, and the click then does nothing.
      if (state_.openMainWindow) state_.openMainWindow();
    });
  }
  column->addWidget(panel::divider());

  // Update row.
  updateText_ = new WrappingLabel({}, TextStyle::caption2, TextTone::secondary);
  updateText_->setObjectName(QStringLiteral("updateText"));
  // Leaves room for two lines: with a line spacing of 14 pixels the limit is 14 * 2 + 2 = 30. A
  // longer failure reason is cut off instead of stretching the panel.
  updateText_->setMaximumHeight(QFontMetrics(kitFont(TextStyle::caption2)).lineSpacing() * 2 + 2);
  column->addWidget(updateText_);
  updateAvailable_ = new QWidget;
  {
    auto* row = new QHBoxLayout(updateAvailable_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    availableText_ = panel::tintedLabel({}, TextStyle::caption2, SystemColor::orange(), false);
    availableText_->setObjectName(QStringLiteral("updateAvailable"));
    row->addWidget(availableText_);
    download_ = panel::button(L("前往下载"), TextStyle::caption2, QStringLiteral("download"));
    row->addWidget(download_);
    row->addStretch(1);
    connect(download_, &QPushButton::clicked, this, [this] {
      // The phase is read at the click, not captured when the row was built, so the url belongs to
      // the checker's current result. In any phase but Available get_if gives null and nothing
      // opens; the same holds for an address that downloadAllowed() refuses or when no opener was
      // injected.
      const auto* a = std::get_if<UpdatePhase::Available>(&updater_->phase());
      if (!a || !downloadAllowed(a->url) || !services_.urls) return;
      services_.urls->open(QUrl(a->url));
    });
  }
  column->addWidget(updateAvailable_);

  // Bottom row.
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(0, 0, 0, 8);
  bottom->setSpacing(10);
  auto* version = kitLabel(QStringLiteral("v") + state_.appVersion(), TextStyle::caption, TextTone::secondary);
  version->setObjectName(QStringLiteral("versionLabel"));
  bottom->addWidget(version);
  check_ = panel::button(L("检查更新"), TextStyle::caption, QStringLiteral("checkUpdates"));
  bottom->addWidget(check_);
  bottom->addStretch(1);
  QPushButton* about = panel::button(L("关于"), TextStyle::caption, QStringLiteral("about"));
  QPushButton* quit = panel::button(L("退出应用"), TextStyle::caption, QStringLiteral("quit"));
  bottom->addWidget(new LanguageMenu(state_));
  bottom->addWidget(about);
  bottom->addWidget(quit);
  column->addLayout(bottom);
  // The click only asks for a check. Progress and result arrive through UpdateChecker::changed,
  // and refresh() keeps the button disabled while the phase is Checking.
  connect(check_, &QPushButton::clicked, this, [this] { updater_->check(); });
  connect(about, &QPushButton::clicked, this, [this] { emit openRequested(PanelPage::about); });
  connect(quit, &QPushButton::clicked, this, [this] {
    if (services_.quit) services_.quit();
    else QCoreApplication::quit();
  });

  // Connected last, when the widgets that refresh() writes to exist. The direct call then fills
  // the labels that were built empty and sets the first visibility without waiting for a signal.
  connect(&state_, &AgentState::changed, this, &PanelFooter::refresh);
  connect(updater_, &UpdateChecker::changed, this, &PanelFooter::refresh);
  refresh();
}

// Strict parsing rejects a malformed address where QUrl's default mode would try to repair it. An
// http address fails on the scheme, and an https address without a host fails on the last test; an
// empty string is not valid at all.
bool PanelFooter::downloadAllowed(const QString& url) {
  const QUrl u(url, QUrl::StrictMode);
  return u.isValid() && u.scheme() == QLatin1String("https") && !u.host().isEmpty();
}

// Appends a captioned row to the footer's layout and returns the switch without a state; the
// caller keeps the pointer so that refresh() can set it. change receives the requested position
// and is owned by the connection, so whatever it captures must live as long as the switch.
SwitchToggle* PanelFooter::addSwitch(const QString& title, const QString& objectName, std::function<void(bool)> change) {
  auto* row = new QHBoxLayout;
  row->addWidget(kitLabel(title, TextStyle::callout));
  row->addStretch(1);
  auto* s = new SwitchToggle;
  s->setObjectName(objectName);
  s->setAccessibleName(title);
  s->setCheckable(true);
  row->addWidget(s);
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
  // A switch always shows its property: the change asks, the refresh shows the outcome.
  connect(s, &SwitchToggle::clicked, this, [this, change = std::move(change)](bool v) {
    change(v);
    refresh();
  });
  return s;
}

void PanelFooter::refresh() {
  control_->setCurrentIndex(state_.allowControl() ? 1 : 0);
  // A desktop that cannot be served, or only watched, is told elsewhere; no permission is
  // missing there.
  inputPrompt_->setVisible(state_.allowControl() && !state_.inputGranted() && !state_.desktopCannotBeShared() &&
                           !state_.desktopViewOnly());
  allowlistWarning_->setVisible(state_.allowlistAdmitsNobody());
  // The two flags are independent: a switch that cannot be used at the moment still shows its
  // property.
  auto show = [](SwitchToggle* s, bool on, bool disabled) {
    s->setChecked(on);
    s->setEnabled(!disabled);
  };
  show(virtualDisplay_, state_.virtualDisplayEnabled(), !displaySupported_);
  // The status of the virtual display, or why this X server cannot have one.
  const QString note =
      displaySupported_ ? state_.virtualDisplayStatus().value_or(QString()) : state_.virtualDisplayUnsupportedReason();
  // Either source may yield an empty text, and the label then gives up its space in the column.
  virtualDisplayNote_->setVisible(!note.isEmpty());
  if (virtualDisplayNote_->text() != note) virtualDisplayNote_->setText(note);
  micRow_->setVisible(state_.micDriverBundled());
  show(mic_, state_.micDeviceInstalled(), state_.micInstallBusy());
  const auto micError = state_.micInstallError();
  // The text is cleared along with hiding the label, so an old error does not linger in it.
  micError_->setVisible(micError.has_value());
  micError_->setText(micError.value_or(QString()));
  show(launch_, state_.launchAtLogin(), false);
  // This switch and the next can be operated only while the service is enabled; with the service
  // off they still show their settings.
  show(keepAwake_, state_.keepAwake(), !state_.serviceEnabled());
  show(lid_, state_.keepLidNoSleep(), !state_.serviceEnabled());
  // Follows the reported sleep state, not the switch above, so the two can differ. An unknown
  // state counts as not disabled and hides the warning.
  lidWarning_->setVisible(state_.lidSleepDisabled().value_or(false));
  // Disabled while a change is in progress, so a second request cannot be clicked on top of the
  // first.
  show(lock_, state_.lockScreenEnabled(), state_.lockScreenBusy());
  lockScreenStatus_->setVisible(state_.lockScreenStatus().has_value());
  lockScreenStatus_->setText(state_.lockScreenStatus().value_or(QString()));

  const UpdateChecker::Phase& phase = updater_->phase();
  check_->setEnabled(!std::holds_alternative<UpdatePhase::Checking>(phase));
  // Stays empty for Available and for any phase not named below, which hides the status line.
  QString text;
  if (std::holds_alternative<UpdatePhase::Checking>(phase)) text = L("正在检查更新…");
  else if (std::holds_alternative<UpdatePhase::UpToDate>(phase)) text = L("已是最新版本");
  else if (const auto* f = std::get_if<UpdatePhase::Failed>(&phase)) text = L("检查更新失败：") + f->reason;
  updateText_->setText(text);
  updateText_->setVisible(!text.isEmpty());
  // The variant holds one phase at a time, so the download row and the status line are never shown
  // together.
  const auto* a = std::get_if<UpdatePhase::Available>(&phase);
  updateAvailable_->setVisible(a != nullptr);
  if (a) {
    availableText_->setText(L("发现新版本") + QLatin1Char(' ') + a->version);
    availableText_->setAccessibleName(availableText_->text());
  }
}
