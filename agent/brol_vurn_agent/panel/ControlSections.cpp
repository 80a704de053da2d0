/*
 * Draws the two warning boxes and the control and system sections of the host panel. None of them
 * keeps a copy of a setting: a switch writes straight to AgentState, and refresh() reads the state
 * back to set positions, texts and visibility. Their owner has to call refresh() after a state
 * change, as they connect to no AgentState signal themselves. Each constructor ends with a
 * refresh(), so it must have created the widgets used there first.
 */
#include "panel/ControlSections.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/GlassNavRow.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/GlassToggleRow.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

// Opens a painter on the widget, which Qt allows just inside its paint event, so both boxes call
// it from paintEvent(). The tint is 8 % orange with 8 px corners; the child labels are painted
// afterwards, on top of it.
void paintWarningFrame(QWidget* w) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(Glass::continuousRoundedRect(QRectF(w->rect()), 8), SystemColor::withOpacity(SystemColor::orange(), 0.08));
}

// Returns a row with no parent; the caller's layout takes it over. The icon is a plain QLabel and
// the text a WrappingLabel, so callers find the text by type: a second WrappingLabel in here would
// make that lookup ambiguous.
QWidget* warningLabel(const QString& text) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* icon = new QLabel;
  icon->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), 12, SystemColor::orange()));
  // Kept at the top so that the icon stays beside the first line when the text wraps.
  icon->setAlignment(Qt::AlignTop);
  auto* label = new WrappingLabel(text, TextStyle::caption);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, SystemColor::orange());
  label->setPalette(pal);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(label, 1);
  return w;
}

// The colour goes on the label's own palette, which leaves the text style as it was set.
QLabel* orangeLine(const QString& text, TextStyle style) {
  auto* label = new WrappingLabel(text, style);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, SystemColor::orange());
  label->setPalette(pal);
  return label;
}

}  // namespace

// Starts with an empty text that refresh() fills in. Whether the box is shown at all is decided by
// the panel that holds it, not here.
ScreenWarningBox::ScreenWarningBox(AgentState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("screenWarningBox"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  // Adding the label to the row's layout has already made it a child of line, which is why
  // findChild() can find it right away.
  QWidget* line = warningLabel(QString());
  text_ = line->findChild<WrappingLabel*>();
  row->addWidget(line, 1);
  spinner_ = new Spinner(12);
  row->addWidget(spinner_);
  col->addLayout(row);
  refresh();
}

// The text is set just when it differs, since this runs on each announced state change and a new
// text would cause another layout pass. The spinner turns while lock-screen mode is being
// switched.
void ScreenWarningBox::refresh() {
  // A desktop that cannot be served says so; elsewhere the permission is missing.
  const QString text = state_.desktopCannotBeShared() ? AgentState::desktopUnshareableText(state_.desktopLack())
                                                       : L("未授予屏幕录制权限，远程画面将是黑屏");
  if (text_->text() != text) {
    text_->setText(text);
    text_->setAccessibleName(text);
  }
  spinner_->setVisible(state_.lockScreenBusy());
}
void ScreenWarningBox::paintEvent(QPaintEvent*) { paintWarningFrame(this); }

// Unlike the screen box it has no AgentState: the caller passes the one flag it needs.
// refresh(false) gives it the missing-permission text until then.
InputWarningBox::InputWarningBox(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("inputWarningBox"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(6);
  QWidget* line = warningLabel(QString());
  text_ = line->findChild<WrappingLabel*>();
  col->addWidget(line);
  refresh(false);
}

// Picks between two texts and leaves visibility to the caller. The accessible name is changed
// together with the text, so a screen reader hears what is drawn.
void InputWarningBox::refresh(bool desktopViewOnly) {
  // A desktop that takes no input says so; elsewhere the permission is missing.
  const QString text =
      desktopViewOnly ? AgentState::desktopViewOnlyText() : L("未授予辅助功能权限，远程将无法控制（仅能查看）");
  if (text_->text() != text) {
    text_->setText(text);
    text_->setAccessibleName(text);
  }
}

void InputWarningBox::paintEvent(QPaintEvent*) { paintWarningFrame(this); }

// A PanelPart because it opens another page, the access rules: it emits openRequested and leaves
// it to the panel to navigate.
ControlSection::ControlSection(AgentState& state, const PanelServices&, QWidget* parent)
    : PanelPart(parent), state_(state) {
  setObjectName(QStringLiteral("windowControlSection"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addWidget(new GlassIconBadge(QStringLiteral("cursorarrow.rays"), Glass::accent(), 30));
  row->addWidget(kitLabel(L("控制权限"), TextStyle::callout));
  row->addStretch(1);
  col->addLayout(row);
  // Below the title, the whole width: room for the longer languages' segment texts.
  picker_ = new SegmentedControl({L("演示模式（仅观看）"), L("操作模式（映射远程键鼠）")});
  picker_->setObjectName(QStringLiteral("controlPicker"));
  // The order of the segments is the meaning of the index: 0 is watching, 1 is control. refresh()
  // maps it back the same way, so reordering the texts means changing both places.
  connect(picker_, &SegmentedControl::currentChanged, this, [this](int index) { state_.setAllowControl(index == 1); });
  col->addWidget(picker_);
  // Without an input permission to grant on X11, the prompt only tells.
  inputPrompt_ = orangeLine(L("未授予辅助功能权限，远程将无法控制（仅能查看）"), TextStyle::caption);
  inputPrompt_->setObjectName(QStringLiteral("inputPrompt"));
  col->addWidget(inputPrompt_);
  col->addWidget(new GlassRowDivider);
  // The bindings capture this pointer and not the section, so the AgentState has to outlive the
  // rows that call them.
  AgentState* s = &state_;
  approval_ = new GlassToggleRow(QStringLiteral("checkmark.shield"), SystemColor::blue(), L("新连接需要单独确认"),
                                 std::nullopt,
                                 Binding<bool>{[s] { return s->requireApproval(); },
                                               [s](bool on) { s->setRequireApproval(on); }},
                                 false);
  approval_->setObjectName(QStringLiteral("approvalRow"));
  col->addWidget(approval_);
  col->addWidget(new GlassRowDivider);
  auto* access = new GlassNavRow(QStringLiteral("lock.shield"), Glass::accent(), L("访问防火墙规则设置"), std::nullopt,
                                 [this] { emit openRequested(PanelPage::accessControl); });
  access->setObjectName(QStringLiteral("accessRulesRow"));
  col->addWidget(access);
  // A saved list of which no entry can be read admits no direct viewer at all.
  allowlistWarning_ = orangeLine(L("允许列表中没有可识别的条目，所有直连都会被拒绝。"), TextStyle::caption);
  allowlistWarning_->setObjectName(QStringLiteral("allowlistAdmitsNobody"));
  col->addWidget(allowlistWarning_);
  refresh();
}

// Moves the picker to the stored mode, so a change made elsewhere shows here too. The prompt needs
// four conditions at once: with control picked and no input permission on an ordinary desktop it
// shows, and picking watching hides it again.
void ControlSection::refresh() {
  picker_->setCurrentIndex(state_.allowControl() ? 1 : 0);
  // A desktop that cannot be served, or only watched, is told elsewhere; no permission is
  // missing there.
  inputPrompt_->setVisible(state_.allowControl() && !state_.inputGranted() && !state_.desktopCannotBeShared() &&
                           !state_.desktopViewOnly());
  approval_->refresh();
  allowlistWarning_->setVisible(state_.allowlistAdmitsNobody());
}

// Builds a column of switches, each bound to a getter and a setter of AgentState, with notes and
// warnings beneath the rows they belong to.
SystemSection::SystemSection(AgentState& state, const PanelServices& services, QWidget* parent)
    : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("windowSystemSection"));
  // A callback in the services takes precedence over the state's own answer. This and the
  // clipboard reason below are read once, so a later change appears after the section is built
  // anew.
  virtualDisplaySupported_ =
      services.virtualDisplaySupported ? services.virtualDisplaySupported() : state_.virtualDisplaySupported();
  clipboardReason_ = state_.clipboardUnavailableReason();
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  AgentState* s = &state_;
  // The name is more than a label: refresh() picks the disabling rule by it and row() searches for
  // it, so renaming a row means changing those too. The helper captures by reference, which is
  // fine as it is called just within this constructor; the getters and setters it stores capture s
  // by value and live on with the row.
  auto add = [&](const char* name, const QString& icon, const QColor& tint, const QString& title,
                 std::function<bool()> get, std::function<void(bool)> set) {
    auto* row = new GlassToggleRow(icon, tint, title, std::nullopt, Binding<bool>{std::move(get), std::move(set)}, false);
    row->setObjectName(QString::fromLatin1(name));
    rows_.push_back(row);
    col->addWidget(row);
    return row;
  };
  add("virtualDisplayRow", QStringLiteral("rectangle.on.rectangle"), Glass::accent(), L("虚拟屏幕（匹配手机分辨率）"),
      [s] { return s->virtualDisplayEnabled(); }, [s](bool on) { s->setVirtualDisplay(on); });
  virtualDisplayNote_ = new WrappingLabel(QString(), TextStyle::caption2, TextTone::secondary);
  virtualDisplayNote_->setObjectName(QStringLiteral("virtualDisplayStatus"));
  col->addWidget(virtualDisplayNote_);
  // Why the clipboard is not shared with viewers, where this desktop cannot share it.
  clipboardNote_ = new WrappingLabel(QString(), TextStyle::caption2, TextTone::secondary);
  clipboardNote_->setObjectName(QStringLiteral("clipboardStatus"));
  col->addWidget(clipboardNote_);
  // Without a bundled driver neither the row nor its error line is made, which is why refresh()
  // tests micError_.
  if (state_.micDriverBundled()) {
    col->addWidget(new GlassRowDivider);
    // The switch shows whether the device is installed, not what was last asked for: after an
    // install that fails, the next refresh shows it as off.
    add("micRow", QStringLiteral("mic.fill"), Glass::accent(), L("允许远程音频输入"),
        [s] { return s->micDeviceInstalled(); },
        [s](bool on) {
          if (on) {
            s->installMicDevice();
          } else {
            s->uninstallMicDevice();
          }
        });
    micError_ = orangeLine(QString(), TextStyle::caption2);
    // The text is not fixed here, and QLabel would by default render anything that looks like HTML
    // as rich text; plain text shows it as it is. The same holds for the lock-screen status below.
    micError_->setTextFormat(Qt::PlainText);
    micError_->setObjectName(QStringLiteral("micInstallError"));
    col->addWidget(micError_);
  }
  col->addWidget(new GlassRowDivider);
  add("launchAtLoginRow", QStringLiteral("power"), Glass::accent(), L("开机启动"), [s] { return s->launchAtLogin(); },
      [s](bool on) { s->setLaunchAtLogin(on); });
  col->addWidget(new GlassRowDivider);
  add("keepAwakeRow", QStringLiteral("bolt.fill"), SystemColor::orange(), L("保持唤醒（不进入锁屏状态）"),
      [s] { return s->keepAwake(); }, [s](bool on) { s->setKeepAwake(on); });
  add("lidRow", QStringLiteral("laptopcomputer"), SystemColor::orange(), L("合盖不休眠"),
      [s] { return s->keepLidNoSleep(); }, [s](bool on) { s->setKeepLidNoSleep(on); });
  lidWarning_ = orangeLine(L("合盖后电脑也不会休眠：注意散热与电量，放入背包前请关闭。"), TextStyle::caption2);
  lidWarning_->setObjectName(QStringLiteral("lidWarning"));
  col->addWidget(lidWarning_);
  col->addWidget(new GlassRowDivider);
  // Turning it on asks for authorisation and turning it off uninstalls the helper. The position
  // comes from lockScreenEnabled(), so it is the outcome and not the click that shows.
  add("lockScreenRow", QStringLiteral("lock.fill"), SystemColor::purple(), L("锁屏后仍可远程（测试功能）"),
      [s] { return s->lockScreenEnabled(); },
      [s](bool on) {
        if (on) {
          s->authorizeLockScreen();
        } else {
          s->uninstallHelper();
        }
      });
  // What became of switching lock-screen mode on (why it stayed off).
  lockScreenStatus_ = orangeLine(QString(), TextStyle::caption2);
  lockScreenStatus_->setTextFormat(Qt::PlainText);
  lockScreenStatus_->setObjectName(QStringLiteral("lockScreenStatus"));
  col->addWidget(lockScreenStatus_);
  refresh();
}

// Returns null for an unknown name, and also for micRow where no driver is bundled, so callers
// have to check.
GlassToggleRow* SystemSection::row(const QString& objectName) const {
  for (auto* r : rows_) {
    if (r->objectName() == objectName) return r;
  }
  return nullptr;
}

// Decides anew for each row whether it can be used, starting from enabled, so a row recovers once
// its reason is gone. With the service off, keepAwakeRow and lidRow are disabled while
// launchAtLoginRow, which has no rule, stays usable.
void SystemSection::refresh() {
  for (auto* r : rows_) {
    const QString name = r->objectName();
    bool disabled = false;
    if (name == QLatin1String("virtualDisplayRow")) disabled = !virtualDisplaySupported_;
    if (name == QLatin1String("micRow")) disabled = state_.micInstallBusy();
    if (name == QLatin1String("keepAwakeRow") || name == QLatin1String("lidRow")) disabled = !state_.serviceEnabled();
    if (name == QLatin1String("lockScreenRow")) disabled = state_.lockScreenBusy();
    r->setRowDisabled(disabled);
    r->refresh();
  }
  // The status of the virtual display, or why this X server cannot have one.
  const QString note = virtualDisplaySupported_ ? state_.virtualDisplayStatus().value_or(QString())
                                                : state_.virtualDisplayUnsupportedReason();
  // An empty note is hidden so that it takes no room in the column: a supported display without a
  // status shows no line.
  virtualDisplayNote_->setVisible(!note.isEmpty());
  if (virtualDisplayNote_->text() != note) virtualDisplayNote_->setText(note);
  const QString clipboard = clipboardReason_.value_or(QString());
  clipboardNote_->setVisible(!clipboard.isEmpty());
  if (clipboardNote_->text() != clipboard) clipboardNote_->setText(clipboard);
  // The error line follows the optional: with no error it is hidden and emptied, so an old message
  // does not come back.
  if (micError_) {
    const auto error = state_.micInstallError();
    micError_->setVisible(error.has_value());
    micError_->setText(error.value_or(QString()));
  }
  // Follows the reported sleep state and not the position of the switch, so the heat warning also
  // shows if sleep is disabled while the switch is off. An unknown state counts as not disabled.
  lidWarning_->setVisible(state_.lidSleepDisabled().value_or(false));
  const auto lockScreen = state_.lockScreenStatus();
  lockScreenStatus_->setVisible(lockScreen.has_value());
  // With no status the label is just hidden and keeps its old text, which is replaced here before
  // it shows a different one.
  if (lockScreen && lockScreenStatus_->text() != *lockScreen) {
    lockScreenStatus_->setText(*lockScreen);
    lockScreenStatus_->setAccessibleName(*lockScreen);
  }
}
