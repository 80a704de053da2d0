#include "ui/MessageBoxAlerts.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <memory>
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
  auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
  for (qsizetype i = 0; i < question.buttons.size(); ++i) {
    // The first button accepts, the others decline; the platform lays them out.
    const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    QPushButton* button = box->addButton(question.buttons[i], role);
    button->setObjectName(QStringLiteral("alertButton%1").arg(i));
    button->setAccessibleName(question.buttons[i]);
    buttons->push_back(button);
  }
  if (!buttons->empty()) {
    box->setDefaultButton(static_cast<QPushButton*>(buttons->front()));
    box->setEscapeButton(buttons->back());
  }
  auto answered = std::make_shared<bool>(false);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, done, answered](QAbstractButton* clicked) {
    for (size_t i = 0; i < buttons->size(); ++i) {
      if ((*buttons)[i] == clicked && !*answered) {
        *answered = true;
        if (done) done(int(i));
      }
    }
  });
  box->open();
  box->raise();
  box->activateWindow();
}
