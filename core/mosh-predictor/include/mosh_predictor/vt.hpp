#pragma once
// A very small model of the server's terminal: enough to tell whether typed text
// would show up where the user expects it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace mosh_predictor::vt {

// Display width in terminal columns (East Asian Width based): 0, 1 or 2.
int char_width(uint32_t c);

class MiniVt {
 public:
  MiniVt(uint16_t rows, uint16_t cols);

  void feed(std::span<const uint8_t> bytes);
  void put_char(uint32_t c);
  void resize(uint16_t rows, uint16_t cols);

  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  uint16_t cursor_row() const { return row_; }
  uint16_t cursor_col() const { return col_; }
  bool alternate_screen() const { return alternate_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool underline() const { return underline_; }

 private:
  enum class State { Ground, Escape, Csi, Utf8, String };
  void ground(uint8_t b);
  void csi(uint8_t b);
  void store_param();
  void final_byte(uint8_t b);
  uint16_t position_from(std::optional<uint32_t> p, uint16_t limit) const;

  uint16_t rows_;
  uint16_t cols_;
  uint16_t row_ = 0;
  uint16_t col_ = 0;
  bool alternate_ = false;
  bool cursor_visible_ = true;
  bool underline_ = false;
  State state_ = State::Ground;
  uint8_t utf8_remaining_ = 0;
  uint32_t utf8_value_ = 0;
  std::array<std::optional<uint32_t>, 16> params_{};
  std::size_t param_count_ = 0;
  std::optional<uint32_t> current_;
  bool private_marker_ = false;
};

}  // namespace mosh_predictor::vt
