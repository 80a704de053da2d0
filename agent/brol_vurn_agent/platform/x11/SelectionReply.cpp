/*
 * Builds one UTF-8 text from the pieces of a clipboard reply. begin() either completes the text at
 * once or, for an incremental transfer, leaves the state Pending so that chunk() adds pieces until
 * an empty one ends it. Both go through append(), which checks encoding and size before it copies.
 */
#include "platform/x11/SelectionReply.hpp"

#include <algorithm>
#include <brolvane/common/encoding.hpp>

SelectionReply::SelectionReply(size_t maxBytes) : maxBytes_(maxBytes) {}

SelectionReply::State SelectionReply::fail(State s) {
  state_ = s;
  // The swap gives the memory back, which clear() need not do.
  std::string().swap(text_);
  return state_;
}

SelectionReply::State SelectionReply::begin(const Piece& piece) {
  if (begun_) return fail(State::Failed);
  begun_ = true;
  if (piece.type == Type::Incr) {
    if (piece.incrSize > maxBytes_) {
      size_ = static_cast<size_t>(piece.incrSize);
      return fail(State::TooLarge);
    }
    incr_ = true;
    // The announced size is only a hint: never reserve more than the limit allows.
    text_.reserve(static_cast<size_t>(piece.incrSize));
    return state_;
  }
  if ((piece.type != Type::Utf8 && piece.type != Type::Latin1) || piece.format != 8) return fail(State::Failed);
  if (append(piece.type, piece.bytes) != State::Pending) return state_;
  return finish();
}

SelectionReply::State SelectionReply::chunk(const Piece& piece) {
  if (state_ != State::Pending) return state_;
  if (!incr_) return fail(State::Failed);
  if (piece.bytes.empty()) return finish();
  if ((piece.type != Type::Utf8 && piece.type != Type::Latin1) || piece.format != 8) return fail(State::Failed);
  return append(piece.type, piece.bytes);
}

SelectionReply::State SelectionReply::append(Type type, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return state_;
  if (encoding_ == Type::Other) encoding_ = type;
  if (type != encoding_) return fail(State::Failed);
  size_t add = bytes.size();
  if (type == Type::Latin1) add += static_cast<size_t>(std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x80; }));
  // text_ never exceeds maxBytes_, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, the Latin-1 bytes 61 E9 count as 3, which is more than 2: TooLarge, size 11.
  if (add > maxBytes_ - text_.size()) {
    size_ = text_.size() + add;
    return fail(State::TooLarge);
  }
  if (type == Type::Latin1) {
    text_ += latin1ToUtf8(bytes);
  } else {
    text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return state_;
}

SelectionReply::State SelectionReply::finish() {
  // Checked only on the whole text, because a chunk may end in the middle of a character.
  if (encoding_ == Type::Utf8 && !brolvane::common::is_valid_utf8(text_)) return fail(State::Failed);
  state_ = State::Done;
  return state_;
}
