#pragma once
// The application's own icon (ui/appicon/brol-vurn.svg): the windows' icon, the about
// pane's and the host panel's picture, and the tray icon under the host's state.
//
// Main thread only.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace AppIcon {

// The icon in the usual sizes (16 to 256 pixels).
QIcon icon();
// The icon as a square pixmap of `side` logical pixels at `devicePixelRatio`.
QPixmap pixmap(int side, qreal devicePixelRatio = 1.0);
// The tray's icon: the application's icon with the state's symbol on a badge in its
// lower right corner, the symbol in `tint`.
QIcon withBadge(const QString& symbol, const QColor& tint);

}  // namespace AppIcon
