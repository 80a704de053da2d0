/*
 * Paints a symbol centred on a pale square of the same tint. Changing the symbol or tint only
 * stores it and asks for a repaint, while the size is fixed at construction.
 */
#include "ui/kit/GlassIconBadge.hpp"

#include <QPainter>

#include "ui/kit/Glass.hpp"
#include "ui/kit/SymbolIcon.hpp"

GlassIconBadge::GlassIconBadge(const QString& systemImage, const QColor& tint, int size, QWidget* parent)
    : QWidget(parent), systemImage_(systemImage), tint_(tint), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TranslucentBackground);
}

void GlassIconBadge::setSystemImage(const QString& name) {
  systemImage_ = name;
  update();
}

void GlassIconBadge::setTint(const QColor& tint) {
  tint_ = tint;
  update();
}

void GlassIconBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = tint_;
  // Scales the tint's own alpha instead of replacing it: an opaque tint gives 0.16, a half
  // transparent one 0.08.
  fill.setAlphaF(static_cast<float>(tint_.alphaF() * Glass::kBadgeTintOpacity));
  const QRectF square(0, 0, size_, size_);
  p.fillPath(Glass::continuousRoundedRect(square, size_ * Glass::kBadgeRadiusScale), fill);
  // A badge of 30 has a symbol of 14.4, placed from 7.8 to 22.2 both ways.
  const qreal symbol = size_ * Glass::kBadgeSymbolScale;
  SymbolIcon::paint(p, QRectF(square.center() - QPointF(symbol / 2, symbol / 2), QSizeF(symbol, symbol)), systemImage_, tint_);
}
