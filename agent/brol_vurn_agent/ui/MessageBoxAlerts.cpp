#include "ui/MessageBoxAlerts.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <memory>
#include <utility>
#include <vector>

#include "ui/WaylandModalHint.hpp"

namespace {
// What a title bar holds beside the title: the window's icon and three buttons, with
// their margins.
constexpr int kTitleBarControlsWidth = 140;

// The window a question stands over: the main window while it shows, else the window the
// user works in. Its dialog is then transient for that window, which a Wayland compositor
// needs to centre it over the window (a window alone lands where new windows go, a corner
// on GNOME's).
QWidget* questionParent() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("mainWindow") && w->isVisible()) return w;
  if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active->window();
  return nullptr;
}
}  // namespace

void MessageBoxAlerts::ask(const Question& question, std::function<void(int button)> done) {
  // A window manager raises a dialog's window with it and hands that window the keyboard
  // once it is answered: an unprompted question, over a window of ours, would bring it
  // in front of the program the user works in.
  auto* box = new QMessageBox(question.unprompted ? nullptr : questionParent());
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
  // Wide enough for its title in a title bar drawn by the application itself (Wayland
  // compositors without server-side decorations): the title in bold beside the window
  // icon and three buttons. The box sizes itself from its layout's minimum width.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    QFont bold = box->font();
    bold.setBold(true);
    const int titleWidth = QFontMetrics(bold).horizontalAdvance(question.message) + kTitleBarControlsWidth;
    grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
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
  // A box that goes with its window before it ends answers as Escape does, once the
  // window's deletion is over.
  QObject::connect(box, &QObject::destroyed, qApp, [escapeIndex, pending] {
    if (!*pending) return;
    QTimer::singleShot(0, qApp, [escapeIndex, pending] {
      if (auto answer = std::exchange(*pending, {})) answer(escapeIndex);
    });
  });
  box->open();
  markModalForCompositor(box);
  box->raise();
  box->activateWindow();
}
