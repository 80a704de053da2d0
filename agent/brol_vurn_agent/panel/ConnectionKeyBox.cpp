/*
 * Draws the connection key on a single line, in clear or as bullets, between buttons to renew,
 * reveal and copy it. Whether it is shown lives in a Binding rather than in the widget. Revealing
 * the key, or copying it while masked, goes through the owner check first; hiding it or copying a
 * key already in view does not. Changes made through the box end in refresh(), which updates the
 * buttons and accessible name and repaints.
 */
#include "panel/ConnectionKeyBox.hpp"

#include <QFontDatabase>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <utility>

#include "platform/clipboard/Clipboard.hpp"
#include "platform/owner/OwnerCheck.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SymbolIcon.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {
constexpr int kButtonInset = 12;
constexpr int kRotateTopInset = 10;
constexpr qreal kRadius = 14;
// A fixed number of bullets, so the mask does not give away the length of the key.
const QString kBullets = QString(6, QChar(0x2022));

QToolButton* keyBoxButton(const QString& symbol, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(SymbolIcon::icon(symbol, SystemColor::green()));
  b->setIconSize(QSize(16, 16));
  return b;
}
}  // namespace

ConnectionKeyBox::ConnectionKeyBox(QString key, bool canRotate, std::function<void()> onRotate,
                                   Binding<bool> revealed, bool compact, std::shared_ptr<OwnerCheck> ownerCheck,
                                   std::shared_ptr<Clipboard> clipboard, QWidget* parent)
    : QWidget(parent),
      key_(std::move(key)),
      canRotate_(canRotate),
      onRotate_(std::move(onRotate)),
      revealed_(std::move(revealed)),
      compact_(compact),
      ownerCheck_(std::move(ownerCheck)),
      clipboard_(std::move(clipboard)),
      rotate_(keyBoxButton(QStringLiteral("arrow.clockwise"), this)),
      reveal_(keyBoxButton(QStringLiteral("eye"), this)),
      copy_(keyBoxButton(QStringLiteral("doc.on.doc"), this)) {
  setObjectName(QStringLiteral("ConnectionKeyBox"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rotate_->setObjectName(QStringLiteral("rotateKey"));
  rotate_->setToolTip(L("立即换一个新密钥，旧密钥失效；不影响设备身份与已授予的系统权限。"));
  rotate_->setAccessibleName(rotate_->toolTip());
  reveal_->setObjectName(QStringLiteral("toggleReveal"));
  copy_->setObjectName(QStringLiteral("copyKey"));
  copy_->setToolTip(L("复制密钥"));
  copy_->setAccessibleName(copy_->toolTip());
  // The box does not change key_ itself; a new key has to be handed in through setKey(). An empty
  // callback makes the click a no-op.
  connect(rotate_, &QToolButton::clicked, this, [this] {
    if (onRotate_) onRotate_();
  });
  connect(reveal_, &QToolButton::clicked, this, &ConnectionKeyBox::toggleReveal);
  connect(copy_, &QToolButton::clicked, this, &ConnectionKeyBox::copyKey);
  refresh();
}

// An unchanged key returns early and saves a repaint. The revealed state is left alone, so a new
// key set while revealed is shown in clear.
void ConnectionKeyBox::setKey(const QString& key) {
  if (key == key_) return;
  key_ = key;
  refresh();
}

void ConnectionKeyBox::setCanRotate(bool canRotate) {
  canRotate_ = canRotate;
  refresh();
}

QString ConnectionKeyBox::shownText() const { return revealed_.get() ? key_ : kBullets; }

// Longer keys get tighter letter spacing to fit on the line: 8 characters give 6, 9 give 3, 17
// give 1 and 25 give 0. The mask uses 6 whatever the key, so the spacing does not hint at its
// length.
qreal ConnectionKeyBox::trackingFor(bool revealed, const QString& key) {
  if (!revealed) return 6;
  const auto n = key.size();
  if (n <= 8) return 6;
  if (n <= 16) return 3;
  if (n <= 24) return 1;
  return 0;
}

qreal ConnectionKeyBox::tracking() const { return trackingFor(revealed_.get(), key_); }

void ConnectionKeyBox::toggleReveal() {
  if (revealed_.get()) {
    revealed_.set(false);
    refresh();
    return;
  }
  // Without a way to ask the owner the key stays masked.
  if (!ownerCheck_) return;
  // The check may finish after the box is gone. The binding is captured by copy so the result can
  // still be recorded, while the repaint is skipped if the box no longer exists.
  QPointer<ConnectionKeyBox> self(this);
  auto revealed = revealed_;
  runOwnerChecked(*ownerCheck_, L("查看连接密钥需要验证身份"), [self, revealed] {
    revealed.set(true);
    if (self) self->refresh();
  });
}

void ConnectionKeyBox::copyKey() {
  if (!clipboard_) return;
  if (revealed_.get()) {
    clipboard_->setText(key_);
    return;
  }
  if (!ownerCheck_) return;
  // Captured by copy so the callback does not need the box. The key copied is the one from the
  // moment of the click, even if setKey() replaces it during the check.
  auto clipboard = clipboard_;
  const QString key = key_;
  runOwnerChecked(*ownerCheck_, L("查看连接密钥需要验证身份"), [clipboard, key] { clipboard->setText(key); });
}

void ConnectionKeyBox::refresh() {
  const bool shown = revealed_.get();
  reveal_->setIcon(SymbolIcon::icon(shown ? QStringLiteral("eye.slash") : QStringLiteral("eye"), SystemColor::green()));
  reveal_->setToolTip(shown ? L("隐藏") : L("显示（需验证）"));
  reveal_->setAccessibleName(reveal_->toolTip());
  rotate_->setVisible(canRotate_);
  // Uses the displayed text, so a screen reader gets the bullets, not the key, while it is masked.
  setAccessibleName(shownText());
  place();
  update();
}

// The spacing is in absolute pixels, so it stays the same when paintEvent() shrinks the font.
QFont ConnectionKeyBox::keyFont() const {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(compact_ ? kCompact.fontSize : kFull.fontSize);
  f.setWeight(QFont::Black);
  f.setLetterSpacing(QFont::AbsoluteSpacing, tracking());
  return f;
}

QSize ConnectionKeyBox::sizeHint() const {
  const Sizes s = compact_ ? kCompact : kFull;
  return {200, s.minHeight + 2 * s.verticalPadding};
}

QSize ConnectionKeyBox::minimumSizeHint() const { return {120, sizeHint().height()}; }

void ConnectionKeyBox::resizeEvent(QResizeEvent*) { place(); }

// All three buttons take their size from the renew button, whose size hint is available even while
// it is hidden. It sits at the top left, with reveal centred vertically on the same edge and copy
// mirrored on the right.
void ConnectionKeyBox::place() {
  const QSize b = rotate_->sizeHint();
  rotate_->setGeometry(kButtonInset, kRotateTopInset, b.width(), b.height());
  reveal_->setGeometry(kButtonInset, (height() - b.height()) / 2, b.width(), b.height());
  copy_->setGeometry(width() - kButtonInset - b.width(), (height() - b.height()) / 2, b.width(), b.height());
}

void ConnectionKeyBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(Glass::continuousRoundedRect(QRectF(rect()), kRadius), SystemColor::withOpacity(SystemColor::green(), 0.12));
  // One line, shrunk (down to a fifth) to fit between the buttons.
  QFont f = keyFont();
  const QString text = shownText();
  // The text is centred, so the space for a button is taken off both sides. For a box 200 wide and
  // buttons 22 wide, 200 - 2 * (12 + 22 + 4) leaves 124.
  const int room = width() - 2 * (kButtonInset + rotate_->sizeHint().width() + 4);
  const int full = f.pixelSize();
  // Tries one pixel size after another and keeps the first that fits. From 30 the last size tried
  // is 7, as the loop stops at 30 / 5 = 6; text still too wide is drawn at that last size.
  for (int size = full; size > full / 5; --size) {
    f.setPixelSize(size);
    if (QFontMetrics(f).horizontalAdvance(text) <= room) break;
  }
  p.setFont(f);
  p.setPen(SystemColor::green());
  p.drawText(rect(), Qt::AlignCenter, text);
}
