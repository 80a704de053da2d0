#include "TerminalCursorClick.hpp"

#include <QMouseEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "terminal/TerminalView.hpp"

namespace {
constexpr int kMaxKeys = 512;
}

OptionClickCursorRecognizer::OptionClickCursorRecognizer(TerminalView* view) : QObject(view), terminalView_(view) {
  if (view != nullptr) view->installEventFilter(this);
}

// Empty once the view is gone (or while it is being destroyed).
TerminalView* OptionClickCursorRecognizer::terminalView() const {
  return qobject_cast<TerminalView*>(terminalView_.data());
}

bool OptionClickCursorRecognizer::eventFilter(QObject* watched, QEvent* event) {
  if (watched != terminalView_.data()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) return false;
      TerminalView* view = terminalView();
      if (view == nullptr || !handleOptionClickCursor(*view, *e)) return false;
      view->setFocus(Qt::MouseFocusReason);
      swallowRelease_ = true;
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton || !swallowRelease_) return false;
      swallowRelease_ = false;
      return true;
    }
    case QEvent::MouseMove:
      // the drag of a press that moved the cursor selects nothing
      return swallowRelease_;
    default:
      return false;
  }
}

bool handleOptionClickCursor(TerminalView& view, const QMouseEvent& event) {
  if (!(event.modifiers() & Qt::AltModifier)) return false;
  TerminalEmulator& term = view.terminal();
  // A program that tracks the mouse gets the click itself.
  if (term.mouseMode() != TerminalEmulator::MouseMode::None) return false;
  // The user looks at the scroll-back, not at the live screen.
  if (view.canScroll() && view.scrollPosition() < 1.0) return false;
  const int cols = term.cols();
  const int rows = term.rows();
  const QRect bounds = view.gridRect();
  if (cols < 1 || rows < 1 || bounds.width() <= 0 || bounds.height() <= 0) return false;

  const QPointF p = event.position() - QPointF(bounds.topLeft());
  const double cellWidth = static_cast<double>(bounds.width()) / cols;
  const double cellHeight = static_cast<double>(bounds.height()) / rows;
  const int c = std::clamp(static_cast<int>(std::trunc(p.x() / cellWidth)), 0, cols - 1);
  const int r = std::clamp(static_cast<int>(std::trunc(p.y() / cellHeight)), 0, rows - 1);

  const auto cursor = term.cursor();
  // The arrows as the keyboard sends them now (ESC [ or, in application mode, ESC O).
  const std::string up = term.keySequence(VTERM_KEY_UP, VTERM_MOD_NONE);
  const std::string down = term.keySequence(VTERM_KEY_DOWN, VTERM_MOD_NONE);
  const std::string right = term.keySequence(VTERM_KEY_RIGHT, VTERM_MOD_NONE);
  const std::string left = term.keySequence(VTERM_KEY_LEFT, VTERM_MOD_NONE);

  const int dy = r - cursor.row;
  std::string text;
  auto repeat = [&text](const std::string& key, int n) {
    for (int i = 0; i < n; ++i) text += key;
  };
  if (term.altScreen()) {
    // A full-screen program understands up and down.
    const int dx = c - cursor.col;
    const int n = std::abs(dy) + std::abs(dx);
    if (n == 0 || n > kMaxKeys) return false;
    repeat(dy < 0 ? up : down, std::abs(dy));
    repeat(dx < 0 ? left : right, std::abs(dx));
  } else {
    // A shell's line editor moves along its line, which wraps at the terminal's width.
    const long d = static_cast<long>(c - cursor.col) + static_cast<long>(dy) * cols;
    if (d == 0 || std::labs(d) > kMaxKeys) return false;
    repeat(d < 0 ? left : right, static_cast<int>(std::labs(d)));
  }
  view.send(text);
  return true;
}
