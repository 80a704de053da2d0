/*
 * Puts a modal question with a fingerprint on screen and gives the user's choice to a callback,
 * since the caller does not wait. The two buttons do no more than accept or reject the dialog; the
 * callback is tied to the dialog's end, so the window's close button and a deletion take the same
 * route as a click. The callback is connected before the dialog opens.
 */
#include "terminal/HostKeyPrompt.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"

PromptButtons addPromptButtons(QDialog* dialog, QBoxLayout* column, bool connectIsDefault) {
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(L("取消"), dialog);
  cancel->setObjectName(QStringLiteral("cancel"));
  cancel->setAccessibleName(cancel->text());
  auto* connectButton = new QPushButton(L("连接"), dialog);
  connectButton->setObjectName(QStringLiteral("connect"));
  connectButton->setAccessibleName(connectButton->text());
  // Push buttons in a dialog are auto-default unless told otherwise, and the focused one then
  // becomes the default. With this off on both, moving the focus does not change which button is
  // the default.
  connectButton->setAutoDefault(false);
  cancel->setAutoDefault(false);
  (connectIsDefault ? connectButton : cancel)->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(connectButton);
  column->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(connectButton, &QPushButton::clicked, dialog, &QDialog::accept);
  return {cancel, connectButton};
}

void answerOnce(QDialog* dialog, std::function<void(bool accepted)> answer) {
  // Both connections below copy the lambda, so the callback sits behind a shared pointer: emptying
  // it through one copy empties it for the other.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(answer));
  auto reply = [pending](bool accepted) {
    if (!*pending) return;
    // Taken out and cleared before the call, so an answer that destroys the dialog cannot run a
    // second time. After "连接", finished gives true; the later deletion calls reply(false), which
    // stops at the check above.
    auto f = std::move(*pending);
    *pending = nullptr;
    f(accepted);
  };
  QObject::connect(dialog, &QDialog::finished, dialog, [reply](int result) { reply(result == QDialog::Accepted); });
  QObject::connect(dialog, &QObject::destroyed, [reply] { reply(false); });
}

QDialog* HostKeyPrompt::ask(QWidget* window, const QString& subtitle, const QString& fingerprint,
                            std::function<void(bool trusted)> answer) {
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QStringLiteral("hostKeyPrompt"));
  // The returned pointer dangles once the dialog has closed and been deleted; a caller that keeps
  // it needs a QPointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setWindowTitle(subtitle);
  dialog->setAccessibleName(subtitle);

  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* title = kitLabel(subtitle, TextStyle::headline);
  title->setObjectName(QStringLiteral("subtitle"));
  column->addWidget(title);
  auto* print = kitLabel(fingerprint, TextStyle::body);
  print->setObjectName(QStringLiteral("fingerprint"));
  // Starting from the label's own font keeps the size of its text style. The style hint lets Qt
  // pick another fixed-width font where the family is not installed.
  QFont mono = print->font();
  mono.setFamily(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  print->setFont(mono);
  print->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(print);
  auto* note = new WrappingLabel(L("首次连接此主机，请核对主机密钥指纹。"), TextStyle::callout, TextTone::secondary);
  note->setObjectName(QStringLiteral("note"));
  column->addWidget(note);

  const PromptButtons buttons = addPromptButtons(dialog, column, false);
  // A dialog destroyed unanswered (its window closed) counts as "取消".
  answerOnce(dialog, std::move(answer));
  followLanguageChanges(dialog);
  dialog->open();
  buttons.cancel->setFocus();
  return dialog;
}
