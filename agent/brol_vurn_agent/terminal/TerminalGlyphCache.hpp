#pragma once
// Glyphs of the terminal font as coverage masks the size of their cells, rendered once
// and blended into the view's image in the colours of each cell.
#include <QFont>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class TerminalGlyphCache {
 public:
  enum Variant : uint8_t { Regular = 0, Bold = 1, Italic = 2, BoldItalic = 3 };

  struct Glyph {
    int width = 0;  // pixels: cells × cell width
    int height = 0;
    bool blank = true;
    std::vector<uint8_t> alpha;  // width × height coverage, 0 … 255
  };

  void setFont(const QFont& font);
  const QFont& font() const { return fonts_[Regular]; }
  int cellWidth() const { return cellWidth_; }
  int cellHeight() const { return cellHeight_; }
  int baseline() const { return baseline_; }

  // The glyph of a character (with its combining marks) over `cells` cells.
  const Glyph& glyph(char32_t ch, const std::u32string* marks, Variant variant, int cells);

 private:
  Glyph render(const std::u32string& text, Variant variant, int cells) const;

  struct Key {
    std::u32string text;
    uint8_t variant;
    uint8_t cells;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::u32string>()(k.text) * 31 + k.variant * 7 + k.cells;
    }
  };

  std::array<QFont, 4> fonts_;
  int cellWidth_ = 8;
  int cellHeight_ = 16;
  int baseline_ = 12;
  // Printable ASCII in each variant, looked up without hashing.
  std::array<std::unique_ptr<Glyph>, 96 * 4> ascii_;
  std::unordered_map<Key, Glyph, KeyHash> others_;
};
