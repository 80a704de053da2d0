#include "EscapeStringFramer.hpp"

#include <cstring>

namespace {
constexpr unsigned char ESC = 0x1B;
constexpr unsigned char BEL = 0x07;
constexpr unsigned char CAN = 0x18;
constexpr unsigned char SUB = 0x1A;
constexpr unsigned char DEL = 0x7F;

bool cancels(unsigned char c) { return c == CAN || c == SUB; }
// Bytes the parser skips or executes without leaving its state.
bool passive(unsigned char c) { return c == 0 || c == DEL || (c < 0x20 && c != ESC && !cancels(c)); }
}  // namespace

size_t EscapeStringFramer::capFor() const {
  if (opener_ == ']' && prefixLen_ >= 3 && std::memcmp(prefix_, "52;", 3) == 0) return kMaxClipboardString;
  return kMaxString;
}

void EscapeStringFramer::feed(const char* data, size_t n, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  size_t passStart = 0;  // first byte not yet passed on (outside strings)
  size_t strStart = 0;   // first byte of the current string within this write

  auto endString = [&](size_t end) {
    if (held_.empty()) {
      sink.pass(data + strStart, end - strStart);
    } else {
      held_.append(data + strStart, end - strStart);
      sink.pass(held_.data(), held_.size());
      if (held_.capacity() > kMaxString) {
        std::string().swap(held_);
      } else {
        held_.clear();
      }
    }
    passStart = end;
  };
  auto drop = [&] {
    std::string().swap(held_);
    ++dropped_;
    // The parser saw the ESC before the opener; CAN returns it to its ground state.
    static const char can = static_cast<char>(CAN);
    sink.pass(&can, 1);
    state_ = state_ == State::EscInString ? State::EscInDropping : State::Dropping;
  };

  auto enterEsc = [&] {
    state_ = State::Esc;
    escIntermediates_ = 0;
    escHash_ = false;
  };

  while (i < n) {
    const unsigned char c = p[i];
    switch (state_) {
      case State::Normal: {
        const void* esc = std::memchr(p + i, ESC, n - i);
        if (esc == nullptr) {
          i = n;
        } else {
          i = static_cast<size_t>(static_cast<const unsigned char*>(esc) - p) + 1;
          enterEsc();
        }
        continue;
      }
      case State::Esc:
        if (cancels(c)) {
          state_ = State::Normal;
        } else if (c == ESC) {
          enterEsc();
        } else if (passive(c)) {
          // still an escape
        } else if (c == ']' || c == 'P') {
          if (i > passStart) sink.pass(data + passStart, i - passStart);
          opener_ = static_cast<char>(c);
          prefixLen_ = 0;
          length_ = 1;
          strStart = i;
          state_ = State::String;
        } else if (c == '[') {
          state_ = State::CsiLeader;
          csiPlain_ = true;
          csiPrivate_ = false;
          csiSeparators_ = 0;
          csiFirstParam_ = 0;
        } else if (c >= 0x20 && c <= 0x2F) {
          escHash_ = ++escIntermediates_ == 1 && c == '#';
        } else if (c >= 0x30 && c < 0x7F) {
          state_ = State::Normal;
          if (c == '8' && escHash_ && escIntermediates_ == 1) {
            sink.pass(data + passStart, i + 1 - passStart);
            passStart = i + 1;
            sink.alignmentDone();
          } else if (c == '8' && escIntermediates_ == 0) {
            sink.pass(data + passStart, i + 1 - passStart);
            passStart = i + 1;
            sink.cursorRestored();
          }
        }
        // bytes from 0x80 leave the parser waiting in its escape state
        ++i;
        continue;
      case State::CsiLeader:
      case State::CsiArgs:
      case State::CsiIntermed:
        if (cancels(c)) {
          state_ = State::Normal;
        } else if (c == ESC) {
          enterEsc();
        } else if (!passive(c)) {
          State s = state_;
          if (s == State::CsiLeader) {
            if (c >= 0x3C && c <= 0x3F) {
              csiPlain_ = false;
              csiPrivate_ = c == '?';
              ++i;
              continue;
            }
            s = State::CsiArgs;
          }
          if (s == State::CsiArgs) {
            if ((c >= '0' && c <= '9') || c == ':' || c == ';') {
              state_ = State::CsiArgs;
              if (c >= '0' && c <= '9' && csiSeparators_ == 0 && csiFirstParam_ < 10000) {
                csiFirstParam_ = csiFirstParam_ * 10 + (c - '0');
              }
              if ((c == ':' || c == ';') && ++csiSeparators_ > kMaxCsiSeparators) {
                // one parameter too many for the parser: cancel the sequence here and
                // drop the rest of it
                if (i > passStart) sink.pass(data + passStart, i - passStart);
                static const char can = static_cast<char>(CAN);
                sink.pass(&can, 1);
                ++droppedSequences_;
                state_ = State::CsiDropping;
              }
              ++i;
              continue;
            }
          }
          // an intermediate byte keeps the sequence open; a final (or invalid) byte ends it
          if (c >= 0x20 && c <= 0x2F) {
            state_ = State::CsiIntermed;
            csiPlain_ = false;
          } else {
            state_ = State::Normal;
            if (c == 'b' && csiPlain_) {
              if (i > passStart) sink.pass(data + passStart, i - passStart);
              passStart = i;
              if (!sink.allowRepeat()) {
                static const char can = static_cast<char>(CAN);
                sink.pass(&can, 1);
                passStart = i + 1;
              }
            } else if ((c == 'u' && csiPlain_) || ((c == 'h' || c == 'l') && csiPrivate_)) {
              sink.pass(data + passStart, i + 1 - passStart);
              passStart = i + 1;
              sink.cursorRestored();
            } else if (c == 'J' && csiPlain_ && csiFirstParam_ == 3) {
              sink.pass(data + passStart, i + 1 - passStart);
              passStart = i + 1;
              sink.savedLinesErased();
            }
          }
        }
        ++i;
        continue;
      case State::CsiDropping:
        ++i;
        if (c == ESC) {
          passStart = i - 1;
          enterEsc();
        } else if (cancels(c) || c >= 0x40) {
          // its final byte (or an invalid one, which ends it too)
          state_ = State::Normal;
          passStart = i;
        }
        continue;
      case State::String:
        if (prefixLen_ < sizeof(prefix_)) prefix_[prefixLen_++] = static_cast<char>(c);
        ++i;
        ++length_;
        if (c == BEL || cancels(c)) {
          state_ = State::Normal;
          endString(i);
          continue;
        }
        if (c == ESC) state_ = State::EscInString;
        if (length_ > capFor()) drop();
        continue;
      case State::EscInString:
        if (c == '\\' || cancels(c)) {
          ++i;
          state_ = State::Normal;
          endString(i);
          continue;
        }
        if (passive(c)) {
          // libvterm ends the string on the next backslash as if it followed the ESC
          // directly, and counts the string's length from there: it would read before
          // its input. The byte is left out (the string is copied from here on).
          held_.append(data + strStart, i - strStart);
          ++i;
          strStart = i;
          if (++length_ > capFor()) drop();
          continue;
        }
        // Another escape abandons the string; the byte after the ESC begins it (and goes
        // to the parser with what follows, never as the start of a write on its own
        // that libvterm could take for the end of the string).
        endString(i);
        enterEsc();
        if (c == ESC) ++i;
        continue;
      case State::Dropping:
        ++i;
        if (c == BEL || cancels(c)) {
          state_ = State::Normal;
          passStart = i;
        } else if (c == ESC) {
          state_ = State::EscInDropping;
        }
        continue;
      case State::EscInDropping:
        if (c == '\\' || cancels(c)) {
          ++i;
          state_ = State::Normal;
          passStart = i;
          continue;
        }
        if (passive(c)) {
          ++i;
          continue;
        }
        {
          static const char esc = static_cast<char>(ESC);
          sink.pass(&esc, 1);
        }
        enterEsc();
        if (c == ESC) ++i;
        passStart = i;
        continue;
    }
  }

  switch (state_) {
    case State::String:
    case State::EscInString:
      held_.append(data + strStart, n - strStart);
      break;
    case State::Dropping:
    case State::EscInDropping:
    case State::CsiDropping:
      break;
    default:
      if (n > passStart) sink.pass(data + passStart, n - passStart);
  }
}
