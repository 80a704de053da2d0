#pragma once
// The QR code of a text as the panels show it: byte mode, error correction level M,
// 8 pixels per module and a quiet zone of 4 modules, dark modules on white.
#include <QImage>
#include <QString>
#include <QWidget>

// The code of `text` (its UTF-8 bytes), for the host panel, the menu-bar panel and the
// share-link sheet; a null image for an empty text or one beyond the capacity of the
// largest code.
QImage qrImage(const QString& text);

// Draws a QR image stretched to a square side without smoothing (hard module edges),
// on a white rounded background with a margin.
class QrView : public QWidget {
  Q_OBJECT
 public:
  QrView(int side, int margin, qreal cornerRadius, QWidget* parent = nullptr);
  void setImage(const QImage& image);
  const QImage& image() const { return image_; }
  int side() const { return side_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int side_;
  int margin_;
  qreal radius_;
  QImage image_;
};
