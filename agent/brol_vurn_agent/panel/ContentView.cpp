/*
 * Builds the host control panel as one column that shows either the landing or a single page. The
 * constructor lays out the landing for its variant and connects AgentState's signals to refresh(),
 * which pushes the current state into the parts that exist. Parts and pages ask for navigation
 * through signals, and setPage() swaps the widget in the column. Showing the panel runs appear()
 * and starts the polling timer; hiding it stops the timer and masks the key. A language change
 * throws the landing away and builds it again, so pointers into it are valid just until then.
 */
#include "panel/ContentView.hpp"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QShowEvent>
#include <QHideEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "host/AgentState.hpp"
#include "panel/CloudAccountPage.hpp"
#include "panel/ControlSections.hpp"
#include "panel/KeyControls.hpp"
#include "panel/PairingBlock.hpp"
#include "panel/QrCode.hpp"
#include "panel/ServiceStatus.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Discard.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/AppIcon.hpp"
#include "ui/kit/GlassIconBadge.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/GlassSection.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

// Drawn through QString::fromLatin1 in both landings and not passed through L(), so it stays the
// same in each language and must keep to Latin-1 characters.
constexpr const char* kProductName = "Brolvane Vurn";

// A plain QFrame line is drawn in the widget's foreground colour, so giving it the Mid role is
// what makes the line muted instead of text-coloured. The caller's layout takes ownership.
QFrame* panelDivider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

}  // namespace

// The initialisers depend on the member order in the class: stackLayout_ is built on stack_, so
// stack_ has to stay declared before it.
ContentView::ContentView(Variant variant, AgentState& state, PanelServices services, QWidget* parent)
    : QWidget(parent),
      variant_(variant),
      state_(state),
      services_(std::move(services)),
      stack_(new QWidget(this)),
      stackLayout_(new QVBoxLayout(stack_)),
      refreshTimer_(new QTimer(this)),
      cloudForm_(std::make_shared<CloudFormState>()) {
  setObjectName(QStringLiteral("ContentView"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  // The landing and the open page share one column, only one of them shown: the column
  // is as tall as the one shown (a short page does not take the landing's height, which
  // the scroll area would otherwise offer below it, empty).
  stackLayout_->setContentsMargins(0, 0, 0, 0);
  root->addWidget(stack_);
  // A page shorter than the room it has stays at the top, its rows together.
  root->addStretch(1);
  // The 16 px margins count inside these widths: the menu leaves 320 - 32 = 288 px for its
  // content, the window at most 640 - 32 = 608 px.
  if (variant_ == Variant::menu) {
    setFixedWidth(kMenuWidth);
  } else {
    setMaximumWidth(kWindowMaxWidth);
  }
  // The landing has to exist before the signals are connected and refresh() runs, because
  // refresh() uses the warning boxes, the scan block and the open content without a null check.
  buildLanding();
  refreshTimer_->setInterval(kRefreshMs);
  // Qt's default coarse timer may be off by 5 %, here 75 ms of the 1500. The timer is not started
  // here: showEvent() does that, so a panel that was never shown does not poll.
  refreshTimer_->setTimerType(Qt::PreciseTimer);
  connect(refreshTimer_, &QTimer::timeout, this, &ContentView::tick);
  connect(&state_, &AgentState::changed, this, &ContentView::refresh);
  connect(&state_, &AgentState::viewersChanged, this, &ContentView::refresh);
  refresh();
}

ContentView::~ContentView() = default;

// Both builders leave their result in landing_ without a parent; inserting it into the layout
// makes stack_ its owner. It is called again after a language change, when the old landing is
// already gone.
void ContentView::buildLanding() {
  if (variant_ == Variant::window) {
    buildWindowLanding();
  } else {
    buildCompactLanding();
  }
  stackLayout_->insertWidget(0, landing_);
}

// The order matters. The open page is closed first and the old landing taken out, then the
// pointers into it are dropped, and after that the new landing is built and the page opened again
// on top. No refresh() may run between clearing the pointers and buildLanding(), since some of
// them are used unchecked.
void ContentView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  // The landing and the page on screen are built again with the texts in the new
  // language; the account page's forms keep what was typed.
  const std::optional<Page> page = page_;
  // page was copied above because this call overwrites page_; without the copy there would be
  // nothing to reopen.
  setPage(std::nullopt);
  stackLayout_->removeWidget(landing_);
  discardWidget(landing_);
  // parts_ holds plain pointers to widgets owned by the landing, so it has to be emptied together
  // with it. The pointers below are reset because a builder sets just those of its own variant,
  // and refresh() takes a non-null one as present.
  parts_.clear();
  pill_ = nullptr;
  headerDot_ = nullptr;
  accountButton_ = nullptr;
  hero_ = nullptr;
  switchRow_ = nullptr;
  statusRow_ = nullptr;
  screenWarning_ = nullptr;
  inputWarning_ = nullptr;
  scanBlock_ = nullptr;
  openContent_ = nullptr;
  closedConfig_ = nullptr;
  shareRow_ = nullptr;
  shareButton_ = nullptr;
  shareNote_ = nullptr;
  controlSection_ = nullptr;
  systemSection_ = nullptr;
  buildLanding();
  setPage(page);
  // The panel itself is not shown anew here, so appear() does not run and the new landing parts
  // have to be told that they are on screen. The reopened page was told by setPage().
  if (isVisible())
    for (auto* part : parts_) part->panelAppeared();
  refresh();
}

// Registers a landing part for two things: panelAppeared() when the panel shows, and navigation.
// Pages do not go through here, as setPage() connects them itself and appear() reaches them
// through pageWidget_.
void ContentView::adoptPart(PanelPart* part) {
  parts_.push_back(part);
  connect(part, &PanelPart::openRequested, this, [this](PanelPage page) {
    if (!page_) setPage(page);  // landing parts navigate only while the landing shows
  });
}

// Builds the wide landing: icon hero, service card, connection section, control and system
// sections, and the quit button. Texts that depend on state are left to refresh(), which must
// follow.
void ContentView::buildWindowLanding() {
  landing_ = new QWidget;
  landing_->setObjectName(QStringLiteral("windowLanding"));
  auto* col = new QVBoxLayout(landing_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(18);

  // Icon hero.
  auto* hero = new QWidget;
  hero->setObjectName(QStringLiteral("iconHero"));
  auto* heroRow = new QHBoxLayout(hero);
  heroRow->setContentsMargins(4, 4, 4, 0);
  heroRow->setSpacing(18);
  auto* icon = new QLabel;
  icon->setObjectName(QStringLiteral("appIcon"));
  icon->setFixedSize(76, 76);
  icon->setPixmap(AppIcon::pixmap(76, devicePixelRatioF()));
  heroRow->addWidget(icon);
  auto* heroText = new QVBoxLayout;
  heroText->setSpacing(6);
  auto* name = new QLabel(QString::fromLatin1(kProductName));
  name->setObjectName(QStringLiteral("productName"));
  QFont nf = kitFont(TextStyle::title3);
  nf.setPixelSize(30);
  nf.setWeight(QFont::Bold);
  name->setFont(nf);
  heroText->addWidget(name);
  heroText->addWidget(new WrappingLabel(L("在 iPhone/iPad 上查看并控制这台电脑"), TextStyle::callout, TextTone::secondary));
  pill_ = new StatusPill(state_);
  // Aligned left so that the pill keeps its own width instead of being stretched over the text
  // column.
  heroText->addWidget(pill_, 0, Qt::AlignLeft);
  heroRow->addLayout(heroText, 1);
  col->addWidget(hero);

  hero_ = new ServiceHeroCard(state_, services_.clock);
  col->addWidget(hero_);

  // Connection method: the open content while the service is on, else the set-up.
  auto* connection = new QWidget;
  auto* connCol = new QVBoxLayout(connection);
  connCol->setContentsMargins(0, 0, 0, 0);
  connCol->setSpacing(12);
  openContent_ = new QWidget;
  openContent_->setObjectName(QStringLiteral("windowConnectionContent"));
  auto* openCol = new QVBoxLayout(openContent_);
  openCol->setContentsMargins(0, 0, 0, 0);
  openCol->setSpacing(12);
  screenWarning_ = new ScreenWarningBox(state_);
  inputWarning_ = new InputWarningBox;
  scanBlock_ = new ScanConnectBlock(variant_, state_, services_);
  adoptPart(scanBlock_);
  openCol->addWidget(screenWarning_);
  openCol->addWidget(inputWarning_);
  openCol->addWidget(scanBlock_);
  openCol->addWidget(new GlassRowDivider);
  shareRow_ = new QWidget;
  shareRow_->setObjectName(QStringLiteral("shareRow"));
  auto* shareLayout = new QHBoxLayout(shareRow_);
  shareLayout->setContentsMargins(0, 0, 0, 0);
  shareLayout->setSpacing(12);
  shareLayout->addWidget(new GlassIconBadge(QStringLiteral("square.and.arrow.up"), SystemColor::blue(), 30));
  auto* shareText = new QVBoxLayout;
  shareText->setSpacing(2);
  shareText->addWidget(new WrappingLabel(L("分享给其他账号"), TextStyle::callout));
  shareText->addWidget(new WrappingLabel(L("限时 · 可撤销 · 可仅观看，不泄露连接密钥"), TextStyle::caption, TextTone::secondary));
  shareLayout->addLayout(shareText, 1);
  shareLayout->addSpacing(12);
  shareButton_ = new QPushButton(L("管理分享…"));
  shareButton_->setObjectName(QStringLiteral("manageShares"));
  shareButton_->setAccessibleName(shareButton_->text());
  connect(shareButton_, &QPushButton::clicked, this, &ContentView::showShareSheet);
  shareLayout->addWidget(shareButton_);
  openCol->addWidget(shareRow_);
  shareNote_ = new WrappingLabel(L("分享链接需要登录账号（云端签发访客凭据）。"), TextStyle::caption, TextTone::secondary);
  shareNote_->setObjectName(QStringLiteral("shareNote"));
  openCol->addWidget(shareNote_);
  connCol->addWidget(openContent_);
  // The factory may return null, in which case nothing stands in for the open content while the
  // service is off; refresh() checks the pointer for that reason.
  closedConfig_ = makeClosedConfig(variant_, state_, services_, nullptr);
  if (closedConfig_) {
    adoptPart(closedConfig_);
    connCol->addWidget(closedConfig_);
  }
  auto* connectionSection = new GlassSection(L("连接方法"), QStringLiteral("qrcode"), connection);
  connectionSection->setObjectName(QStringLiteral("connectionSection"));
  col->addWidget(connectionSection);

  controlSection_ = new ControlSection(state_, services_);
  adoptPart(controlSection_);
  col->addWidget(new GlassSection(L("控制"), QStringLiteral("cursorarrow.rays"), controlSection_));
  // SystemSection is a plain QWidget and not a PanelPart, so it is not adopted: it gets no
  // panelAppeared() and opens no pages. refresh() updates it directly.
  systemSection_ = new SystemSection(state_, services_);
  col->addWidget(new GlassSection(L("显示 · 音频 · 电源"), QStringLiteral("slider.horizontal.3"), systemSection_));

  auto* quit = new QPushButton(SymbolIcon::icon(QStringLiteral("power"), Qt::white), L("退出应用"));
  quit->setObjectName(QStringLiteral("quitButton"));
  quit->setAccessibleName(quit->text());
  QFont qf = kitFont(TextStyle::body);
  qf.setWeight(QFont::DemiBold);
  quit->setFont(qf);
  quit->setMinimumHeight(34);
  QPalette qp = quit->palette();
  qp.setColor(QPalette::Button, SystemColor::red());
  qp.setColor(QPalette::ButtonText, Qt::white);
  quit->setPalette(qp);
  // An embedding program can supply its own way to quit; without one the Qt event loop is ended.
  connect(quit, &QPushButton::clicked, this, [this] {
    if (services_.quit) {
      services_.quit();
    } else {
      QCoreApplication::quit();
    }
  });
  col->addSpacing(4);
  col->addWidget(quit);
  col->addStretch(1);
}

// Builds the narrow landing: a header with status dot and account button, the service switch, the
// open content or the set-up, and a footer. It sets the same four unchecked pointers as the window
// landing (screenWarning_, inputWarning_, scanBlock_, openContent_), which refresh() relies on.
void ContentView::buildCompactLanding() {
  landing_ = new QWidget;
  landing_->setObjectName(QStringLiteral("compactPanel"));
  auto* col = new QVBoxLayout(landing_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  headerDot_ = new StatusDot(9);
  header->addWidget(headerDot_);
  header->addWidget(kitLabel(QString::fromLatin1(kProductName), TextStyle::headline));
  header->addStretch(1);
  // Created without text or icon; refresh() fills in both, since they depend on whether an account
  // is logged in.
  accountButton_ = new QPushButton;
  accountButton_->setObjectName(QStringLiteral("accountButton"));
  accountButton_->setFlat(true);
  accountButton_->setCursor(Qt::PointingHandCursor);
  applyTextStyle(accountButton_, TextStyle::caption);
  QPalette ap = accountButton_->palette();
  ap.setColor(QPalette::ButtonText, Glass::accent());
  accountButton_->setPalette(ap);
  connect(accountButton_, &QPushButton::clicked, this, [this] { setPage(Page::cloudAccount); });
  header->addWidget(accountButton_);
  col->addLayout(header);
  col->addWidget(panelDivider());
  switchRow_ = new ServiceSwitchRow(state_);
  col->addWidget(switchRow_);
  col->addWidget(panelDivider());

  openContent_ = new QWidget;
  openContent_->setObjectName(QStringLiteral("openContent"));
  auto* openCol = new QVBoxLayout(openContent_);
  openCol->setContentsMargins(0, 0, 0, 0);
  openCol->setSpacing(12);
  statusRow_ = new ConnectionStatusRow(state_);
  screenWarning_ = new ScreenWarningBox(state_);
  inputWarning_ = new InputWarningBox;
  scanBlock_ = new ScanConnectBlock(variant_, state_, services_);
  adoptPart(scanBlock_);
  openCol->addWidget(statusRow_);
  openCol->addWidget(screenWarning_);
  openCol->addWidget(inputWarning_);
  openCol->addWidget(scanBlock_);
  col->addWidget(openContent_);
  closedConfig_ = makeClosedConfig(variant_, state_, services_, nullptr);
  if (closedConfig_) {
    adoptPart(closedConfig_);
    col->addWidget(closedConfig_);
  }
  col->addWidget(panelDivider());
  // The footer is not kept in a member, so refresh() does not reach it; through parts_ it is still
  // told when the panel appears.
  if (auto* footer = makePanelFooter(state_, services_, nullptr)) {
    adoptPart(footer);
    col->addWidget(footer);
  }
  col->addStretch(1);
}

// Brings the landing in line with AgentState, from either signal or after a build. It works while
// a page covers the landing too, so closing the page shows current values. Parts that belong to
// one variant are tested for null.
void ContentView::refresh() {
  const bool on = state_.serviceEnabled();
  if (pill_) pill_->refresh();
  if (headerDot_) headerDot_->setColor(PanelStatus::shownColor(state_));
  if (accountButton_) {
    const bool in = state_.cloudLoggedIn();
    // A login without a known user name falls back to the generic account text, so the button is
    // not left blank.
    const QString text = in ? state_.cloudUsername().value_or(L("账号")) : L("登录以同步资料");
    accountButton_->setText(text);
    accountButton_->setAccessibleName(text);
    accountButton_->setIcon(SymbolIcon::icon(
        in ? QStringLiteral("person.crop.circle.badge.checkmark") : QStringLiteral("person.crop.circle"), Glass::accent()));
  }
  if (hero_) hero_->refresh();
  if (switchRow_) switchRow_->refresh();
  if (statusRow_) statusRow_->refresh();
  // Why serving ended (a desktop that cannot be served, or one that ended the sharing) is
  // told once, by the card; no permission is missing there.
  const auto failure = PanelStatus::failure(state_);
  const auto status = state_.activeStatus();
  // get_if points into status, a local copy, so the pointer stays good for the rest of this call.
  const auto* failed = std::get_if<AgentStatus::Failed>(&status);
  // With the screen not OK, a failure whose cause is error leaves ended false and the warning
  // shows; with another cause ended is true and the warning is hidden, leaving the explanation to
  // the card.
  const bool ended = failure && failed && failed->cause != AgentStatus::Failed::Cause::error;
  screenWarning_->setVisible(!state_.activeScreenOK() && !ended);
  screenWarning_->refresh();
  // A desktop that can only be watched is told whichever mode is picked.
  inputWarning_->setVisible(state_.desktopViewOnly() ||
                            (state_.allowControl() && !state_.activeInputOK() && !state_.desktopCannotBeShared()));
  // The box holds no AgentState, so the flag that selects its text is handed over here.
  inputWarning_->refresh(state_.desktopViewOnly());
  scanBlock_->refresh();
  openContent_->setVisible(on);
  // The opposite of the line above: with the service on the open content shows, with it off the
  // set-up does.
  if (closedConfig_) closedConfig_->setVisible(!on);
  if (shareButton_) shareButton_->setEnabled(state_.cloudLoggedIn() && services_.shareManagerSheet != nullptr);
  if (shareNote_) shareNote_->setVisible(!state_.cloudLoggedIn());
  if (controlSection_) controlSection_->refresh();
  if (systemSection_) systemSection_->refresh();
}

// Takes the current page out, then shows either the landing or a new page. A page whose factory
// returns null falls back to the landing with page_ cleared, so page() does not name a page that
// is not there.
void ContentView::setPage(std::optional<Page> page) {
  if (pageWidget_) {
    stackLayout_->removeWidget(pageWidget_);
    pageWidget_->hide();
    // The call often comes from a signal of this very page, so it cannot be deleted on the spot
    // while its own code is still running. It is hidden at once because the deletion waits for the
    // event loop.
    pageWidget_->deleteLater();
    pageWidget_ = nullptr;
  }
  page_ = page;
  if (!page) {
    showInStack(landing_);
    return;
  }
  PanelPart* part = nullptr;
  if (*page == Page::keyConfig) {
    part = new KeyConfigPage(state_, services_);
  } else if (*page == Page::cloudAccount) {
    // The page is new on each visit, but the form state is shared with this view, which is how
    // typed text outlives the page.
    part = new CloudAccountPage(state_, services_, cloudForm_);
  } else {
    part = makePanelPage(*page, variant_, state_, services_, nullptr);
  }
  if (!part) {
    page_.reset();
    showInStack(landing_);
    return;
  }
  pageWidget_ = part;
  // Only the page on screen may close itself or open another: a late answer of a page
  // that was left does nothing.
  connect(part, &PanelPart::closeRequested, this, [this, part] {
    if (pageWidget_ == part) setPage(std::nullopt);
  });
  connect(part, &PanelPart::openRequested, this, [this, part](PanelPage next) {
    if (pageWidget_ == part) setPage(next);
  });
  stackLayout_->addWidget(part);
  showInStack(part);
  // While the panel is hidden the page is not told here; appear() does it once the panel is shown.
  if (isVisible()) part->panelAppeared();
}

// The others are hidden before the new one is shown, so the column does not briefly take the
// height of both. Layout items without a widget are skipped.
void ContentView::showInStack(QWidget* widget) {
  for (int i = 0; i < stackLayout_->count(); ++i) {
    QWidget* w = stackLayout_->itemAt(i)->widget();
    if (w && w != widget) w->hide();
  }
  widget->show();
}

// Checks the same two conditions as the button's enabled state, so a call that arrives after a
// logout does nothing. open() returns at once, hence the sheet deletes itself on closing.
void ContentView::showShareSheet() {
  if (!services_.shareManagerSheet || !state_.cloudLoggedIn()) return;
  QDialog* sheet = services_.shareManagerSheet(state_, this);
  if (!sheet) return;
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->open();
}

// The state is read anew before the parts and the open page are told, and refresh() comes last, so
// the landing is drawn from what was just read even if no change was announced.
void ContentView::appear() {
  state_.setShowCursor(true);
  state_.refreshPermissions();
  state_.refreshInterfaces();
  state_.refreshHelperStatus();
  state_.refreshPowerState();
  for (auto* part : parts_) part->panelAppeared();
  if (auto* part = qobject_cast<PanelPart*>(pageWidget_)) part->panelAppeared();
  refresh();
}

// Draws nothing itself: what it finds reaches the screen through the signals of AgentState
// connected in the constructor. The helper is polled just in lock-screen mode.
void ContentView::tick() {
  state_.refreshPermissions();
  if (state_.lockScreenEnabled()) state_.refreshHelperStatus();
}

// Spontaneous events come from the window system, for example when a minimised window is restored.
// They are skipped here and in hideEvent(), so the timer's start and stop stay paired with the
// program's own showing and hiding.
void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  appear();
  refreshTimer_->start();
}

void ContentView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;
  refreshTimer_->stop();
  state_.setKeyRevealed(false);
}
