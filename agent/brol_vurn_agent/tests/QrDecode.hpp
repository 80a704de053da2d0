#pragma once
// QR codes read back with zxing, for the tests of the views that show them.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QImage>
#include <QString>
#include <optional>

namespace panel_test {

// The decoded text of the one QR code in `image` (UTF-8 hint); none when nothing decodes.
inline std::optional<QString> decodeQr(const QImage& image) {
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                        static_cast<int>(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setCharacterSet("UTF-8");
  hints.setTryHarder(true);
  const auto result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) return std::nullopt;
  return QString::fromStdString(result.text());
}

}  // namespace panel_test
