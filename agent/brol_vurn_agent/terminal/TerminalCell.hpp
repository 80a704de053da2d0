#pragma once
// The cell grid of a terminal: colours, styles, cells and lines as the emulator keeps
// them and the view paints them. Plain data, no Qt and no libvterm.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A colour as the program chose it: the default of the theme, an entry of the
// 256-colour palette, or a direct RGB value. Resolved to pixels only when painted, so a
// change of theme recolours old output as well.
struct TerminalColor {
  enum Kind : uint8_t { Default = 0, Indexed = 1, Rgb = 2 };
  uint8_t kind = Default;
  uint8_t r = 0;  // the palette index for Indexed
  uint8_t g = 0;
  uint8_t b = 0;

  static constexpr TerminalColor indexed(uint8_t index) { return {Indexed, index, 0, 0}; }
  static constexpr TerminalColor rgb(uint8_t r, uint8_t g, uint8_t b) { return {Rgb, r, g, b}; }
  friend bool operator==(const TerminalColor&, const TerminalColor&) = default;
};

struct CellStyle {
  enum Flag : uint8_t {
    Bold = 1,
    Italic = 2,
    Blink = 4,
    Reverse = 8,
    Strike = 16,
    Protected = 32,  // DECSCA: selective erase leaves the cell alone
  };
  TerminalColor fg;
  TerminalColor bg;
  uint8_t flags = 0;
  uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly
  uint8_t font = 0;       // SGR 10-19, kept but not drawn differently
  uint8_t reserved = 0;

  bool has(Flag f) const { return (flags & f) != 0; }
  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};
static_assert(sizeof(CellStyle) == 12);

// The right half of a double-width character.
inline constexpr char32_t kWideTail = 0xFFFFFFFFu;

struct TerminalCell {
  char32_t ch = 0;  // 0: nothing written (shown as a blank)
  CellStyle style;
  friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

// One row of text. `combining` holds the marks that follow the base character of a
// cell (rare, so kept apart from the cells). `wrapped` is set when the row continues
// the row above it because the text ran past the right margin.
struct TerminalLine {
  std::vector<TerminalCell> cells;
  std::vector<std::pair<uint16_t, std::u32string>> combining;
  bool wrapped = false;

  const std::u32string* combiningAt(int col) const {
    for (const auto& [c, marks] : combining)
      if (c == col) return &marks;
    return nullptr;
  }
};

// A place in the text: `line` counts every line since the terminal started (lines that
// left the scroll-back keep their numbers), so a place stays put while output scrolls.
struct TextPos {
  int64_t line = 0;
  int col = 0;
  friend auto operator<=>(const TextPos&, const TextPos&) = default;
};

// A character shown over a cell without being written into it: a local echo of a key
// the remote program has not confirmed yet. Drawn underlined, in the cell's colours.
struct TerminalOverlayCell {
  TextPos pos;
  char32_t ch = 0;
  friend bool operator==(const TerminalOverlayCell&, const TerminalOverlayCell&) = default;
};
