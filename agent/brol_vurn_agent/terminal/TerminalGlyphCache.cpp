/*
 * Draws terminal characters with QPainter once and keeps their alpha channel as masks that a view
 * can tint in any colour. setFont() fixes the cell metrics and empties both stores, so it has to
 * run before glyph() gives masks that fit the font. glyph() looks in a flat array for plain ASCII
 * and in a hash map for the rest, and calls render() on a miss.
 */
#include "TerminalGlyphCache.hpp"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <cmath>

namespace {
constexpr size_t kMaxOtherGlyphs = 8192;
}

void TerminalGlyphCache::setFont(const QFont& font) {
  QFont regular = font;
  regular.setKerning(false);
  regular.setStyleHint(QFont::TypeWriter, QFont::PreferAntialias);
  fonts_[Regular] = regular;
  fonts_[Bold] = regular;
  fonts_[Bold].setBold(true);
  fonts_[Italic] = regular;
  fonts_[Italic].setItalic(true);
  fonts_[BoldItalic] = fonts_[Bold];
  fonts_[BoldItalic].setItalic(true);

  const QFontMetricsF fm(regular);
  // The 0.01 absorbs rounding noise: an advance of 8.005 stays 8 pixels, while 8.4 becomes 9.
  cellWidth_ = std::max(1, static_cast<int>(std::ceil(fm.horizontalAdvance(QLatin1Char('M')) - 0.01)));
  cellHeight_ = std::max(1, static_cast<int>(std::ceil(fm.ascent() + fm.descent() - 0.01)));
  baseline_ = static_cast<int>(std::ceil(fm.ascent() - 0.01));
  for (auto& g : ascii_) g.reset();
  others_.clear();
}

const TerminalGlyphCache::Glyph& TerminalGlyphCache::glyph(char32_t ch, const std::u32string* marks, Variant variant,
                                                           int cells) {
  cells = cells == 2 ? 2 : 1;
  if (ch >= 0x20 && ch < 0x80 && marks == nullptr && cells == 1) {
    // Four variants sit side by side per character: bold 'A' is (0x41 - 0x20) * 4 + 1 = 133.
    auto& slot = ascii_[(ch - 0x20) * 4 + variant];
    if (!slot) slot = std::make_unique<Glyph>(render(std::u32string(1, ch), variant, 1));
    return *slot;
  }
  Key key{std::u32string(1, ch), variant, static_cast<uint8_t>(cells)};
  if (marks != nullptr) key.text += *marks;
  auto it = others_.find(key);
  if (it != others_.end()) return it->second;
  // A full map is dropped whole, which invalidates references returned earlier, so callers must
  // not keep one across calls.
  if (others_.size() >= kMaxOtherGlyphs) others_.clear();
  Glyph g = render(key.text, variant, cells);
  return others_.emplace(std::move(key), std::move(g)).first->second;
}

TerminalGlyphCache::Glyph TerminalGlyphCache::render(const std::u32string& text, Variant variant, int cells) const {
  Glyph g;
  g.width = cellWidth_ * cells;
  g.height = cellHeight_;
  QImage image(g.width, g.height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setFont(fonts_[variant]);
    p.setPen(Qt::white);
    p.drawText(QPointF(0, baseline_), QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())));
  }
  g.alpha.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.height));
  for (int y = 0; y < g.height; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < g.width; ++x) {
      const uint8_t a = static_cast<uint8_t>(qAlpha(line[x]));
      g.alpha[static_cast<size_t>(y) * g.width + x] = a;
      if (a != 0) g.blank = false;
    }
  }
  // Blank glyphs carry no mask, so check blank before indexing alpha.
  if (g.blank) g.alpha.clear();
  return g;
}
