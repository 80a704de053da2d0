#pragma once
// Taking a widget away while the event loop may still be inside it (a click that leads to
// its replacement): off the screen and out of its parent's layout at once, deleted from
// the event loop.
#include <QWidget>

inline void discardWidget(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}
