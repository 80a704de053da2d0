/*
 * Tracks the cursor, the alternate screen, cursor visibility and underline from raw terminal
 * output, without storing any text. Bytes go one at a time through a state machine whose state
 * lives in members, so an escape sequence or UTF-8 character may be split across calls to feed.
 * Finished control sequences change the state directly, and finished characters only advance the
 * cursor.
 */
#include "mosh_predictor/vt.hpp"

#include <algorithm>

namespace mosh_predictor::vt {

namespace {
// Keeps rows_ - 1 and cols_ - 1 from going below zero wherever the cursor is clamped.
uint16_t at_least_one(uint16_t v) { return v == 0 ? 1 : v; }
}  // namespace

MiniVt::MiniVt(uint16_t rows, uint16_t cols) : rows_(at_least_one(rows)), cols_(at_least_one(cols)) {}

void MiniVt::resize(uint16_t rows, uint16_t cols) {
  rows_ = at_least_one(rows);
  cols_ = at_least_one(cols);
  row_ = std::min<uint16_t>(row_, rows_ - 1);
  col_ = std::min<uint16_t>(col_, cols_ - 1);
}

void MiniVt::feed(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    switch (state_) {
      case State::Ground: ground(b); break;
      case State::Escape:
        if (b == '[') {
          param_count_ = 0;
          current_.reset();
          private_marker_ = false;
          state_ = State::Csi;
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          // The contents of such a string are skipped until BEL or ESC, so a title never moves the
          // cursor. After ESC, a closing backslash leads back to Ground through the branch below.
          state_ = State::String;
        } else {
          state_ = State::Ground;
        }
        break;
      case State::String:
        if (b == 0x07) state_ = State::Ground;
        else if (b == 0x1B) state_ = State::Escape;
        break;
      case State::Utf8:
        if (b >= 0x80 && b <= 0xBF) {
          utf8_value_ = (utf8_value_ << 6) | (b & 0x3F);
          if (--utf8_remaining_ == 0) {
            state_ = State::Ground;
            const uint32_t v = utf8_value_;
            if (v < 0x110000 && !(v >= 0xD800 && v <= 0xDFFF)) put_char(v);
          }
        } else {
          // The byte that breaks a sequence is handled afresh and not lost: E4 B8 61 still draws
          // the "a".
          state_ = State::Ground;
          ground(b);
        }
        break;
      case State::Csi: csi(b); break;
    }
  }
}

void MiniVt::ground(uint8_t b) {
  if (b == 0x08) {
    if (col_ > 0) --col_;
  } else if (b == 0x09) {
    // Moves to the next multiple of 8, held at the last column: 3 goes to 8, and 79 stays at 79
    // when there are 80 columns.
    col_ = static_cast<uint16_t>(std::min<uint32_t>(cols_ - 1u, (col_ / 8u) * 8u + 8u));
  } else if (b == 0x0A) {
    if (row_ + 1u < rows_) ++row_;
  } else if (b == 0x0D) {
    col_ = 0;
  } else if (b == 0x1B) {
    state_ = State::Escape;
  } else if (b >= 0x20 && b <= 0x7E) {
    put_char(b);
  } else if (b >= 0xC0 && b <= 0xDF) {
    state_ = State::Utf8;
    utf8_remaining_ = 1;
    utf8_value_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    state_ = State::Utf8;
    utf8_remaining_ = 2;
    utf8_value_ = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF7) {
    state_ = State::Utf8;
    utf8_remaining_ = 3;
    utf8_value_ = b & 0x07;
  }
}

void MiniVt::store_param() {
  // Parameters past the sixteenth are dropped; an omitted one is stored as empty.
  if (param_count_ < params_.size()) params_[param_count_++] = current_;
  current_.reset();
}

void MiniVt::csi(uint8_t b) {
  if (b >= '0' && b <= '9') {
    // The 64-bit product cannot wrap, so a long run of digits stops at UINT32_MAX.
    const uint64_t v = uint64_t{current_.value_or(0)} * 10 + (b - '0');
    current_ = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  } else if (b == ';') {
    store_param();
  } else if (b == '?') {
    if (param_count_ == 0 && !current_) private_marker_ = true;
    else state_ = State::Ground;
  } else if (b >= 0x20 && b <= 0x2F) {
    // intermediate bytes
  } else if (b >= 0x40 && b <= 0x7E) {
    // The last parameter has no semicolon after it, so it is stored here. This also means
    // params_[0] is fresh even for a bare ESC [H.
    store_param();
    final_byte(b);
    state_ = State::Ground;
  } else {
    state_ = State::Ground;
  }
}

// Turns a 1-based parameter into a 0-based position: missing or 0 counts as 1, 10 gives 9, and 999
// with a limit of 80 gives 79. Above 65535 the result is 0.
uint16_t MiniVt::position_from(std::optional<uint32_t> p, uint16_t limit) const {
  uint32_t v = p.value_or(0);
  if (v == 0) v = 1;
  if (v > 65535) return 0;
  return static_cast<uint16_t>(std::min<uint32_t>(limit - 1u, v - 1));
}

void MiniVt::final_byte(uint8_t f) {
  if (private_marker_) {
    if (f != 'h' && f != 'l') return;
    const bool set = f == 'h';
    for (std::size_t i = 0; i < param_count_; ++i) {
      if (!params_[i]) continue;
      const uint32_t p = *params_[i];
      if (p == 25) cursor_visible_ = set;
      else if (p == 47 || p == 1047 || p == 1049) alternate_ = set;
    }
    return;
  }
  const std::optional<uint32_t> first = params_[0];
  const uint32_t n = (first && *first >= 1 && *first <= 65535) ? *first : 1;
  switch (f) {
    case 'A': row_ = static_cast<uint16_t>(row_ > n ? row_ - n : 0); break;
    case 'B': row_ = static_cast<uint16_t>(std::min<uint32_t>(rows_ - 1u, (row_ + n) % 65536)); break;
    case 'C': col_ = static_cast<uint16_t>(std::min<uint32_t>(cols_ - 1u, (col_ + n) % 65536)); break;
    case 'D': col_ = static_cast<uint16_t>(col_ > n ? col_ - n : 0); break;
    case 'G': col_ = position_from(first, cols_); break;
    case 'H':
    case 'f':
      row_ = position_from(first, rows_);
      col_ = position_from(param_count_ > 1 ? params_[1] : std::nullopt, cols_);
      break;
    case 'm':
      for (std::size_t i = 0; i < param_count_; ++i) {
        const auto& p = params_[i];
        // An omitted parameter counts as 0, so a bare ESC [m resets too.
        if (!p || *p == 0 || *p == 24) underline_ = false;
        else if (*p == 4) underline_ = true;
      }
      break;
    default: break;
  }
}

void MiniVt::put_char(uint32_t c) {
  const int w = c < 0xA0 ? 1 : char_width(c);
  if (w == 0) return;
  // A character that exactly fills the row does not wrap; the clamp below keeps the cursor in the
  // last column.
  if (col_ + w > cols_) {
    if (row_ + 1u < rows_) ++row_;
    col_ = 0;
  }
  col_ = static_cast<uint16_t>(std::min<uint32_t>(cols_ - 1u, col_ + static_cast<uint32_t>(w)));
}

}  // namespace mosh_predictor::vt
