/*
 * Turns text into a black and white image with libqrencode and paints such an image at a fixed
 * size. qrImage() signals failure with a null image, and QrView::setImage() answers a null image
 * by hiding the view, so the result can be passed on unchecked.
 */
#include "panel/QrCode.hpp"

#include <qrencode.h>

#include <QPainter>
#include <cstring>
#include <memory>

#include "ui/kit/Glass.hpp"

namespace {
constexpr int kModulePixels = 8;
constexpr int kQuietModules = 4;
}  // namespace

QImage qrImage(const QString& text) {
  if (text.isEmpty()) return {};
  const QByteArray bytes = text.toUtf8();
  // Version 0 lets the library choose the smallest symbol that fits. The deleter frees the code on
  // each return path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code || code->width <= 0) return {};
  // The quiet zone counts on both sides: a code 21 modules wide gives 21 + 2 * 4 = 29 modules, or
  // 232 pixels.
  const int modules = code->width + 2 * kQuietModules;
  const int side = modules * kModulePixels;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of a module's byte tells dark from light; the others describe its role
      // in the symbol.
      if (!(code->data[y * code->width + x] & 1)) continue;
      const int px = (x + kQuietModules) * kModulePixels;
      const int py = (y + kQuietModules) * kModulePixels;
      for (int row = 0; row < kModulePixels; ++row) {
        // Grayscale8 has one byte per pixel, so a byte count equals a pixel count.
        std::memset(image.scanLine(py + row) + px, 0, kModulePixels);
      }
    }
  }
  return image;
}

QrView::QrView(int side, int margin, qreal cornerRadius, QWidget* parent)
    : QWidget(parent), side_(side), margin_(margin), radius_(cornerRadius) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void QrView::setImage(const QImage& image) {
  image_ = image;
  setVisible(!image_.isNull());
  update();
}

QSize QrView::sizeHint() const { return {side_ + 2 * margin_, side_ + 2 * margin_}; }

void QrView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(Glass::continuousRoundedRect(QRectF(rect()), radius_), Qt::white);
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  // Qt::FastTransformation: nearest neighbour, so every module keeps hard edges.
  const QRect target(margin_, margin_, side_, side_);
  // Scaled to physical pixels: a side of 160 at ratio 1.5 becomes 240, which drawImage maps back
  // onto 160 logical units without resampling.
  const qreal dpr = devicePixelRatioF();
  const QImage scaled =
      image_.scaled(QSize(qRound(side_ * dpr), qRound(side_ * dpr)), Qt::IgnoreAspectRatio, Qt::FastTransformation);
  p.drawImage(target, scaled);
}
