#include "ui/MessageBoxAlerts.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <memory>
#include <utility>
#include <vector>

void MessageBoxAlerts::ask(const Question& question, std::function<void(int button)> done) {
  auto* box = new QMessageBox;
  box->setObjectName(QStringLiteral("alert"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->setIcon(QMessageBox::Question);
  // The question itself names the window (the task list and window switcher show it).
  box->setWindowTitle(question.message);
  box->setTextFormat(Qt::PlainText);
  box->setText(question.message);
  box->setInformativeText(question.informativeText);
  std::vector<QAbstractButton*> buttons;
  for (qsizetype i = 0; i < question.buttons.size(); ++i) {
    // The first button accepts, the others decline; the platform lays them out.
    const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    QPushButton* button = box->addButton(question.buttons[i], role);
    button->setObjectName(QStringLiteral("alertButton%1").arg(i));
    button->setAccessibleName(question.buttons[i]);
    buttons.push_back(button);
  }
  if (!buttons.empty()) {
    box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box->setEscapeButton(buttons.back());
  }
  // The answer comes from the end of the dialog, however it ends: a button, Escape, or
  // the window closed from its title bar (which counts as the Escape button, the last).
  const int escapeIndex = buttons.empty() ? -1 : int(buttons.size()) - 1;
  auto pending = std::make_shared<std::function<void(int)>>(std::move(done));
  QObject::connect(box, &QDialog::finished, box, [box, buttons, escapeIndex, pending](int) {
    auto answer = std::exchange(*pending, {});
    if (!answer) return;
    int index = escapeIndex;
    for (size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i] == box->clickedButton()) index = int(i);
    answer(index);
  });
  box->open();
  box->raise();
  box->activateWindow();
}
