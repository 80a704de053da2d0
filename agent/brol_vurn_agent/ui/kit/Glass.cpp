#include "ui/kit/Glass.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <array>

namespace Glass {

QColor accent() {
  static const QColor color = QGuiApplication::palette().color(QPalette::Highlight);
  return color;
}

namespace {

// One corner of the smooth rounded rectangle, in units of the radius, measured from the
// corner along the first edge (u) and the second edge (v): a short curve off the first
// edge, a line, the middle curve, and a short curve onto the second edge.
struct CornerPoint {
  qreal u, v;
};
constexpr qreal kCornerExtent = 1.52866483;
constexpr std::array<CornerPoint, 10> kCorner = {{
    {1.52866483, 0.0},                                                   // start on the first edge
    {1.08849323, 0.0}, {0.86840689, 0.0}, {0.66993427, 0.06549600},      // curve
    {0.63149399, 0.07491100},                                            // line
    {0.37282392, 0.16905899}, {0.16906013, 0.37282401}, {0.07491176, 0.63149399},  // curve
    {0.0, 0.86840701}, {0.0, 1.08849299},                                // curve ...
}};
constexpr CornerPoint kCornerEnd = {0.0, 1.52866483};  // ... onto the second edge

// Appends one corner. (cx, cy) is the corner of the rectangle; (sx, sy) point from it
// into the rectangle; `swapped` walks the corner from the vertical edge to the
// horizontal one.
void addCorner(QPainterPath& path, qreal cx, qreal cy, qreal sx, qreal sy, qreal r, bool swapped) {
  auto at = [&](CornerPoint p) {
    if (swapped) std::swap(p.u, p.v);
    return QPointF(cx + sx * p.u * r, cy + sy * p.v * r);
  };
  path.lineTo(at(kCorner[0]));
  path.cubicTo(at(kCorner[1]), at(kCorner[2]), at(kCorner[3]));
  path.lineTo(at(kCorner[4]));
  path.cubicTo(at(kCorner[5]), at(kCorner[6]), at(kCorner[7]));
  path.cubicTo(at(kCorner[8]), at(kCorner[9]), at(kCornerEnd));
}

}  // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
  QPainterPath path;
  const qreal r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2 / kCornerExtent);
  if (r <= 0) {
    path.addRect(rect);
    return path;
  }
  const qreal l = rect.left(), t = rect.top(), rt = rect.right(), b = rect.bottom();
  path.moveTo(l + kCornerExtent * r, t);
  addCorner(path, rt, t, -1, 1, r, false);  // top right: top edge to right edge
  addCorner(path, rt, b, -1, -1, r, true);  // bottom right: right edge to bottom edge
  addCorner(path, l, b, 1, -1, r, false);   // bottom left: bottom edge to left edge
  addCorner(path, l, t, 1, 1, r, true);     // top left: left edge to top edge
  path.closeSubpath();
  return path;
}

QPainterPath capsule(const QRectF& rect) {
  QPainterPath path;
  const qreal r = std::min(rect.width(), rect.height()) / 2;
  path.addRoundedRect(rect, r, r);
  return path;
}

static QColor withAlpha(QColor c, qreal alpha) {
  c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
  return c;
}

QColor regularMaterial(const QPalette& palette) {
  return withAlpha(palette.color(QPalette::Window).lighter(104), kRegularMaterialOpacity);
}

QColor ultraThinMaterial(const QPalette& palette) {
  return withAlpha(palette.color(QPalette::Window).lighter(104), kUltraThinMaterialOpacity);
}

}  // namespace Glass

QFont kitFont(TextStyle style) {
  QFont font = QGuiApplication::font();
  switch (style) {
    case TextStyle::title3: font.setPixelSize(15); break;
    case TextStyle::headline:
      font.setPixelSize(13);
      font.setBold(true);
      break;
    case TextStyle::body: font.setPixelSize(13); break;
    case TextStyle::callout: font.setPixelSize(12); break;
    case TextStyle::caption:
    case TextStyle::caption2: font.setPixelSize(10); break;
  }
  return font;
}

QColor kitTextColor(const QPalette& palette, TextTone tone) {
  QColor c = palette.color(QPalette::WindowText);
  switch (tone) {
    case TextTone::primary: break;
    case TextTone::secondary: c.setAlphaF(0.5f); break;
    case TextTone::tertiary: c.setAlphaF(0.26f); break;
  }
  return c;
}

void applyTextStyle(QWidget* widget, TextStyle style, TextTone tone) {
  widget->setFont(kitFont(style));
  QPalette palette = widget->palette();
  const QColor color = kitTextColor(palette, tone);
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::WindowText, color);
    palette.setColor(group, QPalette::Text, color);
    palette.setColor(group, QPalette::ButtonText, color);
  }
  widget->setPalette(palette);
}
