#pragma once
// Assembles the text of one reply to a request for the clipboard's text: the property
// the owner named, and for an incremental (INCR) transfer every chunk that follows.
// Types, formats, encodings and the size are checked as the pieces arrive; memory stays
// within the size limit whatever the owner claims or sends. Knows nothing of Xlib: the
// caller classifies each property's type and hands over its bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/clipboard/Latin1Text.hpp"

class SelectionReply {
 public:
  enum class Type {
    Utf8,    // UTF8_STRING, text/plain;charset=utf-8
    Latin1,  // STRING
    Incr,    // INCR: the text follows in chunks
    Other,
  };
  enum class State {
    Pending,   // an INCR transfer waits for its next chunk
    Done,      // text() holds the text (possibly empty)
    Failed,    // no text: wrong type or format, invalid UTF-8, chunk after the end
    TooLarge,  // the text has more than the limit; size() bytes at least
  };

  // One property as read from the server.
  struct Piece {
    Type type = Type::Other;
    int format = 8;                   // 8, 16 or 32
    std::span<const uint8_t> bytes;   // the items, for format 8 one byte each
    uint64_t incrSize = 0;            // Incr only: the size the owner announced (a lower bound)
  };

  // `maxBytes`: the largest text accepted, counted in UTF-8 bytes.
  explicit SelectionReply(size_t maxBytes);

  // The property named by the owner's answer.
  State begin(const Piece& piece);
  // The next property of an INCR transfer; an empty one ends it.
  State chunk(const Piece& piece);

  State state() const { return state_; }
  const std::string& text() const { return text_; }
  // Once TooLarge: how many bytes the text has at least.
  size_t size() const { return size_; }

 private:
  State append(Type type, std::span<const uint8_t> bytes);
  State finish();
  State fail(State s);

  size_t maxBytes_;
  State state_ = State::Pending;
  bool begun_ = false;
  bool incr_ = false;
  Type encoding_ = Type::Other;  // of the text's bytes, fixed by the first piece that carries any
  std::string text_;
  size_t size_ = 0;
};
