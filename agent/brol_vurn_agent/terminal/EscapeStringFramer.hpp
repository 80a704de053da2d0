#pragma once
// Hands libvterm each OSC and DCS string in a single write.
//
// libvterm 0.1.4 loses a control string that is split across two writes (a window title
// cut between two reads disappears; an OSC 8 link keeps only its tail), and program
// output arrives in reads of any size. The framer follows the parser's states just far
// enough to know where strings begin and end, passes everything else straight through,
// and holds an unfinished string back until its terminator arrives. A string longer than
// its cap is dropped whole; the parser is then reset with CAN, as if the string had been
// cancelled.
//
// It also guards libvterm 0.1.4's REP (CSI b): repeating when the last character had no
// width (nothing printed yet, or a combining mark without a base) loops forever inside
// the library. The sink is asked first, with everything before the REP already passed;
// a refused REP is cancelled with CAN. And it tells the sink right after a sequence that
// restores a saved cursor (DECRC, SCORC, the private modes that switch screens): 0.1.4
// restores a position saved before the screen shrank without clamping it, and later
// output then writes outside its line tables. It drops a CSI with more than
// kMaxCsiSeparators parameter separators: 0.1.4 stores every parameter without a bound
// and overwrites its own state after the sixteenth. Finally it tells the sink of an
// erase of the saved lines (CSI 3 J), which 0.1.4 ignores.
#include <cstddef>
#include <string>

class EscapeStringFramer {
 public:
  // The largest OSC 52 string: 1 MiB of text in base64 and room for its header.
  static constexpr size_t kMaxClipboardString = (1u << 20) / 3 * 4 + 4 + 64;
  // The largest of any other string (titles, links, directories, DCS).
  static constexpr size_t kMaxString = 64 * 1024;
  static constexpr int kMaxCsiSeparators = 15;

  class Sink {
   public:
    virtual void pass(const char* data, size_t len) = 0;
    // A REP is about to be passed; false cancels it.
    virtual bool allowRepeat() { return true; }
    // A DECALN (ESC # 8) was passed: it prints with its own character, not the one
    // REP repeats.
    virtual void alignmentDone() {}
    // A sequence that may have put the cursor outside the screen was passed.
    virtual void cursorRestored() {}
    // A CSI 3 J (erase the saved lines) was passed.
    virtual void savedLinesErased() {}

   protected:
    ~Sink() = default;
  };

  void feed(const char* data, size_t len, Sink& sink);

  // Bytes held back in an unfinished string.
  size_t held() const { return held_.size(); }
  // Strings dropped for their length since the start.
  size_t droppedStrings() const { return dropped_; }
  // Control sequences dropped for their number of parameters.
  size_t droppedSequences() const { return droppedSequences_; }

 private:
  enum class State {
    Normal,
    Esc,
    CsiLeader,
    CsiArgs,
    CsiIntermed,
    CsiDropping,
    String,
    EscInString,
    Dropping,
    EscInDropping
  };

  size_t capFor() const;

  State state_ = State::Normal;
  std::string held_;   // the unfinished string, from the byte that opened it
  char prefix_[4] = {};  // its first bytes after the opener (to tell OSC 52 apart)
  size_t prefixLen_ = 0;
  char opener_ = 0;    // ']' or 'P'
  bool csiPlain_ = false;    // the CSI so far has neither leader nor intermediate
  bool csiPrivate_ = false;  // its leader is '?'
  int csiSeparators_ = 0;
  int csiFirstParam_ = 0;  // its first parameter so far (capped)
  int escIntermediates_ = 0;
  bool escHash_ = false;   // the escape's only intermediate is '#'
  size_t length_ = 0;  // bytes of the current string so far
  size_t dropped_ = 0;
  size_t droppedSequences_ = 0;
};
