#pragma once
// The named colours of the documents (blue, green, orange, ...) as the kit draws them.
#include <QColor>

namespace SystemColor {
inline QColor blue() { return QColor(0, 122, 255); }
inline QColor green() { return QColor(40, 175, 75); }
inline QColor orange() { return QColor(255, 149, 0); }
inline QColor red() { return QColor(255, 59, 48); }
inline QColor yellow() { return QColor(230, 180, 0); }
inline QColor purple() { return QColor(175, 82, 222); }
inline QColor gray() { return QColor(142, 142, 147); }
inline QColor pink() { return QColor(255, 45, 85); }
inline QColor teal() { return QColor(48, 176, 199); }
// `color` at `opacity` (0..1).
inline QColor withOpacity(QColor color, qreal opacity) {
  color.setAlphaF(opacity);
  return color;
}
}  // namespace SystemColor
