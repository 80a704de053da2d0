/*
 * Keeps one secret in a line edit beside an eye button, and decides whether the text may be shown.
 * storedUnseen_ marks text from the settings that the owner has not yet been checked for, and
 * revealed_ holds the current display. A click goes through toggleReveal(), which masks at once,
 * shows at once, or waits for the owner check; setRevealed() then updates echo mode, icon and
 * accessible name together.
 */
#include "panel/SecretField.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <utility>

#include "platform/owner/OwnerCheck.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/SymbolIcon.hpp"

SecretField::SecretField(std::shared_ptr<OwnerCheck> ownerCheck, QWidget* parent)
    : QWidget(parent), ownerCheck_(std::move(ownerCheck)), edit_(new QLineEdit(this)), eye_(new QToolButton(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  edit_->setEchoMode(QLineEdit::Password);
  eye_->setAutoRaise(true);
  eye_->setCursor(Qt::PointingHandCursor);
  eye_->setObjectName(QStringLiteral("secretEye"));
  row->addWidget(edit_, 1);
  row->addWidget(eye_);
  setRevealed(false);
  connect(eye_, &QToolButton::clicked, this, &SecretField::toggleReveal);
  // textEdited fires for user edits but not for setText(), so the two setters below set
  // storedUnseen_ themselves.
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // What the owner types is theirs to see; clearing the field forgets the stored value.
    if (text.isEmpty()) storedUnseen_ = false;
    emit textEdited(text);
  });
}

void SecretField::setStoredText(const QString& text) {
  edit_->setText(text);
  storedUnseen_ = !text.isEmpty();
  setRevealed(false);
}

// Leaves the echo mode alone: a field already revealed shows the new value straight away.
void SecretField::setGeneratedText(const QString& text) {
  edit_->setText(text);
  storedUnseen_ = false;
}

QString SecretField::text() const { return edit_->text(); }
void SecretField::setPlaceholderText(const QString& text) { edit_->setPlaceholderText(text); }
bool SecretField::revealed() const { return revealed_; }

void SecretField::toggleReveal() {
  if (revealed_) {
    setRevealed(false);
    return;
  }
  if (!storedUnseen_) {
    setRevealed(true);
    return;
  }
  if (!ownerCheck_) return;  // nobody to ask: the stored value stays masked
  // The answer may come after the field is destroyed; the QPointer is null by then.
  QPointer<SecretField> self(this);
  runOwnerChecked(*ownerCheck_, L("查看连接密钥需要验证身份"), [self] {
    if (!self) return;
    // Later reveals of this text skip the check, until setStoredText() sets the flag again.
    self->storedUnseen_ = false;
    self->setRevealed(true);
  });
}

void SecretField::setRevealed(bool on) {
  revealed_ = on;
  edit_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  const QString name = on ? QStringLiteral("eye.slash") : QStringLiteral("eye");
  eye_->setIcon(SymbolIcon::icon(name, palette().color(QPalette::WindowText)));
  eye_->setAccessibleName(on ? L("隐藏") : L("显示"));
  eye_->setToolTip(eye_->accessibleName());
}

void SecretField::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (revealed_) setRevealed(false);
}
