/*
 * Draws the application's SVG into square images and packs them as icons or pixmaps. All drawing
 * goes through one renderer that is loaded on first use and then shared. The plain icon is built
 * once and kept, while the badged icon is drawn anew on each call, so a caller that changes it
 * often pays for eight renderings each time.
 */
#include "ui/kit/AppIcon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include "ui/kit/SymbolIcon.hpp"

namespace {

constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

const QString kPath = QStringLiteral(":/brol-vurn/appicon/brol-vurn.svg");

QSvgRenderer& renderer() {
  static QSvgRenderer r(kPath);
  return r;
}

QImage render(int side, qreal dpr) {
  // At least one pixel, so the painter has an image to work on even for a side of 0; side 22 at
  // ratio 1.5 gives 33 pixels.
  const int px = std::max(1, qRound(side * dpr));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  renderer().render(&p, QRectF(0, 0, px, px));
  p.end();
  // Set only after painting: the painter above works in device pixels, and an earlier ratio would
  // scale its coordinates a second time.
  image.setDevicePixelRatio(dpr);
  return image;
}

}  // namespace

namespace AppIcon {

QIcon icon() {
  static const QIcon i = [] {
    QIcon out;
    for (int side : kSizes) out.addPixmap(QPixmap::fromImage(render(side, 1.0)));
    return out;
  }();
  return i;
}

QPixmap pixmap(int side, qreal devicePixelRatio) { return QPixmap::fromImage(render(side, devicePixelRatio)); }

QIcon withBadge(const QString& symbol, const QColor& tint) {
  QIcon out;
  for (int side : kSizes) {
    QImage image = render(side, 1.0);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The badge: a white disc over the lower right corner, the symbol inside.
    const qreal d = side * 0.6;
    // For side 32 the disc is 19.2 wide and starts at 12.8; the 17 % inset on each side leaves
    // 12.7 for the symbol.
    const QRectF disc(side - d, side - d, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(disc);
    SymbolIcon::paint(p, disc.adjusted(d * 0.17, d * 0.17, -d * 0.17, -d * 0.17), symbol, tint);
    p.end();
    out.addPixmap(QPixmap::fromImage(image));
  }
  return out;
}

}  // namespace AppIcon
