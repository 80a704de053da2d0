#pragma once
// Symbols by their system names ("display", "chevron.right", ...): one monochrome SVG per
// name under ui/icons/, drawn for this application and tinted when drawn. A name without
// a drawing draws nothing (callers that need a fallback ask exists() first).
//
// Main thread only.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace SymbolIcon {

// Whether a drawing of that name is bundled.
bool exists(const QString& name);
// Draws the symbol into `rect` (scaled to fit, centred, aspect kept), in `color`.
void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color);
// The symbol as a square pixmap of `side` logical pixels at `devicePixelRatio`; cached.
QPixmap pixmap(const QString& name, int side, const QColor& color, qreal devicePixelRatio = 1.0);
// An icon in the usual sizes, for buttons, menus and the tray.
QIcon icon(const QString& name, const QColor& color);

}  // namespace SymbolIcon
