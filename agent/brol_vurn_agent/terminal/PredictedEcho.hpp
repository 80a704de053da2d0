#pragma once
// The local echo of a mosh window: typed characters shown at once, over the screen the
// server sends, until the server's own echo confirms or refutes them. The screen itself
// only ever holds what the server sent; the echo is a layer the view draws over it
// (TerminalView::setOverlay).
//
// A prediction is made for each character of a block of keystrokes that is all
// printable, at the cell after the previous prediction (or at the cursor). Once the
// server acknowledges the client state that carried it (its echo acknowledgement, sent
// when the remote program had its chance to echo), the cell decides: the same character
// there confirms it, anything else refutes it and every prediction goes. Meanwhile a
// prediction whose cell the server's screen already shows with that character is not
// drawn: the server's echo is there, and it shows as the server sent it. A prediction
// the server has not confirmed within `kLimit` goes too. In adaptive mode predictions
// are shown only on a line where the server has been seen echoing a prediction (so a
// password typed at a prompt that does not echo never shows), and never on the
// alternate screen or with a hidden cursor. Keys that are not printable (Return, arrows,
// backspace) stop predicting until the server has taken them, since where the cursor
// goes then is the remote program's choice.
//
// No Qt: the mosh window feeds it and hands shownCells() to its view.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "terminal/TerminalCell.hpp"

class TerminalEmulator;

class PredictedEcho {
 public:
  enum class Mode { adaptive, always, never };
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLimit{3000};

  explicit PredictedEcho(Mode mode = Mode::adaptive) : mode_(mode) {}

  Mode mode() const { return mode_; }

  // A block of keystrokes was sent in client state `stateNum`: `text` is its printable
  // part, `complete` whether that was all of it. `screen` is the screen as the server
  // last sent it.
  void typed(const TerminalEmulator& screen, uint64_t stateNum, std::string_view text, bool complete,
             Clock::time_point now);
  // The server took client states up to `stateNum` and let the program echo them.
  void echoAcknowledged(uint64_t stateNum);
  // The screen holds the server's latest output: acknowledged predictions are checked
  // against it, and old ones expire.
  void screenUpdated(const TerminalEmulator& screen, Clock::time_point now);
  // Drops every prediction older than the limit.
  void expire(Clock::time_point now);

  // What to draw over `screen`: the shown predictions whose cells the screen does not
  // hold yet; and where its cursor shows meanwhile (none: where the screen has it, also
  // once every shown prediction is on the screen).
  std::vector<TerminalOverlayCell> shownCells(const TerminalEmulator& screen) const;
  std::optional<TextPos> shownCursor(const TerminalEmulator& screen) const;
  bool pending() const { return !pending_.empty(); }

 private:
  struct Prediction {
    uint64_t stateNum;
    TextPos at;
    char32_t ch;
    Clock::time_point made;
  };

  // The predictions shown on the screen's lines, oldest first, drawn or not.
  std::vector<const Prediction*> shownPredictions(const TerminalEmulator& screen) const;
  // Predictions stop until the server took every key typed so far.
  void blockUntilCaughtUp();
  void dropAll();
  bool predicting(const TerminalEmulator& screen) const;

  Mode mode_;
  std::deque<Prediction> pending_;
  uint64_t acknowledged_ = 0;
  uint64_t lastTyped_ = 0;
  std::optional<uint64_t> blockedUntil_;
  std::optional<int64_t> echoLine_;  // where the server was seen echoing
};
