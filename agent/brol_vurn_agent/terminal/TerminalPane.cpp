#include "TerminalPane.hpp"

#include <QTimer>
#include <QVBoxLayout>

#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"

TerminalPane::TerminalPane(TerminalSession* session, QWidget* parent) : QWidget(parent), session_(session) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  attach();
}

void TerminalPane::attach() {
  if (!session_ || session_->view() == nullptr) return;
  LocalProcessTerminalView* view = session_->view();
  // Focus given to the pane (and to the tab view around it) goes to the terminal.
  setFocusProxy(view);
  if (view->parent() == this) return;
  layout()->addWidget(view);
  view->show();
  refresh();
  QPointer<LocalProcessTerminalView> guard(view);
  QTimer::singleShot(0, view, [guard] {
    if (guard && guard->window() != nullptr && guard->isVisible()) {
      guard->window()->activateWindow();
      guard->setFocus(Qt::OtherFocusReason);
    }
  });
}

TerminalPane::~TerminalPane() {
  // The view belongs to the session, not to this pane.
  if (session_ && session_->view() != nullptr && session_->view()->parent() == this) {
    session_->view()->hide();
    session_->view()->setParent(nullptr);
  }
}

void TerminalPane::refresh() {
  if (session_ && session_->view() != nullptr && session_->settings()) session_->settings()->apply(*session_->view());
}
