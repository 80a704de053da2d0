/*
 * Builds the panel that drops down from the tray icon, with the service switch, the pairing's QR
 * code, the connection key and the footer actions. build() creates the lasting frame and refresh()
 * brings it in line with the agent state. The QR and key part is replaced only when signature()
 * differs from the one it was built from, so unrelated changes leave its widgets alone.
 * MenuBarDropDown wraps the view in a frameless window, places it by the icon and decides when it
 * hides. Showing the view renews the state it displays, and hiding it masks the key again.
 */
#include "panel/MenuBarView.hpp"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "cloud/UpdateChecker.hpp"
#include "host/AgentState.hpp"
#include "panel/ConnectionKeyBox.hpp"
#include "panel/KeyControls.hpp"
#include "panel/LanguageMenu.hpp"
#include "panel/QrCode.hpp"
#include "panel/SecretField.hpp"
#include "panel/ServiceStatus.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/owner/OwnerCheck.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Discard.hpp"
#include "ui/kit/FlowLayout.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {
QFrame* menuDivider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

// A caption-sized text button as wide as its text (a push button is never narrower than
// the style's minimum, which the longer languages cannot spare).
QToolButton* menuCaptionButton(const QString& text, const QString& name) {
  auto* b = new QToolButton;
  b->setText(text);
  b->setObjectName(name);
  b->setAccessibleName(text);
  b->setAutoRaise(true);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  b->setCursor(Qt::PointingHandCursor);
  applyTextStyle(b, TextStyle::caption);
  return b;
}
}  // namespace

// The order is the preference: the server-managed link while the relay is offered, then the active
// relay pairing, then the plain active pairing. Without any of them the result is empty and the
// panel shows no QR section.
std::optional<QString> MenuBarView::menuPairing(const AgentState& state) {
  if (state.offerRelay() && state.serverManagedLink()) return state.serverManagedLink();
  if (auto relay = state.activeRelayPairing()) return relay;
  return state.activePairing();
}

// Off is tested first, so gray wins over whatever activeStatus() holds. A status type not named
// below turns yellow without a compile error, so a new kind of failure has to be added to the red
// ones by hand.
QColor MenuBarView::statusColor(const AgentState& state) {
  if (PanelStatus::off(state)) return SystemColor::gray();
  return std::visit(
      [](const auto& s) -> QColor {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AgentStatus::Connected>) return SystemColor::green();
        if constexpr (std::is_same_v<T, AgentStatus::Failed> || std::is_same_v<T, AgentStatus::NeedsScreenPermission>)
          return SystemColor::red();
        return SystemColor::yellow();  // listening, starting
      },
      state.activeStatus());
}

// updater_ reads services_ and not the parameter, which has been moved from by then. This relies
// on services_ being declared before updater_, since members are initialized in the order of
// declaration.
MenuBarView::MenuBarView(AgentState& state, PanelServices services, QWidget* parent)
    : QWidget(parent), state_(state), services_(std::move(services)), updater_(new UpdateChecker(services_.defaults, this)) {
  setObjectName(QStringLiteral("MenuBarView"));
  setFixedWidth(kWidth);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  // Has to run before the first refresh(), which uses the dot, the switch and the labels without a
  // null check.
  build();
  connect(&state_, &AgentState::changed, this, &MenuBarView::refresh);
  connect(&state_, &AgentState::viewersChanged, this, &MenuBarView::refresh);
  connect(updater_, &UpdateChecker::changed, this, &MenuBarView::refresh);
  refresh();
}

MenuBarView::~MenuBarView() = default;

// Everything made here hangs under frame_, so a language change can drop it as a whole. The
// updater belongs to the view itself and keeps its phase across such a rebuild.
void MenuBarView::build() {
  frame_ = new QWidget;
  frame_->setObjectName(QStringLiteral("menuBarFrame"));
  layout()->addWidget(frame_);
  auto* col = new QVBoxLayout(frame_);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  dot_ = new StatusDot(9);
  dot_->setObjectName(QStringLiteral("statusDot"));
  header->addWidget(dot_);
  header->addWidget(kitLabel(QStringLiteral("Brolvane Vurn"), TextStyle::headline));
  header->addStretch(1);
  // The language menu sits by the version: the footer's row keeps its room for the three
  // caption buttons, which the longer languages fill.
  header->addWidget(new LanguageMenu(state_));
  auto* version = kitLabel(QStringLiteral("v") + state_.appVersion(), TextStyle::caption, TextTone::secondary);
  version->setObjectName(QStringLiteral("appVersion"));
  header->addWidget(version);
  col->addLayout(header);

  auto* toggleRow = new QHBoxLayout;
  toggleRow->setSpacing(6);
  auto* icon = new QLabel;
  icon->setPixmap(SymbolIcon::pixmap(QStringLiteral("display"), 14, palette().color(QPalette::WindowText), devicePixelRatioF()));
  toggleRow->addWidget(icon);
  // Two lines where the language's text needs them.
  toggleRow->addWidget(new WrappingLabel(L("允许远程连接"), TextStyle::body), 1);
  toggle_ = new SwitchToggle;
  toggle_->setObjectName(QStringLiteral("serviceToggle"));
  toggle_->setAccessibleName(L("允许远程连接"));
  toggle_->setCheckable(true);
  // The new value is the opposite of the state, not of what the switch shows. refresh() then sets
  // the switch from the state again, so it does not stay flipped if the state did not take the
  // change.
  connect(toggle_, &SwitchToggle::clicked, this, [this] {
    state_.setServiceEnabled(!state_.serviceEnabled());
    refresh();
  });
  toggleRow->addWidget(toggle_);
  col->addLayout(toggleRow);
  // Under the switch: why the service does not serve, and what became of lock-screen mode.
  auto orange = [](const char* name) {
    auto* label = new WrappingLabel(QString(), TextStyle::caption);
    label->setObjectName(QString::fromLatin1(name));
    // These texts are filled in at run time; as plain text, a "<" in a message is shown and not
    // read as markup.
    label->setTextFormat(Qt::PlainText);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, SystemColor::orange());
    label->setPalette(pal);
    // Stays hidden until refresh() has a text for it, so an empty label takes no room.
    label->hide();
    return label;
  };
  failure_ = orange("serviceFailure");
  col->addWidget(failure_);
  lockScreenStatus_ = orange("lockScreenStatus");
  col->addWidget(lockScreenStatus_);

  // Holds the place between the switch and the footer, so that rebuildBody() can exchange the body
  // without minding its position in the column.
  auto* bodyHolder = new QWidget;
  bodyLayout_ = new QVBoxLayout(bodyHolder);
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  col->addWidget(bodyHolder);
  col->addWidget(menuDivider());

  auto* footer = new QVBoxLayout;
  footer->setSpacing(8);
  auto* open = new QPushButton(SymbolIcon::icon(QStringLiteral("macwindow"), Qt::white), L("打开桌面 App"));
  open->setObjectName(QStringLiteral("openMainWindow"));
  open->setAccessibleName(open->text());
  QFont of = kitFont(TextStyle::body);
  of.setWeight(QFont::DemiBold);
  open->setFont(of);
  open->setMinimumHeight(32);
  QPalette op = open->palette();
  op.setColor(QPalette::Button, Glass::accent());
  op.setColor(QPalette::ButtonText, Qt::white);
  open->setPalette(op);
  auto openMain = [this] {
    // The callback is optional; while it is unset, the buttons using it do nothing.
    if (state_.openMainWindow) state_.openMainWindow();
  };
  connect(open, &QPushButton::clicked, this, openMain);
  footer->addWidget(open);
  // The caption buttons at their full width, on a second line where one is not enough.
  auto* row = new FlowLayout(nullptr, 10, 2);
  check_ = menuCaptionButton(L("检查更新"), QStringLiteral("checkUpdates"));
  // The progress comes back through UpdateChecker::changed, on which refresh() disables the button
  // for as long as the check runs.
  connect(check_, &QToolButton::clicked, updater_, &UpdateChecker::check);
  auto* about = menuCaptionButton(L("关于"), QStringLiteral("about"));
  // The panel has no about page of its own, so this button opens the main window like the one
  // above.
  connect(about, &QToolButton::clicked, this, openMain);
  auto* quit = menuCaptionButton(L("退出应用"), QStringLiteral("quit"));
  connect(quit, &QToolButton::clicked, this, [this] {
    // A quit function supplied with the services takes precedence over ending the event loop
    // directly.
    if (services_.quit) {
      services_.quit();
    } else {
      QCoreApplication::quit();
    }
  });
  row->addWidget(check_);
  row->addWidget(about);
  row->addWidget(quit);
  footer->addLayout(row);
  col->addLayout(footer);
}

void MenuBarView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  // Everything is built again with the texts in the new language.
  discardWidget(frame_);
  // These widgets lived under the discarded frame, so the pointers would dangle. With body_ null,
  // the refresh() below is sure to build a new body.
  body_ = nullptr;
  qr_ = nullptr;
  keyBox_ = nullptr;
  shown_.clear();
  build();
  refresh();
}

// Joins all that rebuildBody() takes from the state to decide what to build; a new input there
// must be added here, or the body will not follow it. The "1" in front tells a present but empty
// value from an absent one: no pairing gives "", an empty pairing "1". The separator, a control
// character, keeps neighbouring fields from running together.
QString MenuBarView::signature() const {
  const auto pairing = menuPairing(state_);
  const auto key = state_.activeConnectionKey();
  return QStringList{QString::number(state_.serviceEnabled()), pairing ? QStringLiteral("1") + *pairing : QString(),
                     key ? QStringLiteral("1") + *key : QString(), QString::number(state_.canRotateConnectionKey())}
      .join(QChar(0x1f));
}

void MenuBarView::refresh() {
  dot_->setColor(statusColor(state_));
  toggle_->setChecked(state_.serviceEnabled());
  // Shows the label only while there is a text. An unchanged text is not set again, as refresh()
  // runs on every state change, viewer change and updater change.
  auto note = [](QLabel* label, const std::optional<QString>& text) {
    label->setVisible(text.has_value());
    if (text && label->text() != *text) {
      label->setText(*text);
      label->setAccessibleName(*text);
    }
  };
  note(failure_, PanelStatus::failure(state_));
  note(lockScreenStatus_, state_.lockScreenStatus());
  check_->setEnabled(!std::holds_alternative<UpdatePhase::Checking>(updater_->phase()));
  if (!body_ || signature() != shown_) rebuildBody();
  // Whether the key is revealed is not part of the signature, so a change of it does not rebuild
  // the body and the box has to be told separately.
  if (keyBox_) keyBox_->refresh();
}

// Records the signature first, so that shown_ describes the body about to be built, then replaces
// the old body whole.
void MenuBarView::rebuildBody() {
  shown_ = signature();
  qr_ = nullptr;
  keyBox_ = nullptr;
  if (body_) {
    // The rebuild may have been started from inside the old body, for instance by the key box's
    // renewal, so the widget is not deleted on the spot. Hiding and detaching take it out of the
    // layout at once, and deleteLater() frees it when control is back in the event loop.
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  body_ = new QWidget;
  auto* col = new QVBoxLayout(body_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  bodyLayout_->addWidget(body_);
  // The empty body is kept while the service is off: refresh() then finds one with a matching
  // signature and does not rebuild on each change.
  if (!state_.serviceEnabled()) {
    body_->hide();
    return;
  }
  if (const auto pairing = menuPairing(state_)) {
    col->addWidget(menuDivider());
    auto* qrSection = new QWidget;
    qrSection->setObjectName(QStringLiteral("qrSection"));
    auto* q = new QVBoxLayout(qrSection);
    q->setContentsMargins(0, 0, 0, 0);
    q->setSpacing(8);
    q->addWidget(kitLabel(L("扫码或粘贴以连接："), TextStyle::caption, TextTone::secondary));
    const QImage image = qrImage(*pairing);
    // If no image could be made, the QR code is left out but the link can still be copied below.
    if (!image.isNull()) {
      qr_ = new QrView(kQrSide, 0, 0);
      qr_->setObjectName(QStringLiteral("menuQR"));
      qr_->setImage(image);
      qr_->setAccessibleName(*pairing);
      q->addWidget(qr_, 0, Qt::AlignHCenter);
    }
    auto* copy = new QToolButton;
    copy->setObjectName(QStringLiteral("copyLink"));
    copy->setAutoRaise(true);
    copy->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    copy->setIcon(SymbolIcon::icon(QStringLiteral("doc.on.doc"), palette().color(QPalette::ButtonText)));
    copy->setText(L("复制链接"));
    copy->setAccessibleName(copy->text());
    applyTextStyle(copy, TextStyle::caption);
    auto clipboard = services_.clipboard;
    // The handler keeps its own copy of the link. A new pairing changes the signature, which
    // builds a new button with the new link.
    const QString text = *pairing;
    connect(copy, &QToolButton::clicked, this, [clipboard, text] {
      if (clipboard) clipboard->setText(text);
    });
    q->addWidget(copy, 0, Qt::AlignHCenter);
    col->addWidget(qrSection);
  }
  const auto key = state_.activeConnectionKey();
  // A key that is present but empty gets no section either, since there would be nothing to show
  // or copy.
  if (key && !key->isEmpty()) {
    col->addWidget(menuDivider());
    auto* keySection = new QWidget;
    keySection->setObjectName(QStringLiteral("keySection"));
    auto* k = new QVBoxLayout(keySection);
    k->setContentsMargins(0, 0, 0, 0);
    k->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->addWidget(kitLabel(L("连接密钥"), TextStyle::caption, TextTone::secondary));
    row->addStretch(1);
    auto* edit = new QToolButton;
    edit->setObjectName(QStringLiteral("editKey"));
    edit->setAutoRaise(true);
    edit->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    edit->setIcon(SymbolIcon::icon(QStringLiteral("pencil"), palette().color(QPalette::ButtonText)));
    edit->setText(L("自定义"));
    edit->setAccessibleName(edit->text());
    applyTextStyle(edit, TextStyle::caption2);
    connect(edit, &QToolButton::clicked, this, &MenuBarView::openKeyEditor);
    row->addWidget(edit);
    k->addLayout(row);
    AgentState* s = &state_;
    // The box works on the state directly, so renewing here takes the same path as in KeyControls.
    // The reveal flag outlasts a rebuild of the body and is cleared in hideEvent().
    keyBox_ = new ConnectionKeyBox(
        *key, state_.canRotateConnectionKey(), [s] { rotateConnectionKey(*s); },
        Binding<bool>{[s] { return s->keyRevealed(); }, [s](bool on) { s->setKeyRevealed(on); }}, true,
        services_.ownerCheck, services_.clipboard);
    k->addWidget(keyBox_);
    col->addWidget(keySection);
  }
}

// Does nothing without an owner check. The dialog is built inside the callback, because it shows
// the stored key, and only if the view still exists by then.
void MenuBarView::openKeyEditor() {
  if (!services_.ownerCheck) return;
  QPointer<MenuBarView> self(this);
  runOwnerChecked(*services_.ownerCheck, L("修改连接密钥需要验证身份"), [self] {
    if (!self) return;
    auto& st = self->state_;
    auto* dialog = new QDialog(self->window());
    dialog->setObjectName(QStringLiteral("keyEditor"));
    // Accepting and rejecting both close the dialog, which then deletes itself with its field and
    // buttons.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(L("自定义连接密钥"));
    dialog->setFixedWidth(360);
    auto* col = new QVBoxLayout(dialog);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(12);
    col->addWidget(kitLabel(L("自定义连接密钥"), TextStyle::headline));
    col->addWidget(new WrappingLabel(L("留空则使用随机密钥。修改后服务会重启以生效。"), TextStyle::caption, TextTone::secondary));
    auto* field = new SecretField(self->services_.ownerCheck, dialog);
    field->setObjectName(QStringLiteral("customKeyInput"));
    field->setPlaceholderText(L("连接密钥"));
    field->setGeneratedText(st.customKey());  // the owner was just asked
    col->addWidget(field);
    auto* row = new QHBoxLayout;
    // Offered only if renewal is allowed when the dialog opens; rotateConnectionKey() checks again
    // on the click.
    if (st.canRotateConnectionKey()) {
      auto* random = new QPushButton(L("随机更换"));
      random->setObjectName(QStringLiteral("randomKey"));
      // Push buttons in a dialog are auto-default and would take over Return when focused; turned
      // off here and on the cancel button, it leaves Return to the save button.
      random->setAutoDefault(false);
      connect(random, &QPushButton::clicked, dialog, [dialog, s = &st] {
        rotateConnectionKey(*s);
        // Closes without saving, since accepting the field's text would store it as a custom key
        // in place of the random one.
        dialog->reject();
      });
      row->addWidget(random);
    }
    row->addStretch(1);
    auto* cancel = new QPushButton(L("取消"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto* save = new QPushButton(L("保存"));
    save->setObjectName(QStringLiteral("saveButton"));
    save->setDefault(true);
    connect(save, &QPushButton::clicked, dialog, [dialog, field, s = &st] {
      // Passing true keeps the separate key required; an empty field goes back to the random key.
      s->saveKeyConfig(true, field->text());
      dialog->accept();
    });
    row->addWidget(cancel);
    row->addWidget(save);
    col->addLayout(row);
    self->editor_ = dialog;
    self->editorField_ = field;
    // open() returns at once, so the callback ends while the dialog is still up. The button
    // handlers therefore capture the state's address and the dialog by value, not the local
    // variables.
    dialog->open();
  });
}

// Renews what may have gone stale while the panel was hidden, then draws it, even if none of the
// three calls signals a change.
void MenuBarView::appear() {
  state_.refreshPermissions();
  state_.refreshInterfaces();
  state_.refreshHelperStatus();
  refresh();
}

void MenuBarView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, as when a window is restored; only a show
  // requested by the program counts as opening the panel.
  if (!event->spontaneous()) appear();
}

void MenuBarView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Masks the key, so that the next opening does not start with it readable. A hide coming from
  // the window system leaves it as it was.
  if (!event->spontaneous()) state_.setKeyRevealed(false);
}

MenuBarDropDown::MenuBarDropDown(AgentState& state, PanelServices services, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      view_(new MenuBarView(state, std::move(services), this)) {
  setObjectName(QStringLiteral("MenuBarDropDown"));
  setWindowTitle(QStringLiteral("Brolvane Vurn Panel"));  // never shown: the window has no frame
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(view_);
  // Ties the window's size to the view's size hint, so it grows and shrinks as the QR and key
  // sections come and go, and the user cannot resize it.
  l->setSizeConstraint(QLayout::SetFixedSize);
  setAutoFillBackground(true);
  // Hidden when the application loses the focus (not while one of its own windows, the
  // key editor or the owner's password question, has it), once one of its windows had it
  // since the panel was shown: X reports the loss of the focus of a panel put away with
  // Escape only some time later (Qt waits for a focus that may follow), which on a busy
  // machine comes after a click has brought the panel back.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
    // A null window means that focus has left the application's windows, which does not count. Any
    // window of the application does, not just the panel's.
    if (window && isVisible()) focusedSinceShown_ = true;
  });
  connect(qApp, &QApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s != Qt::ApplicationActive && isVisible() && focusedSinceShown_) hide();
  });
}

void MenuBarDropDown::showEvent(QShowEvent* event) {
  // Each showing starts anew, so a focus loss left over from the previous one cannot hide the
  // panel before it has had the focus itself.
  focusedSinceShown_ = false;
  QWidget::showEvent(event);
}

// Hides a visible panel, otherwise places it centred under the icon, or at the mouse pointer if
// the icon's geometry is unknown. With a 300 x 400 panel on a 1920 x 1080 screen, a 24 px icon at
// (1800, 0) gives x = 1811 - 150 = 1661, clamped to 1619, and y = 23 + 4 = 27.
void MenuBarDropDown::toggleAt(const QRect& iconGeometry) {
  if (isVisible()) {
    hide();
    return;
  }
  // The body may have changed while the panel was hidden, so the size is settled before the
  // position is worked out from it.
  adjustSize();
  const QPoint anchor = iconGeometry.isValid() ? iconGeometry.center() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  const QSize size = sizeHint();
  int x = anchor.x() - size.width() / 2;
  int y = iconGeometry.isValid() ? iconGeometry.bottom() + 4 : anchor.y();
  // Flips the panel above the icon when it would run past the bottom: for a 400 px panel and an
  // icon whose top is at 1050, y becomes 1050 - 400 - 4 = 646.
  if (y + size.height() > avail.bottom()) y = (iconGeometry.isValid() ? iconGeometry.top() : anchor.y()) - size.height() - 4;
  // std::clamp needs an upper bound not below the lower one. The inner max ensures that for a
  // panel larger than the screen, which then starts at the left or top edge.
  x = std::clamp(x, avail.left(), std::max(avail.left(), avail.right() - size.width()));
  y = std::clamp(y, avail.top(), std::max(avail.top(), avail.bottom() - size.height()));
  move(x, y);
  show();
  raise();
  // The panel needs the focus to receive Escape, and without having had it, it would not hide when
  // the user turns to another application.
  activateWindow();
}

void MenuBarDropDown::keyPressEvent(QKeyEvent* event) {
  // Escape puts the panel away, as it closes a sheet.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  // Other keys, and Escape with a modifier held, get the default handling.
  QWidget::keyPressEvent(event);
}
