#include "ui/OwnerPasswordDialog.hpp"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <optional>

#include "ui/Localization.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/ScreenFit.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

// Why a typed password was not taken; none when the verdict ends the question.
std::optional<QString> refusalText(PasswordVerdict verdict) {
  switch (verdict) {
    case PasswordVerdict::wrong: return L("密码不正确，请重试。");
    case PasswordVerdict::expired: return L("密码已过期：请先修改密码，再重试。");
    case PasswordVerdict::accountRefused: return L("此账户目前不能用于验证身份（可能已过期或被停用）。");
    case PasswordVerdict::serviceFailed: return L("身份验证服务无法检查密码，请稍后重试。");
    case PasswordVerdict::allowed:
    case PasswordVerdict::unavailable: return std::nullopt;
  }
  return std::nullopt;
}

// The window the question is about: the one the user works in, else the one just
// clicked (the pointer is still over it; without a window manager a click gives no
// window the keyboard), else the main window.
QWidget* askingWindow() {
  if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active->window();
  if (QWidget* under = QApplication::widgetAt(QCursor::pos()); under && under->isVisible()) return under->window();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("mainWindow") && w->isVisible()) return w;
  return nullptr;
}
}  // namespace

void askOwnerPassword(const QString& reason, SystemOwnerCheck::PasswordCheck check,
                      std::function<void(OwnerCheck::Outcome)> answer) {
  QWidget* over = askingWindow();
  auto* dialog = new QDialog(over);
  dialog->setObjectName(QStringLiteral("ownerPasswordDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const QString title = L("验证身份");
  dialog->setWindowTitle(title);
  auto* col = new QVBoxLayout(dialog);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(10);
  // The title again inside, whole, wherever the window manager cuts its title bar.
  QLabel* heading = kitLabel(title, TextStyle::headline);
  heading->setObjectName(QStringLiteral("ownerPasswordTitle"));
  col->addWidget(heading);
  auto* text = new WrappingLabel(reason, TextStyle::body);
  text->setObjectName(QStringLiteral("ownerPasswordReason"));
  col->addWidget(text);
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("ownerPassword"));
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(L("输入密码"));
  field->setAccessibleName(field->placeholderText());
  field->setFont(kitFont(TextStyle::body));
  col->addWidget(field);
  auto* message = new WrappingLabel(QString(), TextStyle::caption, TextTone::secondary);
  message->setObjectName(QStringLiteral("ownerPasswordMessage"));
  message->hide();
  col->addWidget(message);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setText(L("好"));
  ok->setAccessibleName(ok->text());
  ok->setEnabled(false);
  QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
  cancel->setText(L("取消"));
  cancel->setAccessibleName(cancel->text());
  col->addWidget(buttons);
  // Wide enough for the title in the window manager's title bar, and for the reason on
  // one line up to 560 px; the wrapping texts get the height their width needs (a window's
  // layout does not ask its labels for that by itself).
  const QMargins m = col->contentsMargins();
  const int width = std::max({400, dialog->fontMetrics().horizontalAdvance(title) + 200,
                              std::min(560, text->sizeHint().width() + m.left() + m.right())});
  dialog->setFixedWidth(width);
  auto fit = [dialog, text, message, room = width - m.left() - m.right()] {
    for (WrappingLabel* label : {text, message}) label->setMinimumHeight(label->heightForWidth(room));
    dialog->adjustSize();
  };
  fit();

  auto once = std::make_shared<std::function<void(OwnerCheck::Outcome)>>(std::move(answer));
  auto checking = std::make_shared<bool>(false);
  auto say = [message, fit](const QString& text, bool wrong) {
    message->setText(text);
    QPalette p = message->palette();
    p.setColor(QPalette::WindowText, wrong ? SystemColor::red() : kitTextColor(p, TextTone::secondary));
    message->setPalette(p);
    message->show();
    fit();
  };
  QObject::connect(field, &QLineEdit::textChanged, ok,
                   [ok, checking](const QString& typed) { ok->setEnabled(!typed.isEmpty() && !*checking); });
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [=] {
    if (*checking || field->text().isEmpty()) return;
    *checking = true;
    const QString password = field->text();
    field->clear();
    field->setEnabled(false);
    ok->setEnabled(false);
    say(L("正在验证…"), false);
    QPointer<QDialog> guard(dialog);
    check(password, [=](PasswordVerdict verdict) {
      if (!guard) return;  // closed meanwhile: it has answered `cancelled`
      *checking = false;
      if (const std::optional<QString> why = refusalText(verdict)) {
        say(*why, true);
        field->setEnabled(true);
        field->setFocus(Qt::OtherFocusReason);
        return;
      }
      if (auto done = std::exchange(*once, {}))
        done(verdict == PasswordVerdict::allowed ? OwnerCheck::Outcome::allowed : OwnerCheck::Outcome::unavailable);
      dialog->close();
    });
  });
  QObject::connect(dialog, &QObject::destroyed, [once] {
    if (auto done = std::exchange(*once, {})) done(OwnerCheck::Outcome::cancelled);
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  dialog->open();
  // Centred over its window, frame over frame (Qt's own placement guesses the frame).
  keepCentredOver(dialog, over);
  field->setFocus(Qt::OtherFocusReason);
}
