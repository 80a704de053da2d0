/*
 * Builds a dialog that asks for a key's passphrase and reports the result through a callback.
 * ask() returns while the dialog is still open; answerOnce() later turns its end into one answer,
 * with accepting and cancelling kept apart by an optional.
 */
#include "terminal/PassphrasePrompt.hpp"

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "terminal/HostKeyPrompt.hpp"

#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/LanguageFollower.hpp"

QDialog* PassphrasePrompt::ask(QWidget* window, const QString& keyName,
                               std::function<void(std::optional<QString>)> answer) {
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QStringLiteral("passphrasePrompt"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setWindowTitle(L("输入私钥口令"));
  dialog->setAccessibleName(dialog->windowTitle());

  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* title = kitLabel(L("输入私钥口令"), TextStyle::headline);
  title->setObjectName(QStringLiteral("title"));
  column->addWidget(title);
  auto* name = kitLabel(keyName, TextStyle::body);
  name->setObjectName(QStringLiteral("keyName"));
  // The key's name comes from outside, so it must not be read as rich text.
  name->setTextFormat(Qt::PlainText);
  column->addWidget(name);
  auto* field = new QLineEdit(dialog);
  field->setObjectName(QStringLiteral("passphrase"));
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(L("口令"));
  field->setAccessibleName(field->placeholderText());
  column->addWidget(field);
  auto* note = new WrappingLabel(L("此私钥已加密；口令只用于这次连接，不会保存。"), TextStyle::callout, TextTone::secondary);
  note->setObjectName(QStringLiteral("note"));
  column->addWidget(note);

  addPromptButtons(dialog, column, true);
  // A dialog destroyed unanswered (its window closed) counts as "取消".
  QPointer<QLineEdit> typed(field);
  // The guarded pointer matters because the field may be destroyed before the answer is made.
  answerOnce(dialog, [typed, answer = std::move(answer)](bool accepted) {
    std::optional<QString> passphrase;
    // Accepting an empty field gives an empty string, which is not the same as none.
    if (accepted && typed) passphrase = typed->text();
    // Cleared before the callback runs, so the field does not hold the passphrase any longer than
    // needed.
    if (typed) typed->clear();
    answer(std::move(passphrase));
  });
  followLanguageChanges(dialog);
  dialog->open();
  field->setFocus();
  return dialog;
}
