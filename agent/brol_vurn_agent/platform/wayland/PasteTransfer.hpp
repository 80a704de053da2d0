#pragma once
// What the clipboards of Wayland compositors (mutter's remote-desktop session, a wlroots
// compositor's data control) share for moving text through the pipes the compositor hands
// out: the text types with their encodings, reading another owner's text, and answering
// the pastes of our own text. Each paste is answered in the encoding of the type asked
// for, written without blocking by the one thread of a PasteWriter, and given up when its
// reader closes its end or takes nothing for kStallLimit; a read gives up when the owner
// gives nothing for as long.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "media/ClipboardSync.hpp"
#include "runtime/EventFd.hpp"

namespace paste_transfer {

inline constexpr auto kStallLimit = std::chrono::seconds(2);

// How the bytes of a text type are read and written.
enum class Encoding {
  utf8,          // UTF-8 only
  utf8OrLatin1,  // read as UTF-8 when valid, else as Latin-1; written as UTF-8
  latin1,        // ISO-8859-1; a character outside it is written as '?'
  // X11's TEXT, whose encoding its owner chooses: read as utf8OrLatin1; written as Latin-1
  // when every character has one, else as UTF-8 (nothing is lost to '?').
  latin1OrUtf8,
};
struct TextType {
  const char* mime;
  Encoding encoding;
};
// The text types, best first: what we offer when we own the clipboard, and the order in
// which those of another owner are preferred (an earlier entry is the better one).
inline constexpr TextType kTextTypes[] = {{"text/plain;charset=utf-8", Encoding::utf8},
                                          {"UTF8_STRING", Encoding::utf8},
                                          {"text/plain", Encoding::utf8OrLatin1},
                                          {"STRING", Encoding::latin1},
                                          {"TEXT", Encoding::latin1OrUtf8}};

// The text type named `mime` (letter case aside); none when it is no text type of ours.
const TextType* textType(std::string_view mime);
// `text` (UTF-8) as the bytes of `encoding`.
std::string encoded(const std::string& text, Encoding encoding);
// Bytes of `encoding` in UTF-8; none when they are no text of it.
std::optional<std::string> decoded(std::string bytes, Encoding encoding);

// Reads another owner's text of `encoding` from the pipe `fd` (closed here) up to its end:
// the text in UTF-8; too large once more than `maxBytes` came; none when the owner gave
// nothing for kStallLimit or the bytes are no text.
Pasteboard::Text readText(int fd, Encoding encoding, size_t maxBytes);

// Answers pastes of our text, each into its pipe, on one thread of its own that it starts
// with the first. A reader that closes its end or takes nothing for kStallLimit is given
// up: neither a thread nor the text waits for it.
class PasteWriter {
 public:
  using Done = std::function<void(bool complete)>;
  PasteWriter();
  ~PasteWriter();
  PasteWriter(const PasteWriter&) = delete;
  PasteWriter& operator=(const PasteWriter&) = delete;

  // Writes `text` (UTF-8) encoded as `encoding` into the pipe `fd`, which it takes over
  // and closes at the end; `done`, when set, is told on the writer's thread whether the
  // reader took all of it. False when the paste cannot be written (after stop()): `fd` is
  // closed at once and `done` never told.
  bool write(int fd, std::shared_ptr<const std::string> text, Encoding encoding, Done done = {});
  // Gives up every paste still being written (each `done` told false) and ends the thread.
  void stop();

 private:
  struct Paste;
  void run();
  std::mutex mutex_;
  std::list<Paste> incoming_;  // handed over, not yet taken by the thread
  bool stopping_ = false;
  std::optional<EventFd> wake_;  // made with the thread
  std::thread thread_;
};

}  // namespace paste_transfer
