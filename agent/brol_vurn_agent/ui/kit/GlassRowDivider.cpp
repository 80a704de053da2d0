/*
 * Fills its one-pixel-high rectangle with the palette's Mid colour, multiplying that colour's own
 * alpha by the divider opacity rather than replacing it.
 */
#include "ui/kit/GlassRowDivider.hpp"

#include <QPainter>

#include "ui/kit/Glass.hpp"

GlassRowDivider::GlassRowDivider(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(1);
}

void GlassRowDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor line = palette().color(QPalette::Mid);
  line.setAlphaF(static_cast<float>(line.alphaF() * Glass::kDividerOpacity));
  p.fillRect(rect(), line);
}
