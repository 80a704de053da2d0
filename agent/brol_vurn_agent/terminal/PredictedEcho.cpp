/*
 * Guesses the echo of typed keys and shows it until the server's screen catches up. typed() queues
 * one prediction per byte, echoAcknowledged() records how far the server has come, and
 * screenUpdated() then checks the queue against the real cells. A wrong or overdue guess empties
 * the queue and blocks new guesses until the keys already sent are acknowledged.
 */
#include "terminal/PredictedEcho.hpp"

#include <algorithm>

#include "terminal/TerminalEmulator.hpp"

namespace {

TextPos cursorPos(const TerminalEmulator& screen) {
  const auto cursor = screen.cursor();
  return {screen.screenTop() + cursor.row, cursor.col};
}

// Lines off the screen are read into a copy; a column outside the line gives 0.
char32_t cellAt(const TerminalEmulator& screen, TextPos at) {
  const int64_t top = screen.screenTop();
  TerminalLine copy;
  const TerminalLine* line = &copy;
  if (at.line >= top && at.line < top + screen.rows())
    line = &screen.screenLine(static_cast<int>(at.line - top));
  else
    screen.readLine(at.line, copy);
  if (at.col < 0 || at.col >= static_cast<int>(line->cells.size())) return 0;
  return line->cells[static_cast<size_t>(at.col)].ch;
}

}  // namespace

bool PredictedEcho::predicting(const TerminalEmulator& screen) const {
  switch (mode_) {
    case Mode::never:
      return false;
    case Mode::always:
      return true;
    case Mode::adaptive:
      break;
  }
  return !screen.altScreen() && screen.cursor().visible;
}

// With key state 7 sent and 5 acknowledged, guessing rests until 7 is acknowledged.
void PredictedEcho::blockUntilCaughtUp() {
  if (lastTyped_ > acknowledged_) blockedUntil_ = std::max(blockedUntil_.value_or(0), lastTyped_);
}

void PredictedEcho::dropAll() {
  pending_.clear();
  echoLine_.reset();
  blockUntilCaughtUp();
}

void PredictedEcho::typed(const TerminalEmulator& screen, uint64_t stateNum, std::string_view text, bool complete,
                          Clock::time_point now) {
  if (mode_ == Mode::never) return;
  lastTyped_ = std::max(lastTyped_, stateNum);
  if (blockedUntil_ && acknowledged_ >= *blockedUntil_) blockedUntil_.reset();
  if (!complete || text.empty() || blockedUntil_ || !predicting(screen)) {
    // Where the cursor is once the server has taken these keys is not ours to guess.
    blockedUntil_ = std::max(blockedUntil_.value_or(0), stateNum);
    return;
  }
  // Queued text continues behind the last guess, because the real cursor has not moved yet.
  TextPos at = pending_.empty() ? cursorPos(screen) : TextPos{pending_.back().at.line, pending_.back().at.col + 1};
  for (char c : text) {
    if (at.col >= screen.cols()) {  // the line ends: where the text wraps is the program's choice
      blockedUntil_ = stateNum;
      return;
    }
    pending_.push_back({stateNum, at, static_cast<char32_t>(static_cast<unsigned char>(c)), now});
    ++at.col;
  }
}

void PredictedEcho::echoAcknowledged(uint64_t stateNum) { acknowledged_ = std::max(acknowledged_, stateNum); }

void PredictedEcho::screenUpdated(const TerminalEmulator& screen, Clock::time_point now) {
  if (blockedUntil_ && acknowledged_ >= *blockedUntil_) blockedUntil_.reset();
  // With 5 acknowledged, states up to 5 are judged and 6 waits. A match confirms its line for
  // adaptive mode.
  while (!pending_.empty() && pending_.front().stateNum <= acknowledged_) {
    const Prediction& p = pending_.front();
    if (cellAt(screen, p.at) != p.ch) {
      dropAll();  // the program did something else with the key
      break;
    }
    echoLine_ = p.at.line;
    pending_.pop_front();
  }
  // An echo counts for its own line only: once the cursor left it, the next line must
  // show its own echo first.
  if (pending_.empty() && echoLine_ && *echoLine_ != cursorPos(screen).line) echoLine_.reset();
  expire(now);
}

void PredictedEcho::expire(Clock::time_point now) {
  // The front is the oldest guess, so checking it is enough.
  if (!pending_.empty() && now - pending_.front().made >= kLimit) dropAll();
}

std::vector<const PredictedEcho::Prediction*> PredictedEcho::shownPredictions(const TerminalEmulator& screen) const {
  std::vector<const Prediction*> out;
  if (pending_.empty() || !predicting(screen)) return out;
  // Adaptive mode shows nothing until one echo was confirmed, which keeps unechoed input such as a
  // password hidden.
  if (mode_ == Mode::adaptive && !echoLine_) return out;
  for (const Prediction& p : pending_)
    if (mode_ == Mode::always || p.at.line == *echoLine_) out.push_back(&p);
  return out;
}

std::vector<TerminalOverlayCell> PredictedEcho::shownCells(const TerminalEmulator& screen) const {
  std::vector<TerminalOverlayCell> out;
  for (const Prediction* p : shownPredictions(screen))
    if (cellAt(screen, p->at) != p->ch) out.push_back({p->at, p->ch});
  return out;
}

std::optional<TextPos> PredictedEcho::shownCursor(const TerminalEmulator& screen) const {
  const auto shown = shownPredictions(screen);
  // Once the screen shows every guess, the real cursor is used again.
  if (std::none_of(shown.begin(), shown.end(), [&](const Prediction* p) { return cellAt(screen, p->at) != p->ch; }))
    return std::nullopt;
  TextPos at = shown.back()->at;
  // A guess in column 79 of 80 keeps the cursor at 79.
  at.col = std::min(at.col + 1, screen.cols() - 1);
  return at;
}
