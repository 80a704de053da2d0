/*
 * Draws the application icon with a painted shadow and builds the pane around it: name, version
 * button, update section and, when a state is given, a language card. The constructor makes the
 * widgets for all update phases at once; from then on refresh alone decides which are visible and
 * what they say. The check button goes straight to the pane's own UpdateChecker, whose changed
 * signal leads back to refresh, which reads the new phase. The copied mark on the version button
 * is set by a click and dropped at the next show.
 */
#include "mainwindow/AboutPane.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "cloud/UpdateChecker.hpp"
#include "panel/AboutPage.hpp"
#include "panel/LanguageMenu.hpp"
#include "panel/PanelFooter.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/urls/UrlOpener.hpp"
#include "ui/CentredColumn.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/GlassSection.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/SystemColors.hpp"
#include "ui/kit/AppIcon.hpp"

namespace {

constexpr const char* kProductName = "Brolvane Vurn";
constexpr int kNamePixelSize = 26;

// QLabel paints its text in the WindowText role, so only that role is changed, on a copy of the
// label's palette. The colour is fixed at creation; refresh changes the text of such a label but
// not its colour.
QLabel* tinted(const QString& text, TextStyle style, const QColor& color) {
  QLabel* l = kitLabel(text, style);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

}  // namespace

// ---- AppIconView ----

AppIconView::AppIconView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("appIcon"));
  setFixedSize(sizeHint());
}

// Room for the icon and its shadow: 96 + 2 × 12 = 120 wide, and 8 + 96 + 12 + 5 = 121 high. The
// shadow is shifted down, so the offset is added at the bottom only.
QSize AppIconView::sizeHint() const {
  return QSize(kSide + 2 * kShadowRadius, kTopPadding + kSide + kShadowRadius + kShadowOffsetY);
}

QRect AppIconView::iconRect() const { return QRect(kShadowRadius, kTopPadding, kSide, kSide); }

void AppIconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF icon(iconRect());
  // The shadow: the icon's shape, offset down and spread over its radius in fading rings.
  p.setPen(Qt::NoPen);
  const QRectF shadow = icon.translated(0, kShadowOffsetY);
  // Rings are painted from the widest inwards and overlap, so the shadow builds up towards the
  // icon. Ring i reaches i / 2 px beyond the shadow's shape: 6 px at i = 12, where t = 1/13 gives
  // alpha 0, and half a pixel at i = 1, where t = 12/13 gives int(51 × 0.852 / 4) = 10.
  for (int i = kShadowRadius; i >= 1; --i) {
    const qreal t = 1.0 - qreal(i) / (kShadowRadius + 1);
    p.setBrush(QColor(0, 0, 0, int(255 * kShadowOpacity * t * t / 4)));
    p.drawPath(Glass::continuousRoundedRect(shadow.adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0), kRadius + i / 2.0));
  }
  // The core has the full alpha of 51. Only a strip of it shows below the icon: it ends at y = 8 +
  // 96 + 5 - 2 = 107, the icon at 104.
  p.setBrush(QColor(0, 0, 0, int(255 * kShadowOpacity)));
  p.drawPath(Glass::continuousRoundedRect(shadow.adjusted(2, 2, -2, -2), kRadius));
  // The icon, clipped to its rounded shape.
  const QPainterPath shape = Glass::continuousRoundedRect(icon, kRadius);
  // The base colour goes in first, so transparent parts of the icon's picture show it rather than
  // the shadow painted just before.
  p.setClipPath(shape);
  p.fillPath(shape, palette().color(QPalette::Base));
  const QPixmap pm = AppIcon::pixmap(kSide, devicePixelRatioF());
  // pm.size() counts device pixels, so the source rectangle covers the whole pixmap at any scale;
  // at a ratio of 2, a 192 × 192 picture would be drawn into the 96 × 96 square.
  p.drawPixmap(icon, pm, QRectF(QPointF(0, 0), QSizeF(pm.size())));
}

// ---- AboutPane ----

AboutPane::AboutPane(PanelServices services, AgentState* state, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), updater_(new UpdateChecker(services_.defaults, this)) {
  // services_ is declared before updater_ and so is filled first; the checker takes its defaults
  // from the member, since the parameter has already been moved from.
  setObjectName(QStringLiteral("AboutPane"));
  setAccessibleName(L("关于"));
  column_ = new QWidget;
  column_->setObjectName(QStringLiteral("aboutColumn"));
  column_->setMaximumWidth(kMaxWidth);
  auto* stack = new QVBoxLayout(column_);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(kSpacing);

  icon_ = new AppIconView;
  stack->addWidget(icon_, 0, Qt::AlignHCenter);

  auto* nameBox = new QVBoxLayout;
  nameBox->setSpacing(6);
  auto* name = new QLabel(QString::fromLatin1(kProductName));
  name->setObjectName(QStringLiteral("productName"));
  name->setTextFormat(Qt::PlainText);
  QFont nameFont = kitFont(TextStyle::title3);
  nameFont.setPixelSize(kNamePixelSize);
  nameFont.setBold(true);
  name->setFont(nameFont);
  name->setAccessibleName(name->text());
  nameBox->addWidget(name, 0, Qt::AlignHCenter);
  version_ = new QPushButton;
  version_->setObjectName(QStringLiteral("versionButton"));
  version_->setFlat(true);
  version_->setFont(kitFont(TextStyle::caption));
  version_->setIconSize(QSize(11, 11));
  version_->setCursor(Qt::PointingHandCursor);
  QPalette secondary = version_->palette();
  secondary.setColor(QPalette::ButtonText, kitTextColor(secondary, TextTone::secondary));
  version_->setPalette(secondary);
  nameBox->addWidget(version_, 0, Qt::AlignHCenter);
  stack->addLayout(nameBox);

  // The description and the closing line are empty texts.
  QLabel* description = kitLabel(QString(), TextStyle::callout, TextTone::secondary);
  description->setObjectName(QStringLiteral("description"));
  description->setAlignment(Qt::AlignHCenter);
  stack->addWidget(description);

  auto* updates = new QWidget;
  auto* updatesColumn = new QVBoxLayout(updates);
  updatesColumn->setContentsMargins(0, 0, 0, 0);
  updatesColumn->setSpacing(10);
  // The update row: one of these by the checker's phase.
  auto* updateRow = new QWidget;
  updateRow->setObjectName(QStringLiteral("aboutUpdateRow"));
  // All five phase widgets sit in this one column. A hidden widget takes no room in a Qt layout,
  // so the row is as high as the one that refresh leaves visible.
  auto* rows = new QVBoxLayout(updateRow);
  rows->setContentsMargins(0, 0, 0, 0);
  idle_ = new WrappingLabel(L("点击下方按钮检查是否有新版本。"), TextStyle::caption, TextTone::secondary);
  rows->addWidget(idle_);
  checking_ = new QWidget;
  auto* checkingRow = new QHBoxLayout(checking_);
  checkingRow->setContentsMargins(0, 0, 0, 0);
  checkingRow->setSpacing(6);
  checkingRow->addWidget(new Spinner(12));
  checkingRow->addWidget(kitLabel(L("正在检查更新…"), TextStyle::caption));
  checkingRow->addStretch(1);
  rows->addWidget(checking_);
  upToDate_ = new QWidget;
  auto* upToDateRow = new QHBoxLayout(upToDate_);
  upToDateRow->setContentsMargins(0, 0, 0, 0);
  upToDateRow->setSpacing(4);
  upToDateRow->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 11, SystemColor::green()));
  upToDateRow->addWidget(tinted(L("已是最新版本"), TextStyle::caption, SystemColor::green()));
  upToDateRow->addStretch(1);
  rows->addWidget(upToDate_);
  auto* failedLabel = new WrappingLabel(QString(), TextStyle::caption, TextTone::secondary);
  failedLabel->setObjectName(QStringLiteral("failedText"));
  failedLabel->setMaximumHeight(2 * failedLabel->fontMetrics().lineSpacing());  // at most 2 lines
  failed_ = failedLabel;
  rows->addWidget(failed_);
  available_ = new QWidget;
  auto* availableRow = new QHBoxLayout(available_);
  availableRow->setContentsMargins(0, 0, 0, 0);
  availableRow->setSpacing(8);
  availableText_ = tinted(QString(), TextStyle::caption, SystemColor::orange());
  availableText_->setObjectName(QStringLiteral("availableText"));
  availableRow->addWidget(availableText_);
  auto* download = new QPushButton(L("前往下载"));
  download->setObjectName(QStringLiteral("download"));
  download->setAccessibleName(download->text());
  download->setFont(kitFont(TextStyle::caption));
  connect(download, &QPushButton::clicked, this, &AboutPane::download);
  availableRow->addWidget(download);
  availableRow->addStretch(1);
  rows->addWidget(available_);
  updatesColumn->addWidget(updateRow);
  check_ = new QPushButton(L("检查更新"));
  check_->setObjectName(QStringLiteral("checkForUpdates"));
  check_->setAccessibleName(check_->text());
  check_->setFont(kitFont(TextStyle::body));
  check_->setMinimumHeight(check_->sizeHint().height());
  updatesColumn->addWidget(check_, 0, Qt::AlignLeft);
  auto* section = new GlassSection(L("更新"), QStringLiteral("arrow.down.circle"), updates);
  section->setObjectName(QStringLiteral("updateSection"));
  stack->addWidget(section);
  if (state) stack->addWidget(languageCard(*state));

  QLabel* closing = kitLabel(QString(), TextStyle::caption2, TextTone::tertiary);
  closing->setObjectName(QStringLiteral("closingLine"));
  stack->addWidget(closing, 0, Qt::AlignHCenter);
  stack->addStretch(1);

  QScrollArea* scroll = centredColumnScroll(column_, false);
  scroll->setObjectName(QStringLiteral("aboutScroll"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(scroll);

  connect(version_, &QPushButton::clicked, this, &AboutPane::copyVersion);
  connect(check_, &QPushButton::clicked, updater_, &UpdateChecker::check);
  connect(updater_, &UpdateChecker::changed, this, &AboutPane::refresh);
  // The first call fills in texts and hides rows, and has to come last: refresh uses widget
  // pointers that have no value until the code above sets them.
  refresh();
}

AboutPane::~AboutPane() = default;

void AboutPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // No timer takes the tick away; it stays until the pane is next shown, and refresh has to follow
  // for the button to change.
  copiedBuild_ = false;
  refresh();
}

void AboutPane::copyVersion() {
  if (services_.clipboard) services_.clipboard->setText(AboutPage::versionText());
  copiedBuild_ = true;
  refresh();
}

void AboutPane::download() {
  // The phase is read at the click and not remembered from the last refresh. The pointer reaches
  // into the checker's own variant and is null in any other phase, so it is used at once and not
  // kept.
  const auto* available = std::get_if<UpdatePhase::Available>(&updater_->phase());
  if (!available || !PanelFooter::downloadAllowed(available->url) || !services_.urls) return;
  services_.urls->open(QUrl(available->url));
}

void AboutPane::refresh() {
  const QString versionLine = L("版本") + QLatin1Char(' ') + AboutPage::versionText();
  version_->setText(versionLine);
  version_->setAccessibleName(versionLine);
  version_->setIcon(SymbolIcon::icon(copiedBuild_ ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"),
                                     kitTextColor(palette(), TextTone::secondary)));
  version_->setProperty("symbol", copiedBuild_ ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"));
  version_->setToolTip(copiedBuild_ ? L("已复制") : L("点击复制版本号"));

  const UpdateChecker::Phase& phase = updater_->phase();
  // Off during a check, so a second click cannot start another; on again after a failure, so the
  // user can retry.
  check_->setEnabled(!std::holds_alternative<UpdatePhase::Checking>(phase));
  const auto* failed = std::get_if<UpdatePhase::Failed>(&phase);
  const auto* available = std::get_if<UpdatePhase::Available>(&phase);
  // A variant holds one alternative at a time, so at most one of these five rows is visible.
  idle_->setVisible(std::holds_alternative<UpdatePhase::Idle>(phase));
  checking_->setVisible(std::holds_alternative<UpdatePhase::Checking>(phase));
  upToDate_->setVisible(std::holds_alternative<UpdatePhase::UpToDate>(phase));
  failed_->setVisible(failed != nullptr);
  available_->setVisible(available != nullptr);
  if (failed) failed_->setText(L("检查更新失败：") + failed->reason);
  if (available) {
    availableText_->setText(L("发现新版本") + QLatin1Char(' ') + available->version);
    availableText_->setAccessibleName(availableText_->text());
  }
}
