/*
 * Shows one symbol in a fixed-size square by handing each paint to SymbolIcon.
 */
#include "ui/kit/SymbolView.hpp"

#include <QPainter>

#include "ui/kit/SymbolIcon.hpp"

SymbolView::SymbolView(const QString& name, int side, TextTone tone, QWidget* parent)
    : QWidget(parent), name_(name), tone_(tone) {
  setFixedSize(side, side);
  setAttribute(Qt::WA_TranslucentBackground);
}

SymbolView::SymbolView(const QString& name, int side, const QColor& color, QWidget* parent)
    : QWidget(parent), name_(name), color_(color) {
  setFixedSize(side, side);
  setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::setName(const QString& name) {
  name_ = name;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A fixed colour wins over the tone. The tone is resolved against the palette at each paint, so
  // a repaint after a palette change picks up the new colour.
  SymbolIcon::paint(p, QRectF(rect()), name_, color_ ? *color_ : kitTextColor(palette(), tone_));
}
