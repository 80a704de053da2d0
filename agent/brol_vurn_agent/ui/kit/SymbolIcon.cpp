/*
 * Turns a symbol name and a colour into pixels. The name selects a shared SVG renderer, the
 * drawing is rendered into a transparent image and recoloured, and the result goes into
 * QPixmapCache. Painting, single pixmaps and icons share that cached square, so a repeated request
 * with the same key skips the SVG work while the entry lasts. The renderer table has no lock.
 */
#include "ui/kit/SymbolIcon.hpp"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <memory>

namespace SymbolIcon {
namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/brol-vurn/icons/%1.svg").arg(name); }

// One renderer per drawing, loaded on first use; null when there is no drawing.
QSvgRenderer* renderer(const QString& name) {
  // A failed lookup is stored as null too, so a missing name is searched for only once.
  static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
  auto it = renderers.find(name);
  if (it == renderers.end()) {
    std::shared_ptr<QSvgRenderer> r;
    if (QFile::exists(resourcePath(name))) {
      r = std::make_shared<QSvgRenderer>(resourcePath(name));
      if (!r->isValid()) r.reset();
    }
    it = renderers.insert(name, r);
  }
  return it->get();
}

// The drawing scaled to fit `size`, centred.
QRectF fitted(QSvgRenderer& svg, const QRectF& rect) {
  QSizeF natural = svg.viewBoxF().size();
  // A drawing without a usable view box counts as square, since scaling an empty size has no ratio
  // to keep.
  if (natural.isEmpty()) natural = QSizeF(1, 1);
  // A 24x12 view box in a 32x32 square becomes 32x16, with its top at 8.
  const QSizeF size = natural.scaled(rect.size(), Qt::KeepAspectRatio);
  return QRectF(rect.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

QImage tinted(QSvgRenderer& svg, QSize pixels, const QRectF& target, const QColor& color) {
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p, target);
  // SourceIn keeps the alpha of the drawing and takes the colour from the fill: a half-covered
  // edge pixel stays half transparent.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), color);
  return image;
}

}  // namespace

bool exists(const QString& name) { return renderer(name) != nullptr; }

namespace {

// The tinted drawing fitted into a square of `side` logical pixels, cached.
QPixmap cachedSquare(const QString& name, qreal side, const QColor& color, qreal dpr) {
  // Side and ratio enter the key in hundredths, so sizes that differ by less may share a pixmap;
  // the colour includes its alpha.
  const QString key = QStringLiteral("brol-vurn-symbol:%1:%2:%3:%4")
                          .arg(name)
                          .arg(qRound(side * 100))
                          .arg(color.rgba(), 0, 16)
                          .arg(qRound(dpr * 100));
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  // Rounded up so that nothing is cut: 15 at ratio 1.5 needs 22.5, hence 23 pixels. At least 1
  // keeps the image from being null.
  const int px = std::max(1, int(std::ceil(side * dpr)));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (QSvgRenderer* svg = renderer(name)) image = tinted(*svg, image.size(), fitted(*svg, QRectF(0, 0, side * dpr, side * dpr)), color);
  QPixmap result = QPixmap::fromImage(image);
  result.setDevicePixelRatio(dpr);
  QPixmapCache::insert(key, result);
  return result;
}

}  // namespace

void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color) {
  if (!renderer(name) || rect.isEmpty()) return;
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const qreal side = std::min(rect.width(), rect.height());
  const QPointF origin = rect.center() - QPointF(side / 2, side / 2);
  // Whole coordinates avoid a blurred half-pixel offset: in a 21x16 rect the square starts at 2.5
  // and is drawn at 3.
  painter.drawPixmap(QPointF(std::round(origin.x()), std::round(origin.y())), cachedSquare(name, side, color, dpr));
}

QPixmap pixmap(const QString& name, int side, const QColor& color, qreal devicePixelRatio) {
  return cachedSquare(name, side, color, devicePixelRatio);
}

QIcon icon(const QString& name, const QColor& color) {
  QIcon result;
  for (int side : {16, 22, 24, 32, 48, 64}) result.addPixmap(pixmap(name, side, color));
  return result;
}

}  // namespace SymbolIcon
