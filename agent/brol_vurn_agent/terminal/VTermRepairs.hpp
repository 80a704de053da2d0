#pragma once
// Sequences that bring libvterm 0.1.4's state back within the screen after a resize or
// a cursor restore, for states the library itself would index past its tables with.
#include <algorithm>
#include <string>

namespace vterm_repairs {

// Moves the cursor to the nearest cell of a rows × cols screen; empty when it is on it.
inline std::string cursorOntoScreen(int row, int col, int rows, int cols) {
  if (row >= 0 && row < rows && col >= 0 && col < cols) return {};
  return "\x1b[" + std::to_string(std::clamp(row, 0, rows - 1) + 1) + ";" +
         std::to_string(std::clamp(col, 0, cols - 1) + 1) + "H";
}

// After a resize: a shrink leaves the top (or left) margin where it was, possibly past
// the new bottom (or right) edge, and the next scroll then copies a negative number of
// rows. The margins are reset as xterm does on a resize, and the cursor, which a margin
// reset moves home, is put back (on the screen).
inline std::string afterResize(int oldRows, int oldCols, int rows, int cols, int row, int col) {
  std::string fix;
  if (rows < oldRows) fix += "\x1b[r";
  if (cols < oldCols) fix += "\x1b[s";
  if (fix.empty()) return cursorOntoScreen(row, col, rows, cols);
  return fix + "\x1b[" + std::to_string(std::clamp(row, 0, rows - 1) + 1) + ";" +
         std::to_string(std::clamp(col, 0, cols - 1) + 1) + "H";
}

}  // namespace vterm_repairs
